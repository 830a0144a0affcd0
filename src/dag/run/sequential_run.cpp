// The sequential run: the execution order, one node after the other, on the
// driving thread.
#include "dag/run/sequential_run.hpp"

#include <optional>

#include "dag/order/id_index.hpp"
#include "dag/run/node_call.hpp"
#include "dag/run/run_tracker.hpp"

namespace quillrun {

ExecutionContext run_sequential(const Dag& dag, ExecutionContext context, const RunOptions& options) {
    RunControl& control = *options.control;
    CallBuffers buffers;
    const bool tracked = options.skip_dependents || options.scope;
    std::optional<RunTracker> tracker;
    if (tracked) tracker.emplace(dag, options, context);
    for (NodeId id : dag.execution_order) {
        if (control.stopping()) break;
        const std::size_t at = dag.index.find(id);
        if (at == IdIndex::npos) continue;
        if (!tracked) {
            run_in_place(dag, at, context, control, buffers);
            continue;
        }
        if (!tracker->starts(at, control)) continue;
        const CallStatus status = run_in_place(dag, at, context, control, buffers);
        tracker->ran(at, status);
    }
    if (control.abandoned()) throw RunAbandoned{};
    return context;
}

}  // namespace quillrun
