// Wiring a DataGraph by its variables: writers, order-only edges, cycles.
#include "dag/order/data_graph.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace quillrun {

void DataGraph::add(NodeFunctionPtr function, std::optional<std::string> label, StringPairs inputs,
                    StringPairs outputs, std::size_t required_inputs, std::vector<std::string> after_labels) {
    if (after.size() == after.capacity()) after.reserve(std::max<std::size_t>(16, 2 * after.capacity()));
    nodes.append(nodes.size(), make_port_map(std::move(inputs)), make_port_map(std::move(outputs)), required_inputs,
                 std::move(function), label, {}, false);
    after.push_back(std::move(after_labels));
}

namespace {

constexpr std::uint32_t nobody = std::numeric_limits<std::uint32_t>::max();

// Variable name to the one node writing it; names view the nodes' strings.
using Writers = std::unordered_map<std::string_view, std::uint32_t>;

std::uint32_t writer_of(const Writers& writers, std::string_view name) {
    const auto found = writers.find(name);
    return found == writers.end() ? nobody : found->second;
}

// A node as messages name it: "label (node 3)", or "node 3" without a label.
std::string who(const Node& node) {
    const std::string id = "node " + std::to_string(node.id);
    return node.label ? *node.label + " (" + id + ")" : id;
}

// A node as a cycle names it: its label, or "node 3".
std::string short_name(const Node& node) { return node.label ? *node.label : "node " + std::to_string(node.id); }

// The variables `to` reads from `from`, as a cycle shows the edge:
// "-(rows, total)->", or "-(after)->" for an order-only edge.
std::string edge_text(const DataGraph& graph, const Writers& writers, std::uint32_t from, std::uint32_t to) {
    std::string names;
    for (const auto& [variable, parameter] : graph.nodes[to].input_mapping) {
        if (writer_of(writers, variable) != from) continue;
        if (!names.empty()) names += ", ";
        names += variable;
    }
    return " -(" + (names.empty() ? std::string("after") : names) + ")-> ";
}

// Kahn's algorithm over positions; returns how many nodes it ordered and
// leaves `indegree` non-zero exactly for the nodes on or behind a cycle.
std::size_t order_count(const std::vector<IdList>& dependencies, std::vector<std::uint32_t>& indegree) {
    const std::size_t n = dependencies.size();
    std::vector<std::uint32_t> start(n + 1, 0);
    indegree.assign(n, 0);
    for (std::size_t p = 0; p < n; ++p) {
        indegree[p] = static_cast<std::uint32_t>(dependencies[p].size());
        for (NodeId d : dependencies[p]) ++start[d + 1];
    }
    for (std::size_t p = 0; p < n; ++p) start[p + 1] += start[p];
    std::vector<std::uint32_t> dependents(start[n]);
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (std::size_t p = 0; p < n; ++p)
        for (NodeId d : dependencies[p]) dependents[fill[d]++] = static_cast<std::uint32_t>(p);
    std::vector<std::uint32_t> ready;
    ready.reserve(n);
    for (std::size_t p = 0; p < n; ++p)
        if (indegree[p] == 0) ready.push_back(static_cast<std::uint32_t>(p));
    for (std::size_t head = 0; head < ready.size(); ++head) {
        const std::uint32_t p = ready[head];
        for (std::uint32_t k = start[p]; k < start[p + 1]; ++k)
            if (--indegree[dependents[k]] == 0) ready.push_back(dependents[k]);
    }
    return ready.size();
}

// One cycle among the nodes Kahn's algorithm left out, which all have a
// dependency left out too: walk such dependencies from the first of them
// until a node repeats, then name the loop in the direction data flows.
std::string cycle_text(const DataGraph& graph, const Writers& writers, const std::vector<IdList>& dependencies, const std::vector<std::uint32_t>& indegree) {
    const std::size_t n = dependencies.size();
    std::vector<std::uint32_t> step(n, nobody);  // where in the walk a node was met
    std::vector<std::uint32_t> walk;
    std::uint32_t p = static_cast<std::uint32_t>(std::find_if(indegree.begin(), indegree.end(),
                                                              [](std::uint32_t k) { return k != 0; }) -
                                                 indegree.begin());
    while (step[p] == nobody) {
        step[p] = static_cast<std::uint32_t>(walk.size());
        walk.push_back(p);
        for (NodeId d : dependencies[p]) {
            if (indegree[d] != 0) {
                p = static_cast<std::uint32_t>(d);
                break;
            }
        }
    }
    // walk[step[p]..] goes against the data: each one depends on the next.
    std::vector<std::uint32_t> loop(walk.begin() + step[p], walk.end());
    std::reverse(loop.begin(), loop.end());
    std::rotate(loop.begin(), std::min_element(loop.begin(), loop.end()), loop.end());  // the first added leads
    std::string text = "the nodes form a cycle: " + short_name(graph.nodes[loop.front()]);
    for (std::size_t k = 0; k < loop.size(); ++k) {
        const std::uint32_t from = loop[k];
        const std::uint32_t to = loop[(k + 1) % loop.size()];
        text += edge_text(graph, writers, from, to) + short_name(graph.nodes[to]);
    }
    return text;
}

}  // namespace

