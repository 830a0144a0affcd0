// Taking the GIL back for calls into Python during an engine run.
#include "python_bindings/gil.hpp"

#include <unistd.h>

#include "python_bindings/ref.hpp"
#include "python_bindings/refpool.hpp"

namespace quillrun::py {

thread_local PyThreadState* ReleasedGil::current_ = nullptr;

void park_thread() noexcept {
    for (;;) pause();
}

void release_reference(PyObject* object) noexcept {
    if (!holds_gil()) return;
    try {
        Py_DECREF(object);
    } catch (ThreadEnded&) {
        park_thread();
    }
}

GilScope::GilScope() {
    try {
        PyThreadState* saved = ReleasedGil::current();
        if (saved && !holds_gil()) {
            PyEval_RestoreThread(saved);
            restored_ = saved;
        } else {
            state_ = PyGILState_Ensure();
        }
        apply_pending_changes();
    } catch (ThreadEnded&) {
        park_thread();
    }
}

GilScope::~GilScope() {
    if (restored_)
        PyEval_SaveThread();
    else
        PyGILState_Release(state_);
}

}  // namespace quillrun::py
