// Adding nodes and attaching branches.
#include "dag/graph/graph.hpp"

#include <algorithm>

namespace quillrun {

// Nested branches are torn down from a flat list, so that a deeply nested
// graph cannot exhaust the stack through recursive destructors.
Graph::~Graph() {
    std::vector<Graph> pending = std::move(branches);
    while (!pending.empty()) {
        Graph last = std::move(pending.back());
        pending.pop_back();
        for (Graph& nested : last.branches) pending.push_back(std::move(nested));
        last.branches.clear();
    }
}

void Graph::add(NodeFunctionPtr function, std::optional<std::string> label, StringPairs inputs,
                StringPairs outputs, std::size_t required_inputs) {
    Node node;
    node.id = next_node_id;
    node.input_mapping = make_port_map(std::move(inputs));
    node.output_mapping = make_port_map(std::move(outputs));
    node.required_inputs = std::min(required_inputs, node.input_mapping.size());
    node.function = function ? std::move(function) : noop_function();
    node.label = std::move(label);
    if (last_node) node.dependencies.push_back(*last_node);
    nodes.push_back(std::move(node));
    for (std::size_t branch : pending_join) joins.push_back({next_node_id, branch, *branches[branch].last_node});
    pending_join.clear();
    last_node = next_node_id;
    ++next_node_id;
}

std::uint64_t Graph::branch(Graph subgraph) {
    const std::uint64_t id = next_branch_id++;
    if (last_node && !subgraph.nodes.empty()) {
        Node& entry = subgraph.nodes.front();
        if (std::find(entry.dependencies.begin(), entry.dependencies.end(), *last_node) == entry.dependencies.end())
            entry.dependencies.push_back(*last_node);
        entry.branch_entry = true;
    }
    branches.push_back(std::move(subgraph));
    return id;
}

std::optional<std::size_t> Graph::branch_position(std::uint64_t branch_id) const {
    // Every successful branch() call appends one subgraph and takes the next id.
    if (branch_id == 0 || branch_id > branches.size()) return std::nullopt;
    return static_cast<std::size_t>(branch_id - 1);
}

void Graph::join(const std::vector<std::size_t>& positions) {
    for (std::size_t position : positions)
        if (std::find(pending_join.begin(), pending_join.end(), position) == pending_join.end())
            pending_join.push_back(position);
}

}  // namespace quillrun
