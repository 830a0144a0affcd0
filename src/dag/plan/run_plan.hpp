// What a run does beyond calling every node in order: which nodes the asked
// results need, which failure keeps a node from running, and after which
// node a variable's value is no longer needed.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "dag/order/dag.hpp"
#include "dag/plan/slots.hpp"

namespace quillrun {

// By position: whether the node writes one of `slots` or is an ancestor of
// a node that does. O(n + e).
std::vector<bool> needed_nodes(const Dag& dag, const SlotPlan& plan, std::span<const Slot> slots);

// By position: whether a run given precomputed values for the `overridden`
// variables (by slot) runs the node. A node writing an overridden variable
// does not run; a node runs when it is one the run is after (with `results`,
// a writer of one of them; without, a node no other node depends on) or a
// dependency of a node that runs. So a node needed only for overridden
// nodes does not run either. O(n + e).
std::vector<bool> needed_with_overrides(const Dag& dag, const SlotPlan& plan,
                                        const std::optional<std::span<const Slot>>& results,
                                        const std::vector<bool>& overridden);

// Why nodes of a run with skipping do not run: by position, the id of the
// failed node behind it (the node's own id when it failed itself).
struct SkipCauses {
    static constexpr NodeId none = std::numeric_limits<NodeId>::max();
    std::vector<NodeId> cause;

    explicit SkipCauses(std::size_t nodes) : cause(nodes, none) {}
};

// The failed node that keeps the node at `position` from running: the cause
// recorded for its first dependency that failed or was skipped, if any. Its
// dependencies must all have been settled (run, failed or skipped): then a
// node is skipped exactly when it is a descendant of a failed node.
std::optional<NodeId> skip_cause(const Dag& dag, std::size_t position, const SkipCauses& causes);

// When a run may let a variable's value go: once every node of the run that
// reads or writes it is settled (ran, failed or was skipped), unless the value
// is kept (a result). Counts port entries per variable, so it serves any
// order a run takes: the sequential order, levels, or nodes finishing as
// they please. One per run; not thread-safe: a run tells it of finished
// nodes from one thread at a time.
class ReleaseCounts {
public:
    // `runs` marks the nodes of the run by position (empty: all of them);
    // `kept` marks the slots never released.
    ReleaseCounts(const Dag& dag, const SlotPlan& plan, const std::vector<bool>& runs, const std::vector<bool>& kept);

    // Slots no node of the run uses (seeds nothing reads): release them at once.
    const std::vector<Slot>& unused() const noexcept { return unused_; }

    // The node at `position` is settled: calls release(slot) for each variable
    // it was the last user of.
    template <typename Release>
    void settled(const SlotPlan& plan, std::size_t position, Release&& release) {
        for (Slot s : plan.ports(position))
            if (remaining_[s] != kept_count && --remaining_[s] == 0) release(s);
    }

private:
    static constexpr std::uint32_t kept_count = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> remaining_;  // by slot
    std::vector<Slot> unused_;
};

}  // namespace quillrun
