// The few places where the CPython versions quillrun builds for (3.12, 3.13,
// and 3.14's public API where it is ready) differ: each is one switch on
// PY_VERSION_HEX here, so the rest of the code calls one name.
#pragma once

#include <Python.h>

// 3.14 makes the str writer public; before it, only the private one exists.
#if PY_VERSION_HEX >= 0x030E0000
#define QUILLRUN_PUBLIC_UNICODE_WRITER 1
#else
#define QUILLRUN_PUBLIC_UNICODE_WRITER 0
#endif

namespace quillrun::py {

// This thread's state, or nullptr when it does not hold the GIL; never fails.
inline PyThreadState* thread_state_unchecked() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

// Registers `callback` to be called while `interpreter` finalizes, once
// every other thread state has been deleted and before the interpreter's
// own are freed: 3.12 names the call privately, 3.13 as unstable API. GIL
// held; -1 with an exception set on failure.
inline int at_interpreter_exit(PyInterpreterState* interpreter, void (*callback)(void*), void* data) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyUnstable_AtExit(interpreter, callback, data);
#else
    return _Py_AtExit(interpreter, callback, data);
#endif
}

// The exception for what may not be done while the interpreter finalizes:
// CPython's own class from 3.13 on (a RuntimeError), RuntimeError before.
inline PyObject* finalization_error_type() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyExc_PythonFinalizationError;
#else
    return PyExc_RuntimeError;
#endif
}

// A new dict with room for `size` items (a new reference, or nullptr with an
// exception set). The presizing call is private, and kept only where CPython
// still declares it. For 5 items or fewer it makes a plain new dict too, after
// a look-up of the interpreter.
inline PyObject* new_dict_sized([[maybe_unused]] Py_ssize_t size) {
#if PY_VERSION_HEX >= 0x030E0000
    return PyDict_New();
#else
    return size <= 5 ? PyDict_New() : _PyDict_NewPresized(size);
#endif
}

}  // namespace quillrun::py
