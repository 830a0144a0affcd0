// Adding nodes and attaching branches.
#include "dag/graph.hpp"

#include <algorithm>

namespace quillrun {

namespace {

struct NoopFunction final : NodeFunction {
    ValueMap call(const ValueMap&, const ValueMap&) const override { return {}; }
};

PortMap to_port_map(const StringPairs& pairs) {
    PortMap map;
    map.reserve(pairs.size());
    for (const auto& [first, second] : pairs) map.insert_or_assign(first, second);
    return map;
}

}  // namespace

NodeFunctionPtr noop_function() {
    static const NodeFunctionPtr shared = std::make_shared<const NoopFunction>();
    return shared;
}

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

void Graph::add(NodeFunctionPtr function, std::optional<std::string> label, const StringPairs& inputs,
                const StringPairs& outputs) {
    Node node;
    node.id = next_node_id;
    node.input_mapping = to_port_map(inputs);
    node.output_mapping = to_port_map(outputs);
    node.function = function ? std::move(function) : noop_function();
    node.label = std::move(label);
    if (last_node) node.dependencies.push_back(*last_node);
    nodes.push_back(std::move(node));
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

}  // namespace quillrun
