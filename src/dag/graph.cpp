// Adding nodes and attaching branches.
#include "dag/graph.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace quillrun {

namespace {

struct NoopFunction final : NodeFunction {
    void call(const NodePorts&, const ValueMap&, NodeCall&) const override {}
};

// Up to this many pairs, repeated keys are found by a linear search.
constexpr std::size_t linear_limit = 16;

}  // namespace

// Compacts `pairs` in place: each key keeps its first place and last value.
PortMap make_port_map(StringPairs pairs) {
    std::size_t kept = 0;
    auto keep = [&](std::size_t from, std::size_t same) {
        if (same < kept) {
            pairs[same].second = std::move(pairs[from].second);
        } else {
            if (kept != from) pairs[kept] = std::move(pairs[from]);
            ++kept;
        }
    };
    if (pairs.size() <= linear_limit) {
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            std::size_t same = 0;
            while (same < kept && pairs[same].first != pairs[i].first) ++same;
            keep(i, same);
        }
    } else {
        // Views of kept keys stay valid: a kept pair is never moved again.
        std::unordered_map<std::string_view, std::size_t> position;
        position.reserve(pairs.size());
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            auto found = position.find(pairs[i].first);
            const std::size_t same = found == position.end() ? kept : found->second;
            keep(i, same);
            if (found == position.end()) position.emplace(pairs[kept - 1].first, kept - 1);
        }
    }
    pairs.resize(kept);
    return pairs;
}

void take_results(ValueMap&& all, const NodePorts& ports) {
    for (std::size_t i = 0; i < ports.output_mapping.size(); ++i) {
        auto found = all.find(ports.output_mapping[i].first);
        if (found != all.end()) ports.results[i] = std::move(found->second);
    }
}

const ValueMap& empty_variant_params() {
    static const ValueMap* empty = new ValueMap;  // never destroyed: nodes may outlive static destruction
    return *empty;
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
