// Running a Dag: execute() chooses the schedule and runs it.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "dag/order/dag.hpp"
#include "dag/run/context.hpp"
#include "dag/run/control.hpp"

namespace quillrun {

// Runs every node of the execution order (sequential), every node as soon as
// its prerequisites are met (parallel with `dataflow`), or each level in
// turn, a multi-node level on fresh threads in batches of `max_threads`
// against the context as the level began (parallel). A node reads the
// variables its input mapping names and writes the results its output mapping
// names, a later output entry for the same variable winning. No node starts
// once the control is stopping (a function that waits to start asks again,
// see NodeCall::run), and the driving thread polls the control while it
// starts a level's workers too. Returns the final context; throws EngineFault
// on a fault and RunAbandoned when the control abandoned the run.
//
// A node function never lets an exception of its own escape a call, and no
// forced unwind of a thread that the host ends (CPython's finalization) ever
// reaches the engine: the host parks such a thread where it is.
ExecutionContext execute(const Dag& dag, RunOptions options);

// The plain run: empty start, no control.
inline ExecutionContext execute(const Dag& dag, bool parallel, std::optional<std::uint64_t> max_threads) {
    RunOptions options;
    options.parallel = parallel;
    options.max_threads = max_threads;
    return execute(dag, std::move(options));
}

}  // namespace quillrun
