// Kahn's algorithm and longest-chain levels.
#include "dag/order/schedule.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace quillrun {

namespace {

constexpr std::uint32_t missing = std::numeric_limits<std::uint32_t>::max();

// The dependency lists of all nodes as compressed rows of places, read in one
// pass over the nodes. A place is the position of the first node with an id;
// nodes that repeat an id share its place, as they share the id.
struct Dependencies {
    std::vector<std::uint32_t> start;  // node position -> first entry; one extra at the end
    std::vector<std::uint32_t> place;   // the named node's place, or `missing`
    std::vector<std::uint32_t> own;    // node position -> its place; empty when ids are positions
};

Dependencies read_dependencies(const NodeTable& nodes, const IdIndex& index) {
    const std::size_t n = nodes.size();
    Dependencies deps;
    deps.start.resize(n + 1);
    deps.place.reserve(n);
    if (!index.dense()) deps.own.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        deps.start[i] = static_cast<std::uint32_t>(deps.place.size());
        if (!index.dense()) deps.own[i] = static_cast<std::uint32_t>(index.find(nodes.id(i)));
        for (NodeId d : nodes.dependencies(i)) {
            const std::size_t at = index.find(d);
            deps.place.push_back(at == IdIndex::npos ? missing : static_cast<std::uint32_t>(at));
        }
    }
    deps.start[n] = static_cast<std::uint32_t>(deps.place.size());
    return deps;
}

}  // namespace

Schedule compute_schedule(const NodeTable& nodes, const IdIndex& index) {
    Schedule out;
    const std::size_t n = nodes.size();
    if (n == 0) return out;
    const Dependencies deps = read_dependencies(nodes, index);
    auto own = [&](std::size_t position) { return deps.own.empty() ? position : std::size_t{deps.own[position]}; };

    // Unsatisfied entries per place, and the dependents of every place as
    // compressed rows in node-list order: counted into start[d + 1], placed.
    std::vector<std::uint32_t> indegree(n, 0);
    std::vector<std::uint32_t> start(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        indegree[own(i)] += static_cast<std::uint32_t>(deps.start[i + 1] - deps.start[i]);
        for (std::size_t k = deps.start[i]; k < deps.start[i + 1]; ++k)
            if (deps.place[k] != missing) ++start[deps.place[k] + 1];
    }
    for (std::size_t s = 0; s < n; ++s) start[s + 1] += start[s];
    std::vector<std::uint32_t> dependents(start[n]);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = deps.start[i]; k < deps.start[i + 1]; ++k)
            if (deps.place[k] != missing) dependents[start[deps.place[k]]++] = static_cast<std::uint32_t>(own(i));
    // Placing advanced each start to the next row's; shift them back.
    for (std::size_t s = n; s > 0; --s) start[s] = start[s - 1];
    start[0] = 0;

    // The execution order, holding places until the end, doubles as the FIFO
    // ready queue.
    std::vector<NodeId> order;
    order.reserve(n);
    for (std::size_t s = 0; s < n; ++s)
        if (indegree[s] == 0 && own(s) == s) order.push_back(s);
    for (std::size_t head = 0; head < order.size(); ++head) {
        const std::size_t s = order[head];
        for (std::size_t k = start[s]; k < start[s + 1]; ++k) {
            const std::uint32_t x = dependents[k];
            if (--indegree[x] == 0) order.push_back(x);
        }
    }
    std::vector<std::uint32_t>().swap(start);
    std::vector<std::uint32_t>().swap(dependents);

    // Levels: one more than the highest dependency's (the place's first node
    // decides), counted per level, then laid out flat in execution order.
    std::vector<std::uint32_t>& level = indegree;  // every count is 0 now: reuse the storage
    std::vector<std::uint32_t> level_starts(1, 0);
    for (NodeId s : order) {
        std::uint32_t lv = 0;
        for (std::size_t k = deps.start[s]; k < deps.start[s + 1]; ++k) lv = std::max(lv, level[deps.place[k]] + 1);
        level[s] = lv;
        if (level_starts.size() <= lv + 1u) level_starts.resize(lv + 2, 0);
        ++level_starts[lv + 1];
    }
    for (std::size_t k = 1; k < level_starts.size(); ++k) level_starts[k] += level_starts[k - 1];
    level_starts.shrink_to_fit();
    // The order takes the levels one after the other unless ids repeat (a
    // place's level is its first node's alone): then they share its ids.
    bool by_level = true;
    for (std::size_t k = 1; k < order.size() && by_level; ++k) by_level = level[order[k - 1]] <= level[order[k]];
    std::vector<NodeId> level_ids(by_level ? 0 : order.size());
    for (NodeId& entry : order) {
        const NodeId id = index.dense() ? entry : nodes.id(entry);
        if (!by_level) level_ids[level_starts[level[entry]]++] = id;
        entry = id;  // the place becomes the node's id
    }
    if (!by_level) {
        // Placing advanced each start to the next level's; shift them back.
        for (std::size_t k = level_starts.size() - 1; k > 0; --k) level_starts[k] = level_starts[k - 1];
        level_starts[0] = 0;
    }
    out.execution_order = SharedIds(std::move(order));
    out.levels = Levels(by_level ? out.execution_order : SharedIds(std::move(level_ids)), std::move(level_starts));
    return out;
}

}  // namespace quillrun
