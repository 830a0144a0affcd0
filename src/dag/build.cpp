// Merging branches into one flat node list and ordering it.
#include "dag/dag.hpp"
#include "dag/schedule.hpp"

namespace quillrun {

namespace {

// A subgraph numbers its own nodes 0..k-1 by position, so moving it to
// position `base` of the merged list renumbers every own id by that offset.
struct Renumbering {
    NodeId base;
    std::size_t count;
    NodeId operator()(NodeId old) const { return old < count ? base + old : old; }
};

// Appends the nodes of `sub` to `target`, renumbered. `enclosing` translates
// the fork point of `sub` when it was attached to a branch rather than to the
// top graph. Returns the renumbering of `sub` for its own branches.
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

// Merges `top` and every branch nested in it depth-first: each branch right
// after the nodes of the branch holding it, before that branch's next sibling.
// Iterative, so that deep nesting cannot exhaust the stack.
void merge_branch(std::vector<Node>& target, Graph& top) {
    struct Frame {
        Graph* graph;
        Renumbering renumber;
        std::size_t next_child;
    };
    std::vector<Frame> stack;
    stack.push_back({&top, merge_nodes(target, top, nullptr), 0});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next_child == frame.graph->branches.size()) {
            stack.pop_back();
            continue;
        }
        Graph& child = frame.graph->branches[frame.next_child++];
        const Renumbering enclosing = frame.renumber;
        stack.push_back({&child, merge_nodes(target, child, &enclosing), 0});
    }
}

}  // namespace

Dag build_dag(Graph graph) {
    std::vector<Graph> branches = std::move(graph.branches);
    for (Graph& sub : branches) merge_branch(graph.nodes, sub);
    return assemble_dag(std::move(graph.nodes));
}

Dag assemble_dag(std::vector<Node> nodes) {
    IdIndex index(nodes);
    Schedule schedule = compute_schedule(nodes, index);
    return Dag{std::move(nodes), std::move(schedule.execution_order), std::move(schedule.levels), std::move(index)};
}

}  // namespace quillrun
