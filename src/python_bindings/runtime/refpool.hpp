// Reference-count changes made on threads that may not hold the GIL.
#pragma once

#include <Python.h>

#include "dag/graph/value.hpp"

namespace quillrun::py {

// Retains and releases Python objects held by context values. A change made
// by a thread holding the GIL happens at once; any other is queued in the
// process-wide pool and applied the next time the module takes the GIL.
extern const ObjectOps python_object_ops;

// Applies all pending increments, then all pending decrements. GIL held.
void apply_pending_changes();

// Hands this thread's queued changes to the process-wide pool, for whichever
// thread takes the GIL next to apply: a thread about to wait for long (an
// idle worker) would otherwise keep objects alive that nothing holds.
void hand_over_pending() noexcept;

// Puts the pool's lock back to its initial state in a child process just
// forked (only the forking thread lives on there).
void reset_pool_after_fork() noexcept;

// Counts of queued increments and decrements (for tests).
std::pair<std::size_t, std::size_t> pending_change_counts();

}  // namespace quillrun::py
