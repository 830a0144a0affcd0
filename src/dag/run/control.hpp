// What every scheduler shares: how a run is asked for (RunOptions, RunScope),
// what its owner learns and decides while it goes on (RunControl), and how it
// ends other than with a context (EngineFault, RunAbandoned).
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

#include "dag/graph/node.hpp"
#include "dag/graph/value.hpp"
#include "dag/plan/dataflow.hpp"
#include "dag/plan/slots.hpp"

namespace quillrun {

// A fault inside the engine that aborts a whole run (a worker that could not
// be started or ended abnormally, or an internal failure of a node run).
class EngineFault : public std::runtime_error {
public:
    explicit EngineFault(const std::string& message, std::source_location where = std::source_location::current())
        : std::runtime_error(message),
          where_(std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
                 std::to_string(where.column())) {}

    // "file:line:column" of the place that raised the fault.
    const std::string& where() const noexcept { return where_; }

private:
    std::string where_;
};

// How a run takes its nodes.
enum class Scheduler : std::uint8_t {
    // The execution order, one node after the other, on the driving thread.
    sequential,
    // Each level in turn, a level of several nodes on fresh threads in
    // batches of `max_threads`, against the context as the level began.
    levels,
    // Each node as soon as its prerequisites (RunOptions::dataflow) are met,
    // on at most `max_threads` workers kept for the run, or without it on a
    // pool that grows only while calls let go of the host (see run_dataflow).
    dataflow,
};

// What a node whose call failed does to the rest of the run.
enum class OnFailure : std::uint8_t {
    go_on,            // nothing: every other node runs
    stop,             // no further node starts (RunControl::stop)
    skip_dependents,  // its dependents, direct or not, do not start (RunControl::skipped)
};

// Thrown by execute() when the run was abandoned (RunControl::abandon): the
// driving thread returned at once, without a context.
struct RunAbandoned {};

// One node that ran, in 24 bytes, as a run that reports every node keeps it:
// its id, its wall time, whether its call went ok; whether its outputs came
// from a cache, and the place of what its owner keeps of it besides (an
// exception, say), if anything.
struct NodeRecord {
    static constexpr std::uint32_t no_extra = std::numeric_limits<std::uint32_t>::max();
    NodeId id;
    double seconds;
    bool ok;
    bool cached = false;
    std::uint32_t extra = no_extra;
};

// What a run's owner learns and decides while the run goes on. The engine
// calls it from the driving thread and from workers; a control shared with
// workers lives as long as the last of them.
class RunControl {
public:
    virtual ~RunControl() = default;

    // Settings read once when the run starts.
    bool capture = false;               // passed to every NodeCall
    bool timed = false;                 // whether finished() gets each node's wall time
    bool every_node = false;            // whether finished() hears of nodes whose call went ok
    const void* host_state = nullptr;   // passed to every NodeCall
    OnFailure on_failure = OnFailure::go_on;
    // Set for a sequential run whose owner keeps nothing of a node whose
    // call went ok but its record (with `timed`, its seconds): the run
    // appends those here itself instead of telling finished(), which still
    // hears of every other node. The owner makes room for every node before
    // the run, so that appending never allocates.
    std::vector<NodeRecord>* records = nullptr;

    // Nodes are named by their position in the Dag the run was asked for
    // (every table made from it for one run keeps its positions).

    // Told once per node that ran (only of those whose call failed or was
    // interrupted, unless `every_node`; see `records`), on the thread that ran it, before
    // its outputs are routed into the context (a sequential run may have had
    // the call write its one output into its empty slot already, see
    // call_node). `seconds` is 0 unless `timed`.
    virtual void finished(std::size_t position, NodeCall& call, double seconds);

    // Told of each node a run with OnFailure::skip_dependents does not start because
    // the node `cause` failed (it depends on it, directly or not), unless
    // the run is stopping: on the driving thread, or by one worker at a time
    // under the run's lock in a run without level barriers.
    virtual void skipped(std::size_t position, NodeId cause);

    // Called by the driving thread every `poll_interval` while it starts or
    // waits for the workers of a level, more often while it waits for the
    // workers of a run without level barriers (see run_dataflow) (for
    // Python: to see signals).
    virtual void poll() {}

    // Called by the driving thread of a run without level barriers and
    // without `max_threads`, in place of poll(), when nodes were ready for a
    // whole poll interval while every one of its `workers` was inside a call
    // and few returned: polls, and says whether those calls let the host go on
    // meanwhile (for Python: whether the GIL was free when asked for, and
    // fewer than half of the workers were seen passing it from one call to
    // the next), so that more workers would overlap them. A host with no
    // such lock: they did.
    virtual bool poll_stalled(std::size_t workers) {
        static_cast<void>(workers);
        poll();
        return true;
    }

    // Called by the driving thread before it starts the workers of a
    // multi-node level, when no worker of the run is running (for Python:
    // to copy the caller's contextvars context as it is now for them). It
    // may change `host_state`.
    virtual void level_starts() {}

    // A worker of a run without level barriers lives for the whole run and
    // tells the host when it starts, before it waits for work (so that it
    // holds nothing of the host's meanwhile, for Python: the GIL), and before
    // it ends. Never from the driving thread.
    virtual void worker_begin() noexcept {}
    virtual void worker_idle() noexcept {}
    virtual void worker_end() noexcept {}

    // No further node starts; nodes already running finish and their outputs
    // are kept.
    void stop() noexcept { state_.fetch_or(stopped_bit, std::memory_order_acq_rel); }
    // No further node starts and the driving thread returns at once
    // (RunAbandoned), leaving running workers to finish on their own threads;
    // their outputs are discarded.
    void abandon() noexcept { state_.fetch_or(stopped_bit | abandoned_bit, std::memory_order_acq_rel); }
    bool stopping() const noexcept { return state_.load(std::memory_order_acquire) != 0; }
    bool abandoned() const noexcept { return (state_.load(std::memory_order_acquire) & abandoned_bit) != 0; }

private:
    static constexpr std::uint8_t stopped_bit = 1;
    static constexpr std::uint8_t abandoned_bit = 2;
    std::atomic<std::uint8_t> state_{0};
};

// The part of a DAG a run asks for: only the nodes marked `needed` run (by
// position), and a variable's value is let go as soon as no node still to
// run uses it, except the kept ones (the results).
struct RunScope {
    std::vector<bool> needed;
    std::vector<bool> kept;  // by slot
};

struct RunOptions {
    Scheduler scheduler = Scheduler::sequential;
    // Null: every node runs and every value stays. Not with Scheduler::levels,
    // which neither scopes nor skips.
    std::shared_ptr<const RunScope> scope;
    std::optional<std::uint64_t> max_threads;
    ValueMap initial;  // the variables the run starts from
    // The Dag's slot plan; execute() makes one when it is null. Held by every
    // worker, as the context it reads is.
    std::shared_ptr<const SlotPlan> plan;
    // Never null while running; execute() makes a plain one when it is.
    std::shared_ptr<RunControl> control;
    // With Scheduler::dataflow: the Dag's prerequisites; execute() makes them
    // when they are null.
    std::shared_ptr<const Dataflow> dataflow;
    // Held by every worker, so that whatever owns the Dag outlives workers
    // left running by an abandoned run.
    std::shared_ptr<const void> keepalive;
};

// How often the driving thread of a parallel level calls RunControl::poll,
// while it waits for the level's workers and while it starts them.
inline constexpr int poll_interval_ms = 40;

}  // namespace quillrun
