// Binding positional and keyword arguments to parameters, and converting them.
#pragma once

#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "python_bindings/runtime/ref.hpp"

namespace quillrun::py {

struct Signature {
    const char* full_name;  // "PyGraph.add()", used to start call-shape messages
    std::initializer_list<const char*> params;
    std::size_t required;  // the first `required` parameters have no default
    // How many parameters may be given by position; the rest are keyword-only.
    std::size_t positional = static_cast<std::size_t>(-1);
    std::size_t max_positional() const { return positional < params.size() ? positional : params.size(); }
};

// Binds a vectorcall argument list: fills `out[i]` with a borrowed reference
// for parameter i, or nullptr when it was omitted. Throws PyError with a
// TypeError on a call-shape error.
void bind_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// Raises TypeError "'<type qualname>' object cannot be converted to '<expected>'".
[[noreturn]] void raise_type_mismatch(PyObject* object, const char* expected);

// A TypeError carried by `error` becomes one whose message starts
// "argument '<name>': ", with the original as its cause. Other errors are
// returned as they are.
PyError with_argument_name(const char* name, PyError error);

// Runs `convert`; a TypeError it raises is replaced by one saying
// "argument '<name>': <message>" with the original as its cause.
template <typename Convert>
auto convert_arg(const char* name, Convert convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (PyError& error) {
        throw with_argument_name(name, std::move(error));
    }
}

// A str (or subclass) as UTF-8; otherwise a "PyString" mismatch. A str that
// cannot be encoded raises the interpreter's UnicodeEncodeError.
std::string to_utf8(PyObject* object);

// Exactly True or False; otherwise a "PyBool" mismatch.
bool to_bool(PyObject* object);

// Any integer (or __index__) as unsigned 64 bits; OverflowError unchanged.
std::uint64_t to_u64(PyObject* object);

// Sets `type` with `message` and throws PyError.
[[noreturn]] void raise(PyObject* type, const char* message);

}  // namespace quillrun::py
