// Which nodes of a Dag reach which: an index answering "does u come before v
// along dependencies?" for any two scheduled nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dag/order/dag.hpp"

namespace quillrun {

// Built over the nodes of the execution order (positions in `dag.nodes`).
//
// Tree cover: every node's first dependency makes it a child in a spanning
// forest (for a built graph: the chain of each graph, branches hanging off
// their fork points), numbered in pre-order, so that a node's subtree is one
// range of numbers. The descendants of a node are its subtree plus whatever
// its other edges (joins) lead to: kept as a sorted list of disjoint ranges,
// merged from its successors' lists in reverse execution order.
//
// Cost: O((n + e) * r * log r) time and O(n * r) space for n nodes, e
// dependency entries and r the longest range list. For graphs that PyGraph
// builds, r is at most one more than how deeply joined branches nest (a
// branch joined back into a branch joined back ...), so the index is linear in
// practice; an arbitrary DAG can need r up to n. A query costs O(log r).
class ReachIndex {
public:
    explicit ReachIndex(const Dag& dag);

    static constexpr std::size_t unscheduled = static_cast<std::size_t>(-1);

    // Where the node at `position` comes in the execution order, or
    // `unscheduled`.
    std::size_t rank(std::size_t position) const noexcept { return rank_[position]; }

    // Whether the node at position `to` depends, directly or not, on the
    // node at position `from`. Both scheduled; false when from == to.
    bool reaches(std::size_t from, std::size_t to) const noexcept;

    // The positions of the scheduled nodes in execution order.
    const std::vector<std::size_t>& order() const noexcept { return order_; }

private:
    struct Range {
        std::uint32_t first;
        std::uint32_t last;  // inclusive
    };
    std::vector<std::size_t> order_;
    std::vector<std::size_t> rank_;      // by position
    std::vector<std::uint32_t> number_;  // pre-order number by position
    std::vector<std::size_t> begin_;     // by position: its ranges are ranges_[begin_[p] .. end_[p])
    std::vector<std::size_t> end_;
    std::vector<Range> ranges_;
};

// The positions of a node's scheduled dependencies, in dependency-list order.
// Calls visit(position) once per entry (repeated ids repeat).
template <typename Visit>
void for_each_dependency(const Dag& dag, std::size_t position, Visit&& visit) {
    for (NodeId id : dag.nodes[position].dependencies) {
        const std::size_t at = dag.index.find(id);
        if (at != IdIndex::npos) visit(at);
    }
}

}  // namespace quillrun
