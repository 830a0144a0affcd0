// Taking the GIL back for calls into Python during an engine run.
#include "python_bindings/gil.hpp"

#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "python_bindings/ref.hpp"
#include "python_bindings/refpool.hpp"

namespace quillrun::py {

thread_local PyThreadState* ReleasedGil::current_ = nullptr;

void park_thread() noexcept {
    for (;;) pause();
}

void park_if_finalized() noexcept {
    if (!Py_IsInitialized()) park_thread();
}

namespace {

// Lets one engine worker at a time wait for the GIL. Every thread waiting
// inside CPython wakes up at each switch interval to ask for the GIL, so a
// level of thousands of workers all waiting there would spend the machine on
// wake-ups; the others wait here instead, asleep until it is their turn.
// Workers whose callables have released the GIL again (to sleep, or for I/O)
// are not held back: the gate is left as soon as the GIL is taken.
class GilGate {
public:
    void enter() {
        std::unique_lock<std::mutex> lock(mutex_);
        free_.wait(lock, [this] { return !busy_; });
        busy_ = true;
    }
    void leave() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_ = false;
        }
        free_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool busy_ = false;
};

// Never destroyed: workers may still pass it while the process shuts down.
GilGate& gate() {
    static GilGate* instance = new GilGate;
    return *instance;
}

}  // namespace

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
        if (holds_gil()) {
            state_ = PyGILState_Ensure();
        } else if (saved) {
            park_if_finalized();
            PyEval_RestoreThread(saved);
            restored_ = saved;
        } else {
            gate().enter();
            if (!Py_IsInitialized()) {
                gate().leave();
                park_thread();
            }
            try {
                state_ = PyGILState_Ensure();
            } catch (ThreadEnded&) {
                gate().leave();
                throw;
            }
            gate().leave();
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
