// The bindings' run control: interrupts end a run, failures are kept by
// node, hooks see every node as it finishes.
#include "python_bindings/run/run_control.hpp"

#include <chrono>
#include <cstdint>
#include <new>

#include "dag/run/invariant.hpp"
#include "python_bindings/bridge/callable_node.hpp"
#include "python_bindings/bridge/convert.hpp"
#include "python_bindings/bridge/failures.hpp"
#include "python_bindings/runtime/gil.hpp"
#include "python_bindings/runtime/refpool.hpp"
#include "python_bindings/run/progress.hpp"
#include "python_bindings/run/records.hpp"

namespace quillrun::py {

namespace {

std::int64_t clock_nanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::optional<ObjectRef> hold(PyObject* object) {
    if (!object) return std::nullopt;
    return from_python_owned(Ref::borrow(object));
}

}  // namespace

PythonRunControl::PythonRunControl(const Dag& dag, const RunSettings& settings, Scheduler scheduler)
    : dag_(dag),
      settings_(settings),
      parallel_(scheduler != Scheduler::sequential),
      on_node_(hold(settings.on_node)),
      progress_(hold(settings.progress)) {
    capture = settings.record;
    timed = settings.record || settings.on_node;
    every_node = settings.record || settings.on_node || settings.progress;
    // Room for every record made, and for every node to hold an exception:
    // a worker keeps its record without allocating, which may fail when its
    // node used up the memory. Room no record takes goes after the run
    // (take_records); until then it is only address space.
    if (settings.record) {
        records_.nodes.reserve(dag.execution_order.size());
        records_.extras.reserve(dag.execution_order.size());
        // A plain sequential run() keeps only the records of nodes that went
        // ok: the engine appends them itself (their `cached` is filled in by
        // take_records()).
        if (!parallel_ && !on_node_ && !progress_) records = &records_.nodes;
    }
    if (parallel_) {
        level_vars_ = from_python_owned(Ref::checked(PyContext_CopyCurrent()));
        host_state = level_vars_->get();
    }
}

void PythonRunControl::level_starts() {
    if (!parallel_) return;
    GilScope gil;
    if (Ref context = Ref::steal(PyContext_CopyCurrent())) {
        level_vars_ = from_python_owned(std::move(context));
        host_state = level_vars_->get();
    } else {
        keep_interrupt(from_python_owned(Ref::steal(PyErr_GetRaisedException())));
    }
}

void PythonRunControl::keep_interrupt(std::optional<ObjectRef> error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!interrupt_) interrupt_ = std::move(error);
    }
    abandon();
}

void PythonRunControl::finished(std::size_t position, NodeCall& call, double seconds) {
    if (call.status == CallStatus::interrupted) {
        keep_interrupt(std::move(call.error));
        return;
    }
    if (!settings_.record && !on_node_ && !progress_) return;
    if (abandoned()) return;
    NodeRecord record{dag_.nodes.id(position), seconds, call.status == CallStatus::ok};
    if (settings_.loaded) record.cached = (*settings_.loaded)[position];
    // A plain sequential run() only keeps the record, on its one thread.
    if (!parallel_ && !on_node_ && !progress_) {
        if (!record.ok && on_failure == OnFailure::stop && !stopping_failure_)
            stopping_failure_ = records_.nodes.size();
        if (!call.error) records_.nodes.push_back(record);
        else records_.add(record, RecordExtra{std::move(call.error), std::nullopt});
        return;
    }
    RecordExtra extra{std::move(call.error), std::nullopt};
    // The hooks see the nodes of a parallel run in the order their records
    // are kept: one worker at a time calls them and keeps its record. A
    // thread never waits for the lock while holding the GIL.
    std::unique_lock<std::mutex> in_order(hooks_mutex_, std::defer_lock);
    // Counted first: with on_node the hooks are called anyway, and the bar
    // must still hear of this node.
    if (progress_ && !record.ok) add(failed_, 1);
    const bool bar_due = progress_ && count_progress(seconds) && progress_due();
    if (on_node_ || bar_due) {
        if (parallel_ && !in_order.try_lock()) {
            kept_worker::idle();  // a kept worker may hold the GIL: let it go before waiting
            QUILLRUN_INVARIANT(!holds_gil());
            in_order.lock();
        }
        call_hooks(record, extra);
    }
    if (!settings_.record) return;
    // Sequential runs call this from one thread only; with on_node, every
    // worker keeps its record in the hooks' turn.
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (parallel_ && !on_node_) lock.lock();
    // The engine stops the run once this returns.
    if (!record.ok && on_failure == OnFailure::stop && !stopping_failure_) stopping_failure_ = records_.nodes.size();
    records_.add(record, std::move(extra));
}

