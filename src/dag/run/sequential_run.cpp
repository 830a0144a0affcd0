// The sequential run: the execution order, one node after the other, on the
// driving thread.
#include "dag/run/sequential_run.hpp"

#include <memory>
#include <optional>

#include "dag/order/id_index.hpp"
#include "dag/plan/run_plan.hpp"
#include "dag/run/node_call.hpp"

namespace quillrun {

namespace {

// What a run with skipping or a scope keeps track of besides the context:
// which failure keeps which node from running, and how many uses each
// variable has left.
class RunTracker {
public:
    RunTracker(const Dag& dag, const RunOptions& options, ExecutionContext& context)
        : dag_(dag),
          context_(context),
          skip_(options.control->on_failure == OnFailure::skip_dependents),
          scope_(options.scope),
          // Made in place rather than emplaced: GCC's sanitizer builds see an
          // emplace() into a fresh optional as destroying what it may hold.
          causes_(skip_ ? std::optional<SkipCauses>(std::in_place, dag.nodes.size()) : std::nullopt) {
        if (scope_) {
            releases_.emplace(dag, context.plan(), scope_->needed, scope_->kept);
            for (Slot slot : releases_->unused()) context.release(slot);
        }
    }

    // Whether the node at `position` is to be started: it belongs to the
    // run and, when skipping, no failure keeps it from running (else the
    // control hears that it is skipped, and it is settled).
    bool starts(std::size_t position, RunControl& control) {
        if (scope_ && !scope_->needed[position]) return false;
        if (!causes_) return true;
        const std::optional<NodeId> cause = skip_cause(dag_, position, *causes_);
        if (!cause) return true;
        causes_->cause[position] = *cause;
        control.skipped(position, *cause);
        settle(position);
        return false;
    }

    // The node at `position` ran (its outputs are in the context) with
    // `status`. Returns whether values were let go (which may run host code).
    bool ran(std::size_t position, CallStatus status) {
        if (causes_ && status == CallStatus::failed) causes_->cause[position] = dag_.nodes.id(position);
        return settle(position);
    }

private:
    bool settle(std::size_t position) {
        bool released = false;
        if (releases_)
            releases_->settled(context_.plan(), position, [&](Slot slot) {
                released = true;
                context_.release(slot);
            });
        return released;
    }

    const Dag& dag_;
    ExecutionContext& context_;
    const bool skip_;
    const std::shared_ptr<const RunScope> scope_;
    std::optional<SkipCauses> causes_;
    std::optional<ReleaseCounts> releases_;
};

}  // namespace

ExecutionContext run_sequential(const Dag& dag, ExecutionContext context, const RunOptions& options) {
    RunControl& control = *options.control;
    CallBuffers buffers;
    const bool tracked = control.on_failure == OnFailure::skip_dependents || options.scope;
    std::optional<RunTracker> tracker;
    if (tracked) tracker.emplace(dag, options, context);
    // Between two calls the run does only its own bookkeeping, unless a
    // node is skipped (the control hears of it) or values are let go (a
    // finaliser may run): one clock read ends a node and starts the next.
    CallStart since{};
    for (NodeId id : dag.execution_order) {
        if (control.stopping()) break;
        const std::size_t at = dag.index.find(id);
        if (at == IdIndex::npos) continue;
        if (!tracked) {
            run_in_place(dag, at, context, control, buffers, since);
            continue;
        }
        if (!tracker->starts(at, control)) {
            since = {};
            continue;
        }
        const CallStatus status = run_in_place(dag, at, context, control, buffers, since);
        if (tracker->ran(at, status)) since = {};
    }
    if (control.abandoned()) throw RunAbandoned{};
    return context;
}

}  // namespace quillrun
