// The sequential run.
#pragma once

#include "dag/order/dag.hpp"
#include "dag/run/context.hpp"
#include "dag/run/control.hpp"

namespace quillrun {

// Runs every node of the execution order in turn on the driving thread,
// against the context itself (see execute).
ExecutionContext run_sequential(const Dag& dag, ExecutionContext context, const RunOptions& options);

}  // namespace quillrun