void PythonRunControl::call_hooks(const NodeRecord& record, RecordExtra& extra) {
    GilScope gil;
    // Asked again now that the GIL is held: the run may have ended while this
    // worker waited for it, or for its turn.
    if (closed_ || abandoned()) return;
    try {
        EnteredContextVars entered(host_state);  // on a worker: the level's contextvars context
        if (on_node_) {
            Ref node = new_node_run(dag_, *settings_.names, record, extra.error ? extra.error->get() : nullptr,
                                    std::move(spare_node_));
            Ref result = Ref::steal(PyObject_CallOneArg(static_cast<PyObject*>(on_node_->get()), node.get()));
            // The record keeps the NodeRun only if the hook kept it too, so
            // that Run.nodes shows that very object; any other serves the
            // next node (Run.nodes makes its own when asked).
            if (Py_REFCNT(node.get()) > 1) extra.object = from_python_owned(std::move(node));
            else if (!closed_) spare_node_ = std::move(node);
            if (!result) throw PyError{};
            // The hook may have released the GIL, and the run may have
            // ended meanwhile.
            if (closed_ || abandoned()) return;
        }
        if (progress_ && progress_due()) report_progress();
    } catch (PyError& failure) {
        Ref error = failure.take();
        if (error && is_interrupt(error.get())) {
            keep_interrupt(from_python_owned(std::move(error)));
            return;
        }
        closed_ = true;  // a hook that raised is not called again
        std::lock_guard<std::mutex> lock(mutex_);
        if (!hook_error_ && error) hook_error_ = from_python_owned(std::move(error));
        stop();
    }
}

// A skipped node is done too: the bar counts it, so that it ends full (and
// says how many were skipped). The count is reported with the next batch, or
// at the end.
void PythonRunControl::skipped(std::size_t position, NodeId cause) {
    skipped_.push_back({dag_.nodes.id(position), cause});
    if (!progress_) return;
    add(skipped_count_, 1);
    add(unreported_, 1);
}

// A clock read costs a good part of a trivial node's whole overhead, so the
// clock is asked only every `progress_stride` nodes, or sooner once
// the nodes' own time since it last was reaches a tenth of the interval. The
// on_node hook takes time that no node's seconds include: with it, every
// node asks.
bool PythonRunControl::count_progress(double seconds) {
    add(unreported_, 1);
    if (on_node_) return true;
    const std::uint64_t timed = add(unasked_nanos_, static_cast<std::uint64_t>(seconds * 1e9));
    const std::uint64_t count = add(unasked_, 1);
    if (count < progress_stride && timed < progress_interval_ns / 10) return false;
    unasked_.store(0, std::memory_order_relaxed);
    unasked_nanos_.store(0, std::memory_order_relaxed);
    return true;
}

// Only the workers of a parallel run share the counters: a sequential run
// adds without a locked instruction.
std::uint64_t PythonRunControl::add(std::atomic<std::uint64_t>& counter, std::uint64_t amount) const {
    if (parallel_) return counter.fetch_add(amount, std::memory_order_relaxed) + amount;
    const std::uint64_t sum = counter.load(std::memory_order_relaxed) + amount;
    counter.store(sum, std::memory_order_relaxed);
    return sum;
}

// The bar is told of finished nodes in batches: tqdm redraws at most every
// 0.1 s anyway, and an update call per node would cost more than the node.
bool PythonRunControl::progress_due() const {
    return unreported_.load(std::memory_order_relaxed) > 0 &&
           clock_nanos() - last_report_.load(std::memory_order_relaxed) >= progress_interval_ns;
}

