// Running a Dag: execute() chooses the schedule and runs it.
#pragma once

#include "dag/order/dag.hpp"
#include "dag/run/context.hpp"
#include "dag/run/control.hpp"

namespace quillrun {

// Runs the Dag on the schedule `options` ask for (see Schedule). A node reads the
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

}  // namespace quillrun
