// What a run without level barriers knows of its nodes and values: which
// prerequisites are met, which versions are known and which value each
// holds, how many uses every value has left, and which failure keeps a node
// from running. Plain data and free functions; the scheduler calls them under
// its lock, except where a function says otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dag/order/dag.hpp"
#include "dag/plan/dataflow.hpp"
#include "dag/plan/run_plan.hpp"
#include "dag/run/context.hpp"
#include "dag/run/control.hpp"

namespace quillrun {

enum class VersionState : std::uint8_t {
    unknown,  // its node has not finished
    waiting,  // its node finished without a value for it; the previous version is not known yet
    known,
};

// Values of the run are entries: one per port (an output port holds its
// node's result for it), then one per slot (its seed). A version's value is
// the entry it holds: its own port's when its node wrote one, else the one
// the previous version holds.
//
// An entry is let go once nothing can read it any more. It counts a use per
// input port that reads a version holding it (over when that port's node is
// settled: called, skipped, or passed over), one while a version holding it has a
// next version that is not known yet (the next may fall back on it), and one
// for good when it is the value after the last version of a variable the run
// returns. A run stopped early thus still has, for every variable it returns,
// the value of its last known version.
struct FlowBook {
    const Dag* dag = nullptr;
    std::shared_ptr<const Dataflow> flow;
    std::shared_ptr<const SlotPlan> plan;
    // Null: every node runs and every variable is returned; else only the
    // needed nodes run and only the kept variables are returned.
    std::shared_ptr<const RunScope> scope;

    // By entry. An output port's entry is written by the worker calling its
    // node before the node is settled, then read only, until let go.
    std::vector<std::optional<ContextValue>> values;
    ExecutionContext unnamed;  // the seeds no port names

    std::vector<std::uint32_t> pending;    // per position: prerequisites not yet met
    std::vector<VersionState> version;     // per output port
    std::vector<std::uint32_t> holder;     // per known version: the entry it holds
    std::vector<std::uint32_t> uses;       // by entry
    std::optional<SkipCauses> causes;      // with skipping
    std::vector<std::uint32_t> ready;      // positions to call; taken from the back
    std::vector<std::uint32_t> passed;     // positions passed over without a call, not yet settled
};

// Entries whose uses ran out, to be let go outside the lock (drop_values).
using Drops = std::vector<std::uint32_t>;

// The book of a run of `dag` from `start`, with the run's roots ready (those
// not to be called already settled). Seeds nothing uses land in `drops`.
FlowBook open_book(const Dag& dag, const RunOptions& options, ExecutionContext start, Drops& drops);

// The value input `i` of the ready node at `position` reads, or nullptr.
// Lock not needed: what it reads is fixed once the node is ready.
const ContextValue* input_value(const FlowBook& book, std::uint32_t position, std::size_t i);

// The call of the node at `position` returned (its results, if any, are in
// its entries; `failed`: its call failed): the node is settled. Makes ready
// what it was the last prerequisite of; nodes among them not to be called (not needed, or skipped: `control`
// hears of those unless the run is stopping) are settled at once too.
void finish(FlowBook& book, std::uint32_t position, bool failed, RunControl& control, Drops& drops);

// Lets the entries in `drops` go and empties it. Lock not held: no one else
// touches an entry whose uses ran out.
void drop_values(FlowBook& book, Drops& drops) noexcept;

// After the run: the unnamed seeds, then for each variable returned the value
// after its last known version, if any.
ExecutionContext close_book(FlowBook& book);

}  // namespace quillrun