// Failed and skipped nodes are shown beside the bar before it moves, so that
// a run with failures never looks like a clean one, even once the bar is full.
void PythonRunControl::report_progress() {
    const std::uint64_t count = unreported_.exchange(0, std::memory_order_relaxed);
    last_report_.store(clock_nanos(), std::memory_order_relaxed);
    const std::uint64_t failed = failed_.load(std::memory_order_relaxed);
    const std::uint64_t skipped = skipped_count_.load(std::memory_order_relaxed);
    if (failed != shown_failed_ || skipped != shown_skipped_) {
        shown_failed_ = failed;
        shown_skipped_ = skipped;
        show_failures(static_cast<PyObject*>(progress_->get()), failed, skipped);
    }
    Ref::checked(PyObject_CallMethod(static_cast<PyObject*>(progress_->get()), "update", "K",
                                     static_cast<unsigned long long>(count)));
}

void PythonRunControl::flush_progress() {
    if (!progress_ || unreported_.load(std::memory_order_relaxed) == 0) return;
    // A bar that raises here fails the run, as it does when it raises while
    // the run goes on: whether its last update comes before or after the
    // last node finished is a matter of timing.
    try {
        report_progress();
    } catch (...) {
        // Drawing released the GIL and the finalizing interpreter ended this
        // thread before it got it back: parked here, as a call's GilScope
        // parks a worker.
        if (is_thread_exit()) park_unwound_thread();
        throw;
    }
}

RunRecords PythonRunControl::take_records() {
    if (settings_.loaded && records) {
        for (NodeRecord& record : records_.nodes) {
            const std::size_t at = dag_.index.find(record.id);
            record.cached = at != IdIndex::npos && (*settings_.loaded)[at];
        }
    }
    try {
        records_.extras.shrink_to_fit();
    } catch (const std::bad_alloc&) {
        // Kept as it is: the room is only address space.
    }
    records = nullptr;
    return std::move(records_);
}

void PythonRunControl::worker_begin() noexcept { kept_worker::begin(); }
// A worker about to wait lets go of the GIL and of the values it dropped
// without it: the driving thread's next poll applies those.
void PythonRunControl::worker_idle() noexcept {
    kept_worker::idle();
    QUILLRUN_INVARIANT(!holds_gil());
    hand_over_pending();
}
void PythonRunControl::worker_end() noexcept { kept_worker::end(); }

void PythonRunControl::poll() {
    GilScope gil;
    if (PyErr_CheckSignals() == 0) return;
    keep_interrupt(from_python_owned(Ref::steal(PyErr_GetRaisedException())));
}

namespace {

// A thread running Python code keeps the GIL from a thread asking for it for
// CPython's switch interval (5 ms unless changed): asked for while the
// workers' calls all run Python, it comes no sooner than that.
constexpr auto gil_free_within = std::chrono::microseconds(2500);

}  // namespace

// The GIL was free for the calls' sake when it came soon, and fewer than
// half of the workers were seen passing it from one call to the next: handing
// it over as a call ended while this thread waited for it (a kept worker lets
// it go at the end of a call soon after this thread asks for it), or waiting
// to take it for a call of their own while this thread holds it (it was free
// only because the worker it would go to had not run yet, as on a loaded
// machine). Then most calls wait on something else: a sleep, I/O, a lock.
bool PythonRunControl::poll_stalled(std::size_t workers) {
    const std::uint64_t handovers = kept_worker::handovers();
    const auto asked = std::chrono::steady_clock::now();
    GilScope gil;
    const bool soon = std::chrono::steady_clock::now() - asked < gil_free_within;
    const std::uint64_t passing = kept_worker::handovers() - handovers + static_cast<unsigned>(threads_taking_gil());
    if (PyErr_CheckSignals() != 0) keep_interrupt(from_python_owned(Ref::steal(PyErr_GetRaisedException())));
    return soon && 2 * passing < workers;
}

void PythonRunControl::raise_if_interrupted() {
    std::optional<ObjectRef> error;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (interrupt_) error = std::move(interrupt_);
        else if (hook_error_) error = std::move(hook_error_);
    }
    if (!error) return;
    throw PyError(Ref::steal(static_cast<PyObject*>(error->release())));
}

}  // namespace quillrun::py
