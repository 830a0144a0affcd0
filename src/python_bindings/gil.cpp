// Taking the GIL back for calls into Python during an engine run.
#include "python_bindings/gil.hpp"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <new>

#include "python_bindings/refpool.hpp"

namespace quillrun::py {

thread_local PyThreadState* ReleasedGil::current_ __attribute__((tls_model("initial-exec"))) = nullptr;

void park_thread() noexcept {
    for (;;) pause();
}

namespace {

// The one test of whether this interpreter still lets a thread without the
// GIL ask for it. Once it has begun to finalize, CPython 3.12 would end the
// thread inside the request (and a new thread state would be made from an
// interpreter that is being torn down): the thread is parked instead.
void park_if_finalizing() noexcept {
    if (!Py_IsInitialized()) park_thread();
}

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

alignas(GilGate) unsigned char gate_storage[sizeof(GilGate)];

// Never destroyed: workers may still pass it while the process shuts down.
GilGate& gate() {
    static GilGate* instance = new (gate_storage) GilGate;
    return *instance;
}

}  // namespace

void reset_gil_gate_after_fork() noexcept {
    // The gate may have been held, or waited on, by threads the child does
    // not have: a fresh one takes its place.
    new (&gate()) GilGate;
}

ReleasedGil::~ReleasedGil() {
    current_ = previous_;
    park_if_finalizing();
    or_park([&] { PyEval_RestoreThread(saved_); });
}

namespace {
PyInterpreterState* module_interpreter = nullptr;
}  // namespace

void remember_interpreter() noexcept { module_interpreter = PyInterpreterState_Get(); }

GilScope::GilScope() {
    try {
        // A thread inside a run that released the GIL (ReleasedGil) calls
        // this only without it: the engine calls into Python through
        // GilScope alone, and the scopes do not nest.
        if (PyThreadState* saved = ReleasedGil::current()) {
            park_if_finalizing();
            PyEval_RestoreThread(saved);
            restored_ = saved;
        } else if (holds_gil()) {
            state_ = PyGILState_Ensure();
        } else {
            gate().enter();
            park_if_finalizing();  // parked holding the gate: nobody may pass any more
            // A thread state of its own, made here rather than by
            // PyGILState_Ensure, which aborts the process when it cannot make one.
            PyThreadState* made = PyThreadState_New(module_interpreter);
            if (!made) {
                gate().leave();
                throw std::bad_alloc();
            }
            PyEval_RestoreThread(made);  // a thread ended inside is parked holding the gate, too
            created_ = made;
            gate().leave();
        }
        apply_pending_changes();
    } catch (...) {
        if (is_thread_exit()) park_thread();
        throw;
    }
}

void GilScope::leave() noexcept {
    if (restored_) {
        left_ = true;
        PyEval_SaveThread();
    }
}

GilScope::~GilScope() {
    if (left_) return;
    // Without the GIL here, the call inside lost it to a finalizing
    // interpreter that is ending this thread: park it.
    if (!holds_gil()) park_thread();
    if (restored_) {
        PyEval_SaveThread();
    } else if (created_) {
        or_park([&] {
            PyThreadState_Clear(created_);
            PyThreadState_DeleteCurrent();
        });
    } else {
        PyGILState_Release(state_);
    }
}

}  // namespace quillrun::py
