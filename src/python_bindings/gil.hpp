// Giving the GIL up for an engine run, and taking it for each Python call.
#pragma once

#include <Python.h>

#include <cxxabi.h>

namespace quillrun::py {

// While the interpreter finalizes, CPython ends a daemon thread that tries to
// take the GIL by unwinding its stack (pthread_exit). Nothing of Python may be
// touched on such a thread any more, and the unwinding must not run our
// destructors, which assume the GIL. Where it is caught, the thread is parked
// instead, until the process exits.
using ThreadEnded = abi::__forced_unwind;
[[noreturn]] void park_thread() noexcept;

// Once the interpreter has begun to finalize, a thread without the GIL must
// not ask for it again (a new thread state would be made from an interpreter
// that is being torn down): it is parked instead.
void park_if_finalized() noexcept;

// Whether this thread holds the GIL.
inline bool holds_gil() noexcept { return _PyThreadState_UncheckedGet() != nullptr; }

// Releases the GIL for its lifetime. While it lasts, the thread's saved state
// is known, so that the callables the run calls on this thread take the GIL
// back by restoring that state directly.
class ReleasedGil {
public:
    ReleasedGil() : saved_(PyEval_SaveThread()), previous_(current_) { current_ = saved_; }
    ~ReleasedGil() {
        current_ = previous_;
        park_if_finalized();
        try {
            PyEval_RestoreThread(saved_);
        } catch (ThreadEnded&) {
            park_thread();
        }
    }
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

    // The state this thread saved for a run it is in, or nullptr.
    static PyThreadState* current() noexcept { return current_; }

private:
    PyThreadState* saved_;
    PyThreadState* previous_;
    static thread_local PyThreadState* current_;
};

// Holds the GIL for one call from the engine: restores the state this thread
// saved for its run, or (on a worker thread) takes the GIL the general way.
// Applies the pending reference changes once it holds it.
class GilScope {
public:
    GilScope();
    ~GilScope();
    GilScope(const GilScope&) = delete;
    GilScope& operator=(const GilScope&) = delete;

private:
    PyThreadState* restored_ = nullptr;
    PyGILState_STATE state_{};
};

}  // namespace quillrun::py
