// Telling the exceptions of signal handlers from those of the code they
// interrupted.
#pragma once

#include <Python.h>

namespace quillrun::py {

// Whether `exception` was raised by a Python signal handler (or by code it
// called): CPython runs handlers on the main thread, inside whatever Python
// code runs there when the signal is seen, so such an exception leaves a
// callable as if the callable had raised it. It is told by its traceback,
// which passes through a frame running the code of a handler installed with
// signal.signal() (a function, a bound method, a functools.partial or an
// object with __call__). GIL held; any pending error is left as it was.
bool raised_by_signal_handler(PyObject* exception) noexcept;

}  // namespace quillrun::py
