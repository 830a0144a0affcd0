// Kahn's algorithm and longest-chain levels.
#include "dag/schedule.hpp"

#include <algorithm>
#include <cstdint>

#include "dag/id_index.hpp"

namespace quillrun {

namespace {

// Dependents of every slot in one flat array (compressed rows), in the order
// the node list names them.
struct Dependents {
    std::vector<std::uint32_t> start;  // slot -> first entry; one extra at the end
    std::vector<std::size_t> slots;
};

}  // namespace

Schedule compute_schedule(const std::vector<Node>& nodes) {
    Schedule out;
    const std::size_t n = nodes.size();
    if (n == 0) return out;
    const IdIndex index(nodes);

    // A slot per distinct id: the position of its first node. Nodes that repeat
    // an id share that slot, as they share the id.
    auto slot_of = [&](std::size_t position) { return index.dense() ? position : index.find(nodes[position].id); };

    std::vector<std::uint64_t> indegree(n, 0);
    std::vector<std::uint32_t> dependent_count(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t own = slot_of(i);
        for (NodeId d : nodes[i].dependencies) {
            ++indegree[own];
            const std::size_t dep = index.find(d);
            if (dep != IdIndex::npos) ++dependent_count[dep];
        }
    }
    Dependents deps;
    deps.start.assign(n + 1, 0);
    for (std::size_t s = 0; s < n; ++s) deps.start[s + 1] = deps.start[s] + dependent_count[s];
    deps.slots.resize(deps.start[n]);
    std::vector<std::uint32_t> fill(deps.start.begin(), deps.start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t own = slot_of(i);
        for (NodeId d : nodes[i].dependencies) {
            const std::size_t dep = index.find(d);
            if (dep != IdIndex::npos) deps.slots[fill[dep]++] = own;
        }
    }

    // The execution order doubles as the FIFO ready queue.
    std::vector<std::size_t> order;
    order.reserve(n);
    for (std::size_t s = 0; s < n; ++s)
        if (slot_of(s) == s && indegree[s] == 0) order.push_back(s);
    for (std::size_t head = 0; head < order.size(); ++head) {
        const std::size_t s = order[head];
        for (std::uint32_t k = deps.start[s]; k < deps.start[s + 1]; ++k) {
            const std::size_t x = deps.slots[k];
            if (--indegree[x] == 0) order.push_back(x);
        }
    }

    std::vector<std::uint64_t> level(n, 0);
    out.execution_order.reserve(order.size());
    for (std::size_t s : order) {
        const Node& node = nodes[s];
        std::uint64_t lv = 0;
        if (!node.dependencies.empty()) {
            std::uint64_t highest = 0;
            for (NodeId d : node.dependencies) highest = std::max(highest, level[index.find(d)]);
            lv = highest + 1;
        }
        level[s] = lv;
        if (out.levels.size() <= lv) out.levels.resize(lv + 1);
        out.levels[lv].push_back(node.id);
        out.execution_order.push_back(node.id);
    }
    return out;
}

}  // namespace quillrun
