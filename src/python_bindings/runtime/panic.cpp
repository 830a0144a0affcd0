// Creating PanicException and raising it with a failure report.
#include "python_bindings/runtime/panic.hpp"

#include <pthread.h>

#include <cstdio>

#include "python_bindings/runtime/ref.hpp"

namespace quillrun::py {

namespace {

constexpr const char* panic_doc =
    "Raised when the native code of quillrun fails fatally.\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that\n"
    "ordinary exception handlers do not catch it and it typically propagates all the\n"
    "way up and ends the interpreter.";

}  // namespace

PyObject* panic_exception_type() {
    // The class is made once and kept in this static, which holds its reference for good; if
    // making it fails, the static stays null and the next call tries again.
    static PyObject* type = nullptr;
    if (!type)
        type = PyErr_NewExceptionWithDoc("quillrun.PanicException", panic_doc, PyExc_BaseException, nullptr);
    return type;
}

void raise_panic(const std::string& message, const std::string& where) {
    char name[64] = "<unnamed>";
    pthread_getname_np(pthread_self(), name, sizeof name);
    // The report is written and flushed before any Python object is made, so it reaches stderr
    // even when the exception cannot be created.
    std::fprintf(stderr, "thread '%s' panicked at %s:\n%s\n", name, where.c_str(), message.c_str());
    std::fflush(stderr);
    PyObject* type = panic_exception_type();
    // The failure to create the class has already set its own exception, which is left as the one
    // raised.
    if (!type) return;
    // With "replace", invalid UTF-8 bytes become replacement characters instead of failing the
    // decode.
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (text) PyErr_SetObject(type, text.get());
}

}  // namespace quillrun::py
