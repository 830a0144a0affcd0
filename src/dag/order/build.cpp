// Merging branches into one flat node list and ordering it.
#include "dag/order/dag.hpp"
#include "dag/order/schedule.hpp"

namespace quillrun {

namespace {

// A subgraph numbers its own nodes 0..k-1 by position, so moving it to
// position `base` of the merged list renumbers every own id by that offset.
struct Renumbering {
    NodeId base;
    std::size_t count;
    NodeId operator()(NodeId old) const { return old < count ? base + old : old; }
};

// Appends the nodes of `sub` to `target`, renumbered. `enclosing`, the
// renumbering of the graph `sub` was attached to, translates its fork point.
// Returns the renumbering of `sub` for its own branches.
Renumbering merge_nodes(std::vector<Node>& target, Graph& sub, const Renumbering* enclosing) {
    const Renumbering renumber{target.size(), sub.nodes.size()};
    for (Node& node : sub.nodes) {
        node.id = renumber(node.id);
        for (NodeId& dep : node.dependencies) {
            // The single entry of a branch entry is its fork point, a node of the
            // graph this subgraph was attached to; every other entry is local.
            if (!node.branch_entry)
                dep = renumber(dep);
            else if (enclosing)
                dep = (*enclosing)(dep);
        }
        target.push_back(std::move(node));
    }
    return renumber;
}

// Each join edge of `graph` becomes a dependency of its joining node on the
// branch's tail, in the merged numbering.
void resolve_joins(std::vector<Node>& target, const Graph& graph, const Renumbering& own,
                   const std::vector<Renumbering>& branches) {
    for (const JoinEdge& join : graph.joins)
        target[own(join.node)].dependencies.push_back(branches[join.branch](join.tail));
}

// Appends every branch nested in `top` (whose own nodes are already at the
// front of `target`) depth-first: each branch right after the nodes of the
// graph holding it, before that graph's next branch. Iterative, so that deep
// nesting cannot exhaust the stack.
void merge_branches(std::vector<Node>& target, Graph& top) {
    struct Frame {
        Graph* graph;
        Renumbering renumber;
        std::vector<Renumbering> branches;  // of the branches merged so far
    };
    std::vector<Frame> stack;
    stack.push_back({&top, Renumbering{0, target.size()}, {}});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.branches.size() == frame.graph->branches.size()) {
            resolve_joins(target, *frame.graph, frame.renumber, frame.branches);
            stack.pop_back();
            continue;
        }
        Graph& child = frame.graph->branches[frame.branches.size()];
        const Renumbering enclosing = frame.renumber;
        const Renumbering renumber = merge_nodes(target, child, &enclosing);
        frame.branches.push_back(renumber);
        stack.push_back({&child, renumber, {}});
    }
}

}  // namespace

Dag build_dag(Graph graph) {
    std::vector<Node> nodes = std::move(graph.nodes);
    merge_branches(nodes, graph);
    return assemble_dag(std::move(nodes));
}

Dag assemble_dag(std::vector<Node> nodes) {
    IdIndex index(nodes);
    Schedule schedule = compute_schedule(nodes, index);
    return Dag{std::move(nodes), std::move(schedule.execution_order), std::move(schedule.levels), std::move(index)};
}

}  // namespace quillrun
