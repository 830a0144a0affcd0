// Adding nodes and attaching branches.
#include "dag/graph.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace quillrun {

namespace {

struct NoopFunction final : NodeFunction {
    ValueMap call(const ValueMap&, const ValueMap&) const override { return {}; }
};

// Up to this many pairs, repeated keys are found by a linear search.
constexpr std::size_t linear_limit = 16;

}  // namespace

PortMap make_port_map(StringPairs pairs) {
    PortMap map;
    map.reserve(pairs.size());
    if (pairs.size() <= linear_limit) {
        for (auto& [key, value] : pairs) {
            auto same = std::find_if(map.begin(), map.end(), [&](const auto& entry) { return entry.first == key; });
            if (same != map.end())
                same->second = std::move(value);
            else
                map.emplace_back(std::move(key), std::move(value));
        }
        return map;
    }
    // `map` never reallocates (reserved above), so views of its keys stay valid.
    std::unordered_map<std::string_view, std::size_t> position;
    position.reserve(pairs.size());
    for (auto& [key, value] : pairs) {
        auto found = position.find(key);
        if (found != position.end()) {
            map[found->second].second = std::move(value);
            continue;
        }
        map.emplace_back(std::move(key), std::move(value));
        position.emplace(map.back().first, map.size() - 1);
    }
    return map;
}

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

void Graph::add(NodeFunctionPtr function, std::optional<std::string> label, StringPairs inputs,
                StringPairs outputs) {
    Node node;
    node.id = next_node_id;
    node.input_mapping = make_port_map(std::move(inputs));
    node.output_mapping = make_port_map(std::move(outputs));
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
