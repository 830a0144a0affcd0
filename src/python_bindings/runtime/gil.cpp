// Taking the GIL back for calls into Python during an engine run.
#include "python_bindings/runtime/gil.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>

#include "dag/run/invariant.hpp"
#include "python_bindings/runtime/refpool.hpp"

namespace quillrun::py {

constinit thread_local PyThreadState* ReleasedGil::current_ __attribute__((tls_model("initial-exec"))) = nullptr;
constinit thread_local ReleasedGil::Kept ReleasedGil::driver __attribute__((tls_model("initial-exec"))){};
constinit std::atomic<int> GilScope::restoring{0};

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

namespace {

PyInterpreterState* module_interpreter = nullptr;

// Making a thread state races with the interpreter's finalization: a worker
// that found the interpreter running may make its state only after CPython
// has freed every thread state, when the new one would be made from the
// interpreter's first, still in use (a fatal error), or from freed memory.
// So the test and the making happen under this lock, and the interpreter
// closes it (`closed`) while it finalizes, before it frees the thread
// states: from then on a worker that would make one is parked instead.
struct StateMaking {
    std::mutex mutex;
    bool closed = false;
    std::atomic<std::int64_t> test_delay_us{0};  // see delay_thread_states()
};

// Never destroyed: workers may still pass it while the process shuts down.
StateMaking& making() {
    static StateMaking* instance = new StateMaking;
    return *instance;
}

// Called by the finalizing interpreter (see at_interpreter_exit).
void close_state_making(void*) {
    StateMaking& m = making();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.closed = true;
}

// A thread state of this thread's own for the module's interpreter, made
// rather than by PyGILState_Ensure, which aborts the process when it cannot
// make one. Parks this thread once the interpreter finalizes; nullptr when
// it cannot be made.
PyThreadState* new_thread_state() {
    StateMaking& m = making();
    std::unique_lock<std::mutex> lock(m.mutex);
    if (m.closed || !Py_IsInitialized()) {
        lock.unlock();  // the finalizing interpreter takes it once more
        park_thread();
    }
    if (const std::int64_t delay = m.test_delay_us.load(std::memory_order_relaxed); delay > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
    return PyThreadState_New(module_interpreter);
}

constexpr auto kept_gil_slice = GilScope::kept_gil_slice;

// A kept worker's thread state, made by its first call.
struct KeptWorker {
    bool active = false;
    bool held = false;  // the GIL, with `state`
    PyThreadState* state = nullptr;
    std::chrono::steady_clock::time_point since;
};
thread_local KeptWorker kept __attribute__((tls_model("initial-exec")));

// Takes the GIL with a thread state of this thread's own, made when `state`
// is null, one waiter at a time (see GilGate). A thread that may not take it
// any more is parked, holding the gate.
// See threads_taking_gil() and kept_worker::handovers().
std::atomic<int> taking{0};
std::atomic<std::uint64_t> handed_over{0};

PyThreadState* take_gil(PyThreadState* state) {
    struct Taking {
        Taking() noexcept { taking.fetch_add(1, std::memory_order_relaxed); }
        ~Taking() { taking.fetch_sub(1, std::memory_order_relaxed); }
    } counted;
    gate().enter();
    park_if_finalizing();  // parked holding the gate: nobody may pass any more
    PyThreadState* made = nullptr;
    if (!state) {
        made = state = new_thread_state();
        if (!made) {
            gate().leave();
            throw std::bad_alloc();
        }
    }
    PyEval_RestoreThread(state);  // a thread ended inside is parked holding the gate, too
    gate().leave();
    return state;
}

// Parks the driving thread of a run once the interpreter finalizes, unless
// it is the thread finalizing it: CPython lets that one take the GIL, and
// parking it would leave the process unable to exit.
void park_driver_if_finalizing() noexcept {
    if (!ReleasedGil::driver.finalizing) park_if_finalizing();
}

// While a thread takes the GIL back with the state its run saved
// (GilScope::restoring), a kept worker releases the GIL after a call once it
// has held it for `restoring_slice`, so that a signal is seen sooner than a
// whole slice. Not after every call: with a busy Python thread beside the run, the driving
// thread may wait a switch interval or more, and handing the GIL over at
// every node meanwhile would bring back the convoy kept workers avoid.
constexpr auto restoring_slice = std::chrono::milliseconds(1);

}  // namespace

void reset_gil_gate_after_fork() noexcept {
    // The gate may have been held, or waited on, by threads the child does
    // not have: a fresh one takes its place, and so does the lock around
    // making thread states.
    new (&gate()) GilGate;
    new (&making().mutex) std::mutex;
    // Nor does it have the threads that were waiting for the GIL.
    taking.store(0, std::memory_order_relaxed);
}

ReleasedGil::ReleasedGil(bool keep_between_calls)
    : saved_(PyEval_SaveThread()), previous_(current_), outer_(ReleasedGil::driver) {
    current_ = saved_;
    // Once the interpreter finalizes, no thread but the one finalizing it
    // may hold the GIL: this one held it until now.
    ReleasedGil::driver = Kept{keep_between_calls, false, {}, !Py_IsInitialized()};
}

ReleasedGil::~ReleasedGil() {
    current_ = previous_;
    const Kept ending = ReleasedGil::driver;
    // Runs nest only inside a callable, which holds the GIL meanwhile.
    ReleasedGil::driver = outer_;
    if (ending.held) return;
    if (!ending.finalizing) park_if_finalizing();
    or_park([&] { PyEval_RestoreThread(saved_); });
}

namespace kept_worker {

void begin() noexcept { kept.active = true; }

void idle() noexcept {
    if (!kept.held) return;
    kept.held = false;
    // Counted before the GIL goes: a thread that takes it next sees the count.
    handed_over.fetch_add(1, std::memory_order_relaxed);
    PyEval_SaveThread();
}

std::uint64_t handovers() noexcept { return handed_over.load(std::memory_order_relaxed); }

void end() noexcept {
    if (kept.state) {
        // Through the gate, as for a call: the workers of a wide run all end
        // at once, and thousands waiting inside CPython would each wake at
        // every switch interval to ask for the GIL.
        if (!kept.held) or_park([&] { take_gil(kept.state); });
        or_park([&] {
            PyThreadState_Clear(kept.state);
            PyThreadState_DeleteCurrent();
        });
    }
    kept = KeptWorker{};
}

}  // namespace kept_worker

int threads_taking_gil() noexcept { return taking.load(std::memory_order_relaxed); }

bool remember_interpreter() noexcept {
    module_interpreter = PyInterpreterState_Get();
    return at_interpreter_exit(module_interpreter, close_state_making, nullptr) == 0;
}

void delay_thread_states(double seconds) noexcept {
    making().test_delay_us.store(static_cast<std::int64_t>(seconds * 1e6), std::memory_order_relaxed);
}

void GilScope::enter() {
    try {
        // A thread inside a run that released the GIL (ReleasedGil) calls
        // this only without it: the engine calls into Python through
        // GilScope alone, and the scopes do not nest.
        if (PyThreadState* saved = ReleasedGil::current()) {
            // A run that keeps the GIL between calls (the constructor took
            // the others).
            kept_ = true;
            if (!ReleasedGil::driver.held) {
                park_driver_if_finalizing();
                PyEval_RestoreThread(saved);
                ReleasedGil::driver.held = true;
                ReleasedGil::driver.since = std::chrono::steady_clock::now();
            }
        } else if (kept.active) {
            kept_ = true;
            // Between calls a kept worker holds the GIL exactly when it says so.
            QUILLRUN_INVARIANT(kept.held == holds_gil());
            if (!kept.held) {
                kept.state = take_gil(kept.state);
                kept.held = true;
                kept.since = std::chrono::steady_clock::now();
            }
        } else if (holds_gil()) {
            state_ = PyGILState_Ensure();
        } else {
            created_ = take_gil(nullptr);
        }
        apply_pending_changes();
    } catch (...) {
        if (is_thread_exit()) park_unwound_thread();
        throw;
    }
}

std::chrono::steady_clock::time_point GilScope::leave_kept() noexcept {
    if (!kept_) return {};
    left_ = true;
    const auto now = std::chrono::steady_clock::now();
    if (ReleasedGil::current()) {
        if (now - ReleasedGil::driver.since < kept_gil_slice) return now;
        return release_kept(now);
    } else if (now - kept.since >= (restoring.load(std::memory_order_relaxed) > 0 ? restoring_slice : kept_gil_slice)) {
        kept_worker::idle();
    }
    return now;
}

std::chrono::steady_clock::time_point GilScope::release_kept(std::chrono::steady_clock::time_point now) noexcept {
    ReleasedGil::driver.held = false;
    PyEval_SaveThread();
    return now;
}

void GilScope::finish() noexcept {
    // Without the GIL here, the call inside lost it to a finalizing
    // interpreter that is ending this thread: park it.
    if (!holds_gil()) park_thread();
    if (kept_) return;  // kept across calls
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
