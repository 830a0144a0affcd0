// The argument binder shared by every method, and the argument conversions.
#include "python_bindings/bridge/args.hpp"

#include <string_view>

namespace quillrun::py {

namespace {

// Prefixes `sig.full_name` to `rest`, so a call reads as one TypeError message, e.g.
// "PyGraph.add() takes 2 positional arguments but 3 were given".
[[noreturn]] void call_shape_error(const Signature& sig, const std::string& rest) {
    PyErr_Format(PyExc_TypeError, "%s%s", sig.full_name, rest.c_str());
    throw PyError();
}

[[noreturn]] void too_many_positional(const Signature& sig, Py_ssize_t given) {
    const std::size_t total = sig.max_positional();
    std::string rest = " takes ";
    // With required 1 and a maximum of 3, the message is " takes from 1 to 3 positional
    // arguments"; with both equal it names the one count.
    if (sig.required == total)
        rest += std::to_string(total);
    else
        rest += "from " + std::to_string(sig.required) + " to " + std::to_string(total);
    rest += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
    call_shape_error(sig, rest);
}

// Places one keyword argument; `positional` is how many were passed by position.
void bind_keyword(const Signature& sig, PyObject* key, PyObject* value, Py_ssize_t positional, PyObject** out) {
    // `i` is the parameter's index in `sig.params`, found by a linear scan.
    std::size_t i = 0;
    for (const char* name : sig.params) {
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0) {
            // A parameter already filled by position (index below `positional`) or by an earlier
            // keyword is a duplicate.
            if (static_cast<Py_ssize_t>(i) < positional || out[i])
                call_shape_error(sig, std::string(" got multiple values for argument '") + name + "'");
            out[i] = value;
            return;
        }
        ++i;
    }
    // A key that is not a str, or matches no parameter name, ends up here.
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", sig.full_name, key);
    throw PyError();
}

void check_required(const Signature& sig, PyObject** out) {
    std::size_t i = 0;
    for (const char* name : sig.params) {
        // Only the first `required` slots must be filled, and the first empty one is reported.
        if (i < sig.required && !out[i])
            call_shape_error(sig, std::string(" missing 1 required positional argument: '") + name + "'");
        ++i;
    }
}

}  // namespace

void bind_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    // The count check comes first, so `out` is never filled past what the signature allows; `out`
    // needs `sig.params.size()` slots.
    if (static_cast<std::size_t>(nargs) > sig.max_positional()) too_many_positional(sig, nargs);
    for (std::size_t i = 0; i < sig.params.size(); ++i) out[i] = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;
    if (kwnames) {
        const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
        // In a vectorcall, keyword values follow the positional ones, so key k's value is at
        // `args[nargs + k]`.
        for (Py_ssize_t k = 0; k < count; ++k) bind_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], nargs, out);
    }
    check_required(sig, out);
}

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PyError();
}

void raise_type_mismatch(PyObject* object, const char* expected) {
    Ref qualname = Ref::checked(PyType_GetQualName(Py_TYPE(object)));
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", qualname.get(), expected);
    throw PyError();
}

PyError with_argument_name(const char* name, PyError error) {
    PyObject* original = error.value();
    // The type is compared exactly, so TypeError subclasses pass through unchanged.
    if (!original || Py_TYPE(original) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) return error;
    Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %S", name, original));
    Ref replacement = message ? Ref::steal(PyObject_CallOneArg(PyExc_TypeError, message.get())) : Ref();
    // If building the replacement fails, the original error is dropped and the new failure is
    // returned.
    if (!replacement) return PyError();  // that failure's own error
    // PyException_SetCause steals a reference, so ownership is released to it.
    PyException_SetCause(replacement.get(), error.take().release());  // steals the original
    return PyError(std::move(replacement));
}

std::string to_utf8(PyObject* object) {
    if (!PyUnicode_Check(object)) raise_type_mismatch(object, "PyString");
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (!text) throw PyError();
    // The size is used so that embedded NUL characters are kept.
    return std::string(text, static_cast<std::size_t>(size));
}

bool to_bool(PyObject* object) {
    // Only the two bool singletons pass; 0 and 1 are rejected.
    if (!PyBool_Check(object)) raise_type_mismatch(object, "PyBool");
    return object == Py_True;
}

std::uint64_t to_u64(PyObject* object) {
    Ref index = Ref::checked(PyNumber_Index(object));
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // A result of 2**64-1 is valid, so -1 means failure only when an error is set, e.g.
    // OverflowError for negative numbers.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyError();
    return value;
}

}  // namespace quillrun::py
