// The parallel run level by level.
#pragma once

#include "dag/order/dag.hpp"
#include "dag/run/context.hpp"
#include "dag/run/control.hpp"

namespace quillrun {

// Runs each level in turn: a single-node level on the driving thread, a
// multi-node level on fresh threads in batches of `max_threads` against the
// context as the level began (see execute).
ExecutionContext run_parallel(const Dag& dag, ExecutionContext start, const RunOptions& options);

}  // namespace quillrun
