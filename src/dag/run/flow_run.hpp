// The parallel run without level barriers.
#pragma once

#include "dag/order/dag.hpp"
#include "dag/run/context.hpp"
#include "dag/run/control.hpp"

namespace quillrun {

// Runs every node of `dag` as soon as its prerequisites (`options.dataflow`)
// are met, on workers kept for the whole run: at most `max_threads` nodes run
// at once (0 counts as 1), each on whichever worker is free, a worker going on
// with a node its own node made ready. Without `max_threads` the run starts
// with as many workers as this thread may use cores (its affinity; at least
// two) and adds one more per worker only while nodes wait, every worker is
// inside a call, fewer calls returned per millisecond than there are
// workers, and the control says, at two looks in a row, that those calls let
// the host go on (RunControl::poll_stalled): nodes that sleep or wait for
// I/O still all overlap, and a wide level of short nodes, or of calls that
// hold the host, runs on a few workers instead of a thread per node. When no
// call returns for a second while nodes wait, it adds one worker anyway
// (calls may be spinning until a node still to start runs). Nodes read the
// versions their prerequisites name; the result is the level run's, with
// skipping and a scope too: a node the scope does not need, or that a failed
// dependency keeps out (the control hears of it), is settled without a call and
// writes nothing. `start` holds the seeds. Returns the final context: the
// seeds, then each variable's value after its last writer that ran (with a
// scope, of the kept variables only). Throws EngineFault on a fault (a worker
// that could not be started when none runs, or an internal failure of a node
// run: no further node starts) and RunAbandoned when the control abandoned
// the run.
//
// The driving thread runs no node: it starts the first workers and waits,
// calling RunControl::poll every poll_interval_ms, and at once when a signal
// handler ran on it.
ExecutionContext run_dataflow(const Dag& dag, ExecutionContext start, const RunOptions& options);

}  // namespace quillrun
