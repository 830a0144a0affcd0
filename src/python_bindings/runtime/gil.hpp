// The GIL and the threads CPython ends: giving the GIL up for an engine run,
// taking it for each Python call, and parking threads that must not go on.
//
// While the interpreter finalizes, CPython 3.12 and 3.13 end a thread that
// tries to take the GIL by unwinding its stack (pthread_exit's forced unwind;
// 3.14 hangs it inside CPython instead, which parks it just as well). Nothing
// of Python may be touched on such a thread any more, and the unwind must not
// reach the engine. The unwind does run the destructors of the frames it
// passes between CPython and the GilScope of the call (the call's own Refs):
// they hold no GIL, so they release through the pending-changes pool. It is
// stopped at the GilScope, or at an or_park() around a C API call made from a
// destructor, and the thread is parked there, asleep until the process exits.
// A thread without the GIL that finds the interpreter already finalizing
// parks instead of asking for the GIL (park_if_finalizing), unless it is the
// thread finalizing it (a run a finalizer started), which CPython lets take
// the GIL. Only this file's primitives do either.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "python_bindings/runtime/python_version.hpp"
#include "python_bindings/runtime/refpool.hpp"

namespace quillrun::py {

// Sleeps until the process exits.
[[noreturn]] void park_thread() noexcept;

// Parks a thread whose forced unwind was just caught (call it in the catch
// block). AddressSanitizer does not see that unwind, so the stack below still
// carries the marks of the frames it passed, and the sanitizer's own check on
// the way into a function that never returns would report them: under the
// sanitizer they are cleared first (only marks: the memory is not touched).
[[gnu::always_inline]] inline void park_unwound_thread() noexcept {
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::size_t below = 64 * 1024;
    char* frame = static_cast<char*>(__builtin_frame_address(0));
    __asan_unpoison_memory_region(frame - below, below);
#endif
    park_thread();
}

// Whether the exception being handled is the forced unwind of a thread that
// CPython ends: it is foreign to C++, so it cannot be held as an
// exception_ptr (nor bound to a reference). Call only inside a catch block.
inline bool is_thread_exit() noexcept { return !std::current_exception(); }

// Runs `body`, which throws nothing but the forced unwind of an ended thread;
// such a thread is parked inside it.
template <typename Body>
decltype(auto) or_park(Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        park_unwound_thread();
    }
}

// Whether this thread holds the GIL.
inline bool holds_gil() noexcept { return thread_state_unchecked() != nullptr; }

// Releases the GIL for its lifetime. While it lasts, the thread's saved state
// is known, so that the callables the run calls on this thread take the GIL
// back by restoring that state directly. With `keep_between_calls` (a run
// whose nodes all run on this thread), a call leaves the GIL with this thread
// until the next one, as a kept worker does (see below), instead of handing
// it over at every node.
class ReleasedGil {
public:
    explicit ReleasedGil(bool keep_between_calls = false);
    ~ReleasedGil();
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

    // The state this thread saved for a run it is in, or nullptr (a worker).
    static PyThreadState* current() noexcept { return current_; }

    // What a run keeps between calls: whether it keeps the GIL, whether it
    // holds it now, and since when; and whether this thread is the one
    // finalizing the interpreter (a run started by a finalizer at exit),
    // which takes the GIL back as always instead of being parked.
    struct Kept {
        bool keep = false;
        bool held = false;
        std::chrono::steady_clock::time_point since;
        bool finalizing = false;
    };

    // What the run this thread drives keeps between calls; only gil.cpp
    // changes it. Initial-exec, as current_.
    static constinit thread_local Kept driver __attribute__((tls_model("initial-exec")));

private:
    PyThreadState* saved_;
    PyThreadState* previous_;
    Kept outer_;  // the run this thread was in before, if any
    // Initial-exec: read straight off the thread pointer, not through
    // __tls_get_addr, on every call from the engine.
    static constinit thread_local PyThreadState* current_ __attribute__((tls_model("initial-exec")));
};

// A worker kept for a whole run (a run without level barriers) makes one
// thread state on its first call and keeps it until it ends; between calls it
// keeps the GIL too, so that a chain of nodes on one worker does not hand the
// GIL over at every node. It releases it at the end of a call once it has held
// the GIL for `kept_gil_slice` (anyone else waiting then gets a turn; a
// callable's own blocking calls release it as always, and CPython's switch
// interval applies inside callables), and whenever it waits for work.
namespace kept_worker {
// This thread is a kept worker from now on.
void begin() noexcept;
// Releases the GIL, if this thread keeps it.
void idle() noexcept;
// Releases the GIL and deletes the thread state; this thread is no longer
// a kept worker.
void end() noexcept;
// How often kept workers have let go of the GIL between calls (at the end of
// a call, or to wait for work), ever, in this process.
std::uint64_t handovers() noexcept;
}  // namespace kept_worker

