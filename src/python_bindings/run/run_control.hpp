// What the bindings learn and decide while a run goes on: interrupts, the
// failures and timings of nodes, and the caller's hooks.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "dag/run/control.hpp"
#include "python_bindings/runtime/ref.hpp"
#include "python_bindings/run/node_names.hpp"

namespace quillrun::py {

// What a node's record may hold besides its fields.
struct RecordExtra {
    std::optional<ObjectRef> error;   // the exception of a failed node
    std::optional<ObjectRef> object;  // its NodeRun, once made

    bool empty() const noexcept { return !error && !object; }
};

// The nodes of a run, in finishing order: a NodeRecord each, and what few
// have besides (an exception, a NodeRun kept) standing aside in `extras`.
struct RunRecords {
    std::vector<NodeRecord> nodes;
    std::vector<RecordExtra> extras;

    // Appends `record` and what it holds besides.
    void add(NodeRecord record, RecordExtra&& extra) {
        if (!extra.empty()) {
            record.extra = static_cast<std::uint32_t>(extras.size());
            extras.push_back(std::move(extra));
        }
        nodes.push_back(record);
    }
    // The exception of the node at `i` (borrowed), or nullptr.
    void* error(std::size_t i) const noexcept {
        const std::uint32_t extra = nodes[i].extra;
        return extra != NodeRecord::no_extra && extras[extra].error ? extras[extra].error->get() : nullptr;
    }
    // The NodeRun kept for the node at `i`, made room for.
    std::optional<ObjectRef>& object(std::size_t i) {
        if (nodes[i].extra == NodeRecord::no_extra) {
            extras.emplace_back();
            nodes[i].extra = static_cast<std::uint32_t>(extras.size() - 1);
        }
        return extras[nodes[i].extra].object;
    }
};

// One node a run with on_error="skip" did not start, and the failed node
// it depends on.
struct SkipRecord {
    NodeId id;
    NodeId cause;
};

struct RunSettings {
    bool record = false;           // keep a NodeRecord per node, failures as data (run())
    PyObject* on_node = nullptr;   // called with each NodeRun (borrowed; a reference is taken)
    PyObject* progress = nullptr;  // a progress bar whose update(1) is called per node (likewise)
    NodeNames* names = nullptr;    // the ids and labels of the DAG's NodeRuns (with on_node)
    const std::vector<bool>* loaded = nullptr;  // by position: the nodes a cache gives outputs (or null)
};

// Made with the GIL held, for a run by `scheduler`; shared with the engine's
// workers, which may outlive the call that made it when the run is abandoned.
// With OnFailure::stop (set before the run), the first failure kept is the one
// that stopped the run.
class PythonRunControl final : public RunControl {
public:
    PythonRunControl(const Dag& dag, const RunSettings& settings, Scheduler scheduler);

    void finished(std::size_t position, NodeCall& call, double seconds) override;
    void poll() override;
    bool poll_stalled(std::size_t workers) override;
    void skipped(std::size_t position, NodeId cause) override;
    void level_starts() override;
    void worker_begin() noexcept override;
    void worker_idle() noexcept override;
    void worker_end() noexcept override;

    // Once the run has ended (returned or abandoned), GIL held: no hook of
    // the run is called any more, even by workers still running.
    void close() noexcept {
        closed_ = true;
        spare_node_ = Ref();
    }
    // After the run, GIL held: raises (throws PyError) the interrupt that
    // ended the run, or else the exception of a hook.
    void raise_if_interrupted();
    // After the run, GIL held: the records in finishing order, and the
    // position among them of the failure that stopped the run, if any.
    RunRecords take_records();
    std::optional<std::size_t> stopping_failure() const { return stopping_failure_; }
    // After the run: the skipped nodes in the order the run passed them.
    std::vector<SkipRecord> take_skipped() { return std::move(skipped_); }
    // After the run, GIL held: tells the progress bar of the nodes it has
    // not heard of yet; throws PyError when the bar raises.
    void flush_progress();

private:
    void keep_interrupt(std::optional<ObjectRef> error);
    void call_hooks(const NodeRecord& record, RecordExtra& extra);
    bool count_progress(double seconds);
    std::uint64_t add(std::atomic<std::uint64_t>& counter, std::uint64_t amount) const;
    bool progress_due() const;
    void report_progress();

    static constexpr std::int64_t progress_interval_ns = 50'000'000;
    static constexpr std::uint64_t progress_stride = 64;

    const Dag& dag_;
    const RunSettings settings_;
    // Workers run the nodes, in a copy of the caller's contextvars context.
    const bool parallel_;
    std::optional<ObjectRef> on_node_;
    std::optional<ObjectRef> progress_;
    // The contextvars context the workers of the current level start from:
    // the caller's, as it was when the level started (parallel runs).
    std::optional<ObjectRef> level_vars_;
    // Orders hook calls with records in parallel runs. Taken before the GIL
    // (the hooks are called holding both) and before mutex_: a thread that
    // holds the GIL only tries it, or lets the GIL go before it waits.
    std::mutex hooks_mutex_;
    bool closed_ = false;     // no hook is called any more (GIL held)
    Ref spare_node_;          // a NodeRun no one else holds, for the next node (GIL held)
    std::mutex mutex_;
    std::optional<ObjectRef> interrupt_;
    std::optional<ObjectRef> hook_error_;
    RunRecords records_;
    std::optional<std::size_t> stopping_failure_;
    std::vector<SkipRecord> skipped_;  // added to by one thread at a time (see RunControl::skipped)
    // Finished nodes the progress bar has not been told of, and when it last
    // was (steady clock, in nanoseconds); the nodes since the clock was last
    // asked whether the bar is due, and their own time.
    std::atomic<std::uint64_t> unreported_{0};
    std::atomic<std::int64_t> last_report_{0};
    std::atomic<std::uint64_t> unasked_{0};
    std::atomic<std::uint64_t> unasked_nanos_{0};
    // Failed and skipped nodes so far, and the counts the bar last showed
    // (GIL held).
    std::atomic<std::uint64_t> failed_{0};
    std::atomic<std::uint64_t> skipped_count_{0};
    std::uint64_t shown_failed_ = 0;
    std::uint64_t shown_skipped_ = 0;
};

}  // namespace quillrun::py
