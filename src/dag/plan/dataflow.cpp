// Versions, sources and prerequisites of a barrier-free parallel run.
#include "dag/plan/dataflow.hpp"

#include <stdexcept>

namespace quillrun {

namespace {

// Refuses any count that reaches no_version, so every port number and told row fits in 32 bits
// without colliding with that sentinel.
std::uint32_t narrow(std::size_t n) {
    if (n >= no_version) throw std::length_error("too many ports for a dataflow run");
    return static_cast<std::uint32_t>(n);
}

}  // namespace

// Works in three passes: number every position's ports, walk the levels to link inputs and outputs
// to versions, then count and place the told rows. Only positions that land in `order` get links,
// waits or told entries.
Dataflow compute_dataflow(const Dag& dag, const SlotPlan& plan) {
    const NodeTable& nodes = dag.nodes;
    const std::size_t n = nodes.size();
    Dataflow flow;
    flow.first_port.resize(n + 1);
    std::size_t ports = 0;
    for (std::size_t p = 0; p < n; ++p) {
        flow.first_port[p] = narrow(ports);
        ports += nodes[p].input_mapping.size() + nodes[p].output_mapping.size();
    }
    flow.first_port[n] = narrow(ports);
    // The told rows run up to ports + n, so that total must fit as well.
    narrow(ports + n);
    flow.link.assign(ports, no_version);
    flow.next.assign(ports, no_version);
    flow.waits.assign(n, 0);
    flow.last.assign(plan.size(), no_version);
    flow.order.reserve(n);

    // Level by level: every node of a level reads the versions left by the
    // levels before it, then the level's writers add theirs in its order.
    for (std::span<const NodeId> level : dag.levels) {
        // This level's members are the tail of `order` from `begin`; ids the index cannot find are
        // skipped.
        const std::size_t begin = flow.order.size();
        for (NodeId id : level) {
            const std::size_t at = dag.index.find(id);
            if (at != IdIndex::npos) flow.order.push_back(static_cast<std::uint32_t>(at));
        }
        const std::span<const std::uint32_t> members(flow.order.data() + begin, flow.order.size() - begin);
        // All inputs of the level are linked before any of its outputs are recorded, so a node
        // reads only earlier levels. If a and b share a level, with a writing x and b reading x, b
        // gets the version of x from before the level.
        for (std::uint32_t p : members) {
            const std::span<const Slot> slots = plan.ports(p);
            const std::size_t inputs = nodes[p].input_mapping.size();
            for (std::size_t i = 0; i < inputs; ++i) {
                const std::uint32_t version = flow.last[slots[i]];
                flow.link[flow.first_port[p] + i] = version;
                if (version != no_version) ++flow.waits[p];
            }
        }
        for (std::uint32_t p : members) {
            const std::span<const Slot> slots = plan.ports(p);
            const std::size_t inputs = nodes[p].input_mapping.size();
            // Output entries follow the inputs in the slot list. Each becomes its slot's latest
            // version, chained both ways to the one it replaces, so a later member of the level
            // wins.
            for (std::size_t j = inputs; j < slots.size(); ++j) {
                const std::uint32_t version = flow.first_port[p] + static_cast<std::uint32_t>(j);
                const std::uint32_t previous = flow.last[slots[j]];
                flow.link[version] = previous;
                if (previous != no_version) flow.next[previous] = version;
                flow.last[slots[j]] = version;
            }
        }
    }

    // Who is told of what: counted into told_start[row + 1], then placed.
    const std::size_t rows = ports + n;
    flow.told_start.assign(rows + 1, 0);
    for (std::uint32_t p : flow.order) {
        const std::size_t inputs = nodes[p].input_mapping.size();
        for (std::size_t i = 0; i < inputs; ++i) {
            const std::uint32_t version = flow.link[flow.first_port[p] + i];
            if (version != no_version) ++flow.told_start[version + 1];
        }
        for (NodeId d : nodes[p].dependencies) {
            ++flow.told_start[ports + dag.index.find(d) + 1];  // a node that runs depends only on nodes that run
            // Dependency entries add to the input counts already in waits.
            ++flow.waits[p];
        }
    }
    for (std::size_t row = 0; row < rows; ++row) flow.told_start[row + 1] += flow.told_start[row];
    flow.told.resize(flow.told_start[rows]);
    // These are copies of each row's start, advanced as entries are placed, so told_start itself
    // stays untouched.
    std::vector<std::uint32_t> fill(flow.told_start.begin(), flow.told_start.end() - 1);
    for (std::uint32_t p : flow.order) {
        const std::size_t inputs = nodes[p].input_mapping.size();
        for (std::size_t i = 0; i < inputs; ++i) {
            const std::uint32_t version = flow.link[flow.first_port[p] + i];
            if (version != no_version) flow.told[fill[version]++] = p;
        }
        for (NodeId d : nodes[p].dependencies) flow.told[fill[ports + dag.index.find(d)]++] = p;
    }
    return flow;
}

}  // namespace quillrun
