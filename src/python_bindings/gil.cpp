// Taking the GIL back for calls into Python during an engine run.
#include "python_bindings/gil.hpp"

#include "python_bindings/refpool.hpp"

namespace quillrun::py {

thread_local PyThreadState* ReleasedGil::current_ = nullptr;

GilScope::GilScope() {
    PyThreadState* saved = ReleasedGil::current();
    if (saved && _PyThreadState_UncheckedGet() == nullptr) {
        PyEval_RestoreThread(saved);
        restored_ = saved;
    } else {
        state_ = PyGILState_Ensure();
    }
    apply_pending_changes();
}

GilScope::~GilScope() {
    if (restored_)
        PyEval_SaveThread();
    else
        PyGILState_Release(state_);
}

}  // namespace quillrun::py
