// Kahn's algorithm and longest-chain levels.
#include "dag/schedule.hpp"

#include <algorithm>
#include <cstdint>

#include "dag/id_index.hpp"

namespace quillrun {

Schedule compute_schedule(const std::vector<Node>& nodes) {
    Schedule out;
    const std::size_t n = nodes.size();
    if (n == 0) return out;
    const IdIndex index(nodes);

    // A slot per distinct id: the position of its first node. Nodes that repeat
    // an id share that slot, as they share the id.
    auto slot_of = [&](std::size_t position) { return index.dense() ? position : index.find(nodes[position].id); };

    // Dependents of every slot as compressed rows, in the order the node list
    // names them: first counted into start[d + 1], then placed.
    std::vector<std::uint32_t> indegree(n, 0);
    std::vector<std::size_t> start(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t own = slot_of(i);
        for (NodeId d : nodes[i].dependencies) {
            ++indegree[own];
            const std::size_t dep = index.find(d);
            if (dep != IdIndex::npos) ++start[dep + 1];
        }
    }
    for (std::size_t s = 0; s < n; ++s) start[s + 1] += start[s];
    std::vector<std::uint32_t> dependents(start[n]);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t own = slot_of(i);
        for (NodeId d : nodes[i].dependencies) {
            const std::size_t dep = index.find(d);
            if (dep != IdIndex::npos) dependents[start[dep]++] = static_cast<std::uint32_t>(own);
        }
    }
    // Placing advanced each start to the next row's; shift them back.
    for (std::size_t s = n; s > 0; --s) start[s] = start[s - 1];
    start[0] = 0;

    // The execution order doubles as the FIFO ready queue.
    std::vector<std::uint32_t> order;
    order.reserve(n);
    for (std::size_t s = 0; s < n; ++s)
        if (indegree[s] == 0 && slot_of(s) == s) order.push_back(static_cast<std::uint32_t>(s));
    for (std::size_t head = 0; head < order.size(); ++head) {
        const std::size_t s = order[head];
        for (std::size_t k = start[s]; k < start[s + 1]; ++k) {
            const std::uint32_t x = dependents[k];
            if (--indegree[x] == 0) order.push_back(x);
        }
    }
    std::vector<std::size_t>().swap(start);
    std::vector<std::uint32_t>().swap(dependents);

    // Levels: one more than the highest dependency's, counted per level, then
    // laid out flat in execution order.
    std::vector<std::uint32_t>& level = indegree;  // every count is 0 now: reuse the storage
    std::vector<std::size_t> level_starts(1, 0);
    for (std::uint32_t s : order) {
        const Node& node = nodes[s];
        std::uint32_t lv = 0;
        if (!node.dependencies.empty()) {
            std::uint32_t highest = 0;
            for (NodeId d : node.dependencies) highest = std::max(highest, level[index.find(d)]);
            lv = highest + 1;
        }
        level[s] = lv;
        if (level_starts.size() <= lv + 1u) level_starts.resize(lv + 2, 0);
        ++level_starts[lv + 1];
    }
    for (std::size_t k = 1; k < level_starts.size(); ++k) level_starts[k] += level_starts[k - 1];
    std::vector<NodeId> level_ids(order.size());
    std::vector<std::size_t> cursor(level_starts.begin(), level_starts.end() - 1);
    out.execution_order.reserve(order.size());
    for (std::uint32_t s : order) {
        level_ids[cursor[level[s]]++] = nodes[s].id;
        out.execution_order.push_back(nodes[s].id);
    }
    out.levels = Levels(std::move(level_ids), std::move(level_starts));
    return out;
}

}  // namespace quillrun
