// Merging branches into one flat node list and ordering it.
#include <optional>
#include <utility>

#include "dag/order/dag.hpp"
#include "dag/order/schedule.hpp"

namespace quillrun {

namespace {

// One graph of the build, the top graph or a branch (nested or not).
struct Part {
    Graph* graph;
    NodeId base;                        // the merged id of its first node
    std::optional<NodeId> fork;         // the merged id its first node depends on, if any
    std::vector<std::size_t> branches;  // the parts of its branches, in `branches` order
};

// The graphs in merge order: each graph's nodes right after those of the
// graph holding it, its branches depth-first before that graph's next
// branch. A subgraph numbers its own nodes 0..k-1 by position, so its node k
// gets the merged id base + k. Iterative, so that deep nesting cannot
// exhaust the stack.
std::vector<Part> merge_order(Graph& top) {
    std::vector<Part> parts;
    parts.push_back({&top, 0, std::nullopt, {}});
    NodeId next = top.nodes.size();
    std::vector<std::pair<std::size_t, std::size_t>> stack{{0, 0}};  // part, its next branch
    while (!stack.empty()) {
        const std::size_t parent = stack.back().first;
        const std::size_t child = stack.back().second;
        Graph& graph = *parts[parent].graph;
        if (child == graph.branches.size()) {
            stack.pop_back();
            continue;
        }
        ++stack.back().second;
        Graph& branch = graph.branches[child];
        // The fork point is a node of the graph the branch was attached to.
        std::optional<NodeId> fork;
        if (branch.fork_point) fork = parts[parent].base + *branch.fork_point;
        parts.push_back({&branch, next, fork, {}});
        parts[parent].branches.push_back(parts.size() - 1);
        next += branch.nodes.size();
        stack.push_back({parts.size() - 1, 0});
    }
    return parts;
}

// The dependencies of the nodes of `part`, in the merged numbering, appended
// to `entries` node by node: every node depends on the node added before it
// in its own graph, the first node of a branch on its fork point, and a node
// added after join() on the tails of the joined branches, in join order.
// Calls done(k) after node k's.
template <typename Done>
void part_dependencies(const Part& part, const std::vector<Part>& parts, std::vector<NodeId>& entries, Done&& done) {
    const Graph& graph = *part.graph;
    std::size_t join = 0;
    for (std::size_t k = 0; k < graph.nodes.size(); ++k) {
        if (k > 0) {
            entries.push_back(part.base + k - 1);
        } else if (part.fork) {
            entries.push_back(*part.fork);
        }
        // Joins are recorded as nodes are added, so in node order.
        for (; join < graph.joins.size() && graph.joins[join].node == k; ++join) {
            const JoinEdge& edge = graph.joins[join];
            entries.push_back(parts[part.branches[edge.branch]].base + edge.tail);
        }
        done(k);
    }
}

}  // namespace

Dag build_dag(Graph graph) {
    std::vector<Part> parts = merge_order(graph);
    // The top graph's nodes come first and keep their table: it numbers its
    // context names in the order its nodes first name them, as the merged
    // table must.
    NodeTable merged;
    {
        std::vector<NodeId> entries;
        entries.reserve(graph.nodes.size() + graph.joins.size());
        std::vector<std::uint32_t> first;
        first.reserve(graph.nodes.size() + 1);
        first.push_back(0);
        part_dependencies(parts.front(), parts, entries,
                          [&](std::size_t) { first.push_back(static_cast<std::uint32_t>(entries.size())); });
        merged = std::move(graph.nodes);
        merged.set_dependencies(std::move(entries), first);
    }
    std::size_t nodes_in_all = 0;
    std::size_t ports = 0;
    std::size_t entries = 0;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const NodeTable& nodes = parts[i].graph->nodes;
        nodes_in_all += nodes.size();
        for (std::size_t k = 0; k < nodes.size(); ++k) ports += nodes.port_count(k);
        entries += nodes.size() + parts[i].graph->joins.size();
    }
    merged.reserve(nodes_in_all, ports, entries);
    std::vector<NodeId> dependencies;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        NodeTable& nodes = parts[i].graph->nodes;
        NodeTable::NameMap names(nodes);
        part_dependencies(parts[i], parts, dependencies, [&](std::size_t k) {
            merged.append_from(nodes, k, dependencies, names);
            dependencies.clear();
        });
    }
    merged.shrink_to_fit();
    return assemble_dag(std::move(merged));
}

Dag assemble_dag(std::vector<NodeSpec> specs) {
    NodeTable nodes;
    for (NodeSpec& spec : specs) nodes.append(std::move(spec));
    nodes.shrink_to_fit();
    return assemble_dag(std::move(nodes));
}

Dag assemble_dag(NodeTable nodes) {
    IdIndex index(nodes);
    Schedule schedule = compute_schedule(nodes, index);
    return Dag{std::move(nodes), std::move(schedule.execution_order), std::move(schedule.levels), std::move(index)};
}

}  // namespace quillrun
