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

template <typename Append>
void Graph::add_node(Append&& append) {
    // Room first, so that nothing fails once the node is in.
    if (joins.size() + pending_join.size() > joins.capacity())
        joins.reserve(std::max(2 * joins.capacity(), joins.size() + pending_join.size()));
    append();
    for (std::size_t branch : pending_join) joins.push_back({next_node_id, branch, *branches[branch].last_node});
    pending_join.clear();
    last_node = next_node_id;
    ++next_node_id;
}

void Graph::add(NodeFunctionPtr function, std::optional<std::string> label, StringPairs inputs,
                StringPairs outputs, std::size_t required_inputs) {
    const StringPairs input_mapping = make_port_map(std::move(inputs));
    const StringPairs output_mapping = make_port_map(std::move(outputs));
    add_node([&] {
        nodes.append(next_node_id, input_mapping, output_mapping, required_inputs, std::move(function), label, {},
                     false);
    });
}

void Graph::add(NodeFunctionPtr function, std::optional<std::string_view> label, std::span<NamePair> inputs,
                std::span<NamePair> outputs, std::size_t required_inputs) {
    inputs = inputs.first(compact_port_pairs(inputs));
    outputs = outputs.first(compact_port_pairs(outputs));
    add_node([&] {
        nodes.append(next_node_id, inputs, outputs, required_inputs, std::move(function), label, {}, false);
    });
}

std::uint64_t Graph::branch(Graph subgraph) {
    const std::uint64_t id = next_branch_id++;
    if (last_node && !subgraph.nodes.empty()) {
        subgraph.fork_point = *last_node;
        subgraph.nodes.set_branch_entry(0);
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
