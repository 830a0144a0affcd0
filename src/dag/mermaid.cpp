// Rendering a Dag as a Mermaid flowchart in one growing string.
#include "dag/mermaid.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dag/id_index.hpp"

namespace quillrun {

namespace {

struct EdgeHash {
    std::size_t operator()(const std::pair<NodeId, NodeId>& e) const noexcept {
        return std::hash<NodeId>{}(e.first * 0x9E3779B97F4A7C15ULL ^ e.second);
    }
};

bool writes_variable(const Node& node, std::string_view broadcast_var) {
    for (const auto& [impl_var, written] : node.output_mapping)
        if (written == broadcast_var) return true;
    return false;
}

// For dependencies with many outputs: the set of context names they write.
std::unordered_set<std::string_view> written_by(const Node& node) {
    std::unordered_set<std::string_view> names;
    names.reserve(node.output_mapping.size());
    for (const auto& [impl_var, written] : node.output_mapping) names.insert(written);
    return names;
}

void append_id(std::string& out, NodeId id) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
    out.append(digits, end);
}

void append_edge(std::string& out, const Node* dep, NodeId dep_id, const Node& node) {
    out += "    ";
    append_id(out, dep_id);
    bool labelled = false;
    if (dep && !dep->output_mapping.empty() && !node.input_mapping.empty()) {
        const bool large = dep->output_mapping.size() * node.input_mapping.size() > 256;
        const auto names = large ? written_by(*dep) : std::unordered_set<std::string_view>{};
        for (const auto& [broadcast_var, impl_var] : node.input_mapping) {
            const bool matches = large ? names.count(broadcast_var) > 0 : writes_variable(*dep, broadcast_var);
            if (!matches) continue;
            out += labelled ? "<br/>" : " -->|";
            labelled = true;
            out += broadcast_var;
            out += " \u2192 ";
            out += impl_var;
        }
    }
    out += labelled ? "| " : " --> ";
    append_id(out, node.id);
    out += '\n';
}

}  // namespace

std::string to_mermaid(const Dag& dag) {
    const IdIndex& index = dag.index;
    // One pass over the nodes writes the node lines into `out` and the edge
    // lines into `edges`, and notes the branch entries: a graph of millions
    // of nodes does not fit in any cache, so each extra pass would cost a
    // full trip through memory.
    std::string out;
    std::string edges;
    out.reserve(16 + 72 * dag.nodes.size());  // room for the edge lines too: no regrowth
    edges.reserve(32 * dag.nodes.size());
    std::vector<NodeId> entries;
    out += "graph TD\n";
    // With unique ids (any built Dag) an edge can only repeat within one
    // node's dependency list, which a short list answers by itself; otherwise
    // every drawn edge is remembered.
    std::unordered_set<std::pair<NodeId, NodeId>, EdgeHash> drawn;
    for (const Node& node : dag.nodes) {
        out += "    ";
        append_id(out, node.id);
        out += "[\"";
        if (node.label) {
            out += *node.label;
        } else {
            out += "Node ";
            append_id(out, node.id);
        }
        out += "\"]\n";
        const auto& deps = node.dependencies;
        const bool local = index.dense() && deps.size() <= 8;
        for (auto d = deps.begin(); d != deps.end(); ++d) {
            const bool repeated = local ? std::find(deps.begin(), d, *d) != d : !drawn.emplace(*d, node.id).second;
            if (repeated) continue;
            const std::size_t at = index.find(*d);
            append_edge(edges, at == IdIndex::npos ? nullptr : &dag.nodes[at], *d, node);
        }
        if (node.branch_entry) entries.push_back(node.id);
    }
    out += edges;
    for (NodeId id : entries) {
        out += "    style ";
        append_id(out, id);
        out += " fill:#e1f5ff\n";
    }
    return out;
}

}  // namespace quillrun