DataWiring wire_by_data(const DataGraph& graph) {
    DataWiring wiring;
    const std::size_t n = graph.nodes.size();

    // The one writer of each variable.
    Writers writers;
    writers.reserve(n);
    for (std::size_t p = 0; p < n; ++p) {
        const Node& node = graph.nodes[p];
        for (const auto& [result, variable] : node.output_mapping) {
            const auto [at, fresh] = writers.emplace(variable, static_cast<std::uint32_t>(p));
            if (!fresh && at->second != p) {
                wiring.error = "two nodes write '" + std::string(variable) + "': " + who(graph.nodes[at->second]) + " and " +
                               who(node) + "; a variable has one writer";
                return wiring;
            }
        }
    }

    // Labels that `after` names, to the one node carrying each.
    std::unordered_map<std::string_view, std::uint32_t> labelled;
    bool any_after = false;
    for (const auto& labels : graph.after) any_after = any_after || !labels.empty();
    constexpr std::uint32_t several = nobody - 1;
    if (any_after) {
        for (std::size_t p = 0; p < n; ++p) {
            if (!graph.nodes[p].label) continue;
            auto [at, fresh] = labelled.emplace(*graph.nodes[p].label, static_cast<std::uint32_t>(p));
            if (!fresh) at->second = several;
        }
    }

    // Dependencies: writers of the reads, then the nodes to follow, each once.
    wiring.dependencies.resize(n);
    std::vector<std::uint32_t> seen(n, nobody);  // the node that last took it as a dependency
    for (std::size_t p = 0; p < n; ++p) {
        const Node& node = graph.nodes[p];
        IdList& deps = wiring.dependencies[p];
        auto depend = [&](std::uint32_t d) {
            if (seen[d] == p) return;
            seen[d] = static_cast<std::uint32_t>(p);
            deps.push_back(d);
        };
        for (const auto& [variable, parameter] : node.input_mapping) {
            const std::uint32_t w = writer_of(writers, variable);
            if (w != nobody) depend(w);
        }
        for (const std::string& label : graph.after[p]) {
            const auto found = labelled.find(label);
            if (found == labelled.end() || found->second == several) {
                wiring.error = who(node) + " is to run after '" + label + "', which " +
                               (found == labelled.end() ? "labels no node" : "labels several nodes");
                wiring.dependencies.clear();
                return wiring;
            }
            depend(found->second);
        }
    }

    std::vector<std::uint32_t> indegree;
    if (order_count(wiring.dependencies, indegree) != n) {
        wiring.error = cycle_text(graph, writers, wiring.dependencies, indegree);
        wiring.dependencies.clear();
    }
    return wiring;
}

Dag build_data_dag(DataGraph graph, DataWiring wiring) {
    const std::size_t n = graph.nodes.size();
    std::size_t ports = 0;
    std::size_t entries = 0;
    for (std::size_t p = 0; p < n; ++p) {
        ports += graph.nodes.port_count(p);
        entries += wiring.dependencies[p].size();
    }
    NodeTable nodes;
    nodes.reserve(n, ports, entries);
    NodeTable::NameMap names(graph.nodes);
    for (std::size_t p = 0; p < n; ++p) {
        const IdList& deps = wiring.dependencies[p];
        nodes.append_from(graph.nodes, p, {deps.begin(), deps.size()}, names);
    }
    return assemble_dag(std::move(nodes));
}

}  // namespace quillrun
