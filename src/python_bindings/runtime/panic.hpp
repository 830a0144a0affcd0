// PanicException: how a fatal failure of the native code reaches Python.
#pragma once

#include <Python.h>

#include <string>

namespace quillrun::py {

// The exception class, created on first use. Borrowed reference or NULL
// with an exception set.
PyObject* panic_exception_type();

// Writes a failure report naming the thread and `where` to the process's
// standard error, then sets PanicException(message).
void raise_panic(const std::string& message, const std::string& where);

}  // namespace quillrun::py
