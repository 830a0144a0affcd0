// The frame every method runs in, at the boundary between CPython and C++.
#pragma once

#include <Python.h>

#include <new>
#include <stdexcept>

#include "dag/run/control.hpp"
#include "python_bindings/runtime/gil.hpp"
#include "python_bindings/runtime/panic.hpp"
#include "python_bindings/runtime/ref.hpp"
#include "python_bindings/runtime/refpool.hpp"

namespace quillrun::py {

// Applies the pending reference changes, then runs `body`, which returns a
// new reference. C++ exceptions stop here: PyError sets its Python error
// again, an allocation failure becomes MemoryError and an engine fault or any
// other failure becomes PanicException. A thread that the finalizing
// interpreter ends is parked.
template <typename Body>
PyObject* run_method(Body body) noexcept {
    try {
        apply_pending_changes();
        return body().release();
    } catch (PyError& error) {
        error.restore();
    } catch (const EngineFault& fault) {
        raise_panic(fault.what(), fault.where());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_panic(e.what(), __FILE__);
    } catch (...) {
        if (is_thread_exit()) park_unwound_thread();
        raise_panic("unknown failure", __FILE__);
    }
    return nullptr;
}

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// A METH_FASTCALL | METH_KEYWORDS method as the PyCFunction a PyMethodDef holds.
inline PyCFunction fastcall(FastMethod method) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method));
}

}  // namespace quillrun::py