// Threads of runs waiting now to take the GIL for a call (workers at the start
// of a call; not a driving thread, nor a thread taking it back inside a call).
int threads_taking_gil() noexcept;

// Holds the GIL for one call from the engine: restores the state this thread
// saved for its run, takes it with a kept worker's state (see above), or (on
// another worker thread) makes a thread state for the call. Applies the pending reference changes once it holds it. A thread that
// may not take the GIL any more is parked instead; one whose thread state
// cannot be made gets std::bad_alloc.
class GilScope {
public:
    // Inline for the usual call: the thread driving a run that hands the
    // GIL over at every node takes it back with the state it saved.
    GilScope() {
        if (PyThreadState* saved = ReleasedGil::current(); saved && !ReleasedGil::driver.keep) {
            restore(saved);
            restored_ = saved;
        } else if (saved && ReleasedGil::driver.held) {
            // A run that keeps the GIL between calls, and holds it now.
            kept_ = true;
            try {
                apply_pending_changes();
            } catch (...) {
                if (is_thread_exit()) park_unwound_thread();
                throw;
            }
        } else {
            enter();
        }
    }
    ~GilScope() {
        if (!left_) finish();
    }
    GilScope(const GilScope&) = delete;
    GilScope& operator=(const GilScope&) = delete;

    // Gives the GIL back early, on the path where the call inside returned
    // (and so holds it): the destructor, which must also serve a thread
    // being unwound without the GIL, then has nothing left to do. Only a
    // scope that restored its run's thread state leaves early. Returns the
    // time it read to decide whether a kept GIL goes, or the epoch.
    std::chrono::steady_clock::time_point leave() noexcept {
        if (restored_) {
            left_ = true;
            PyEval_SaveThread();
            return {};
        }
        if (kept_ && ReleasedGil::current()) {
            // The driver of a run that keeps the GIL: it goes once this
            // thread has held it for a slice.
            left_ = true;
            const auto now = std::chrono::steady_clock::now();
            if (now - ReleasedGil::driver.since < kept_gil_slice) return now;
            return release_kept(now);
        }
        return leave_kept();
    }

    // How long a run's driver or a kept worker holds the GIL across
    // consecutive calls at most: CPython's own default switch interval.
    static constexpr auto kept_gil_slice = std::chrono::milliseconds(5);

private:
    // Takes the GIL with the state the run saved (restored_), unless the
    // interpreter finalizes: then this thread is parked, except when it is
    // the one finalizing it (CPython lets that one take the GIL).
    static void restore(PyThreadState* saved) {
        try {
            if (!ReleasedGil::driver.finalizing && !Py_IsInitialized()) park_thread();
            {
                Restoring counted;
                PyEval_RestoreThread(saved);
            }
            apply_pending_changes();
        } catch (...) {
            if (is_thread_exit()) park_unwound_thread();
            throw;
        }
    }

    // Counts a thread taking the GIL back with the state its run saved (a
    // parallel run's driving thread, which polls for signals with it) for
    // as long as it waits: kept workers then let the GIL go sooner.
    struct Restoring {
        Restoring() noexcept { restoring.fetch_add(1, std::memory_order_relaxed); }
        ~Restoring() { restoring.fetch_sub(1, std::memory_order_relaxed); }
        Restoring(const Restoring&) = delete;
        Restoring& operator=(const Restoring&) = delete;
    };
    // How many threads are taking the GIL back that way now.
    static std::atomic<int> restoring;

    // Takes the GIL in every other case.
    void enter();
    // leave() for a scope that did not restore its run's state.
    std::chrono::steady_clock::time_point leave_kept() noexcept;
    // leave() for a run's driver whose slice with the GIL is over at `now`.
    static std::chrono::steady_clock::time_point release_kept(std::chrono::steady_clock::time_point now) noexcept;
    // What the destructor does when the scope did not leave.
    void finish() noexcept;

    bool left_ = false;
    bool kept_ = false;  // the GIL stays with this thread after the call
    PyThreadState* restored_ = nullptr;
    PyThreadState* created_ = nullptr;
    PyGILState_STATE state_{};
};

// Records the interpreter the module lives in, for the thread states of
// workers, and asks it to say when it finalizes (no worker makes a thread
// state from then on). Called once, when the module is initialised; false
// with an exception set when it cannot.
bool remember_interpreter() noexcept;

// For tests: a worker about to make a thread state waits `seconds` first,
// after it found the interpreter running (0: no wait).
void delay_thread_states(double seconds) noexcept;

// Puts the locks of this file back to their initial state in a child process
// just forked (only the forking thread lives on there).
void reset_gil_gate_after_fork() noexcept;

}  // namespace quillrun::py
