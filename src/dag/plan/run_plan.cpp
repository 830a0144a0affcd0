// Needed nodes, skip causes and release points.
#include "dag/plan/run_plan.hpp"

#include "dag/plan/reach.hpp"

namespace quillrun {

// Seeds the walk with every node that writes a wanted slot, then follows dependency entries back
// with a stack; a node is marked needed before it is pushed, so each node enters the stack at most
// once and the walk stays O(n + e).
std::vector<bool> needed_nodes(const Dag& dag, const SlotPlan& plan, std::span<const Slot> slots) {
    const std::size_t n = dag.nodes.size();
    std::vector<bool> wanted(plan.size(), false);
    for (Slot s : slots) wanted[s] = true;
    std::vector<bool> needed(n, false);
    std::vector<std::size_t> pending;
    for (std::size_t p = 0; p < n; ++p) {
        // A node's ports list its inputs first and its outputs after, so the last
        // output_mapping.size() slots are the ones it writes.
        for (Slot s : plan.ports(p).last(dag.nodes[p].output_mapping.size())) {
            if (wanted[s]) {
                needed[p] = true;
                pending.push_back(p);
                break;
            }
        }
    }
    while (!pending.empty()) {
        const std::size_t p = pending.back();
        pending.pop_back();
        for_each_dependency(dag, p, [&](std::size_t d) {
            if (needed[d]) return;
            needed[d] = true;
            pending.push_back(d);
        });
    }
    return needed;
}

std::vector<bool> needed_with_overrides(const Dag& dag, const SlotPlan& plan,
                                        const std::optional<std::span<const Slot>>& results,
                                        const std::vector<bool>& overridden) {
    const std::size_t n = dag.nodes.size();
    std::vector<bool> wanted(plan.size(), false);
    if (results)
        for (Slot s : *results) wanted[s] = true;
    // Without results, every node starts as a target and loses that once any node lists it as a
    // dependency, leaving the nodes no one depends on. Example: c depends on b and b on a; a and b
    // are cleared, c stays a target.
    std::vector<bool> target(n, !results);  // without results: until a dependent is found
    std::vector<bool> excluded(n, false);
    for (std::size_t p = 0; p < n; ++p) {
        for (Slot s : plan.ports(p).last(dag.nodes[p].output_mapping.size())) {
            if (overridden[s]) excluded[p] = true;
            if (wanted[s]) target[p] = true;
        }
        if (!results) for_each_dependency(dag, p, [&](std::size_t d) { target[d] = false; });
    }
    std::vector<bool> needed(n, false);
    std::vector<bool> depended(n, false);  // a node that runs depends on it
    // Reverse execution order reaches every dependent before its dependencies, so depended[p] is
    // final when p comes up. An excluded node never marks its dependencies, so a node wanted only
    // by overridden writers stays out.
    for (auto it = dag.execution_order.rbegin(); it != dag.execution_order.rend(); ++it) {
        const std::size_t p = dag.index.find(*it);
        if (p == IdIndex::npos || needed[p] || excluded[p] || !(target[p] || depended[p])) continue;
        needed[p] = true;
        for_each_dependency(dag, p, [&](std::size_t d) { depended[d] = true; });
    }
    return needed;
}

std::optional<NodeId> skip_cause(const Dag& dag, std::size_t position, const SkipCauses& causes) {
    std::optional<NodeId> found;
    // Dependencies are tried in list order and the first one with a recorded cause wins; later
    // ones are ignored once found is set.
    for_each_dependency(dag, position, [&](std::size_t d) {
        if (!found && causes.cause[d] != SkipCauses::none) found = causes.cause[d];
    });
    return found;
}

ReleaseCounts::ReleaseCounts(const Dag& dag, const SlotPlan& plan, const std::vector<bool>& runs,
                             const std::vector<bool>& kept)
    : remaining_(plan.size(), 0) {
    // Counts every port entry, inputs and outputs alike, so a node naming a slot twice adds two,
    // matching settled(), which subtracts once per entry.
    for (NodeId id : dag.execution_order) {
        const std::size_t p = dag.index.find(id);
        if (p == IdIndex::npos || (!runs.empty() && !runs[p])) continue;
        for (Slot s : plan.ports(p)) ++remaining_[s];
    }
    for (Slot s = 0; s < plan.size(); ++s) {
        if (kept[s]) {
            // The sentinel makes settled() skip the slot, so a kept value is never released.
            remaining_[s] = kept_count;
        } else if (remaining_[s] == 0) {
            unused_.push_back(s);
        }
    }
}

}  // namespace quillrun
