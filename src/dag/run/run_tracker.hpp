// What the sequential and level runs keep track of besides the context when
// they skip or run a scope.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "dag/order/dag.hpp"
#include "dag/plan/run_plan.hpp"
#include "dag/run/context.hpp"
#include "dag/run/control.hpp"

namespace quillrun {

// What a run with skipping or a scope keeps track of besides the context:
// which failure keeps which node from running, and how many uses each
// variable has left. Used from the driving thread only.
class RunTracker {
public:
    RunTracker(const Dag& dag, const RunOptions& options, ExecutionContext& context)
        : dag_(dag), context_(context), skip_(options.skip_dependents), scope_(options.scope) {
        if (skip_) causes_.emplace(dag.nodes.size());
        if (scope_) {
            releases_.emplace(dag, context.plan(), scope_->needed, scope_->kept);
            for (Slot slot : releases_->unused()) context.release(slot);
        }
    }

    // Whether the node at `position` is to be started: it belongs to the
    // run and, when skipping, no failure keeps it from running (else the
    // control hears that it is skipped, and it counts as done).
    bool starts(std::size_t position, RunControl& control) {
        if (scope_ && !scope_->needed[position]) return false;
        if (!causes_) return true;
        const std::optional<NodeId> cause = skip_cause(dag_, position, *causes_);
        if (!cause) return true;
        causes_->cause[position] = *cause;
        control.skipped(dag_.nodes[position], *cause);
        done(position);
        return false;
    }

    // The node at `position` ran (its outputs are in the context) with `status`.
    void ran(std::size_t position, CallStatus status) {
        if (causes_ && status == CallStatus::failed) causes_->cause[position] = dag_.nodes[position].id;
        done(position);
    }

private:
    void done(std::size_t position) {
        if (releases_) releases_->finished(context_.plan(), position, [&](Slot slot) { context_.release(slot); });
    }

    const Dag& dag_;
    ExecutionContext& context_;
    const bool skip_;
    const std::shared_ptr<const RunScope> scope_;
    std::optional<SkipCauses> causes_;
    std::optional<ReleaseCounts> releases_;
};

}  // namespace quillrun
