// Rendering a Dag as a Mermaid flowchart.
#include "dag/diagram/mermaid.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dag/order/id_index.hpp"

namespace quillrun {

namespace {

struct EdgeHash {
    std::size_t operator()(const std::pair<NodeId, NodeId>& e) const noexcept {
        return std::hash<NodeId>{}(e.first * 0x9E3779B97F4A7C15ULL ^ e.second);
    }
};

// Context names are interned once per node table: the same variable is the
// same number.
bool writes_variable(const Node& node, Var broadcast_var) {
    for (std::size_t j = 0; j < node.output_mapping.size(); ++j)
        if (node.output_mapping.value(j) == broadcast_var) return true;
    return false;
}

// For dependencies with many outputs: the set of context names they write.
std::unordered_set<Var> written_by(const Node& node) {
    std::unordered_set<Var> names;
    names.reserve(node.output_mapping.size());
    for (std::size_t j = 0; j < node.output_mapping.size(); ++j) names.insert(node.output_mapping.value(j));
    return names;
}

constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

void append_id(std::string& out, NodeId id) {
    char digits[20];
    char* const end = digits + sizeof digits;
    char* first = end;
    while (id >= 100) {
        const auto pair = static_cast<std::size_t>(id % 100) * 2;
        id /= 100;
        *--first = digit_pairs[pair + 1];
        *--first = digit_pairs[pair];
    }
    if (id >= 10) {
        *--first = digit_pairs[id * 2 + 1];
        *--first = digit_pairs[id * 2];
    } else {
        *--first = static_cast<char>('0' + id);
    }
    out.append(first, end);
}

// How label text is written: as given (the PyDag diagram), or with every
// character Mermaid would read as markup written as an entity (the run
// diagram), an empty label as a blank.
enum class Labels : bool { as_given, escaped };

void append_escaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '"': out += "#quot;"; break;
            case '#': out += "#35;"; break;
            case '&': out += "#amp;"; break;
            case '<': out += "#lt;"; break;
            case '>': out += "#gt;"; break;
            case '|': out += "#124;"; break;
            case '\n': out += "#10;"; break;
            default: out += c;
        }
    }
}

void append_label(std::string& out, std::string_view text, Labels labels) {
    if (labels == Labels::as_given) {
        out += text;
    } else if (text.empty()) {
        out += ' ';
    } else {
        append_escaped(out, text);
    }
}

void append_edge(std::string& out, const Node* dep, NodeId dep_id, const Node& node, Labels labels) {
    out += "    ";
    append_id(out, dep_id);
    bool labelled = false;
    if (dep && !dep->output_mapping.empty() && !node.input_mapping.empty()) {
        const bool large = dep->output_mapping.size() * node.input_mapping.size() > 256;
        const auto names = large ? written_by(*dep) : std::unordered_set<Var>{};
        for (std::size_t i = 0; i < node.input_mapping.size(); ++i) {
            const Var read = node.input_mapping.key(i);
            const bool matches = large ? names.count(read) > 0 : writes_variable(*dep, read);
            if (!matches) continue;
            const auto [broadcast_var, impl_var] = node.input_mapping[i];
            out += labelled ? "<br/>" : " -->|";
            labelled = true;
            append_label(out, broadcast_var, labels);
            // The run diagram names a variable read under its own name once.
            if (labels == Labels::escaped && impl_var == broadcast_var) continue;
            out += " \u2192 ";
            append_label(out, impl_var, labels);
        }
    }
    out += labelled ? "| " : " --> ";
    append_id(out, node.id);
    out += '\n';
}

}  // namespace

// Lines are gathered into chunks of about this many bytes, which stay in
// cache, and each chunk is handed to the sink whole.
constexpr std::size_t chunk_size = 32 * 1024;

namespace {

// The boxes and arrows, then `style_lines(chunk, line_done, entries)`, which
// writes the style lines.
template <typename StyleLines>
void write_flowchart(const Dag& dag, TextSink& sink, Labels labels, StyleLines&& style_lines) {
    const IdIndex& index = dag.index;
    sink.expect(16 + 48 * dag.nodes.size());
    std::string chunk;
    chunk.reserve(chunk_size + 256);
    auto line_done = [&] {
        if (chunk.size() < chunk_size) return;
        sink.append(chunk);
        chunk.clear();
    };
    std::vector<NodeId> entries;
    chunk += "graph TD\n";
    for (const Node& node : dag.nodes) {
        if (node.branch_entry) entries.push_back(node.id);
        chunk += "    ";
        append_id(chunk, node.id);
        chunk += "[\"";
        if (node.label) {
            append_label(chunk, *node.label, labels);
        } else {
            chunk += "Node ";
            append_id(chunk, node.id);
        }
        chunk += "\"]\n";
        line_done();
    }
    // With unique ids (any built Dag) an edge can only repeat within one
    // node's dependency list, which a short list answers by itself; otherwise
    // every drawn edge is remembered.
    std::unordered_set<std::pair<NodeId, NodeId>, EdgeHash> drawn;
    for (const Node& node : dag.nodes) {
        const auto& deps = node.dependencies;
        const bool local = index.dense() && deps.size() <= 8;
        for (auto d = deps.begin(); d != deps.end(); ++d) {
            const bool repeated = local ? std::find(deps.begin(), d, *d) != d : !drawn.emplace(*d, node.id).second;
            if (repeated) continue;
            const std::size_t at = index.find(*d);
            if (at == IdIndex::npos) {
                append_edge(chunk, nullptr, *d, node, labels);
            } else {
                const Node dep = dag.nodes[at];
                append_edge(chunk, &dep, *d, node, labels);
            }
            line_done();
        }
    }
    style_lines(chunk, line_done, entries);
    if (!chunk.empty()) sink.append(chunk);
}

void append_style(std::string& out, NodeId id, std::string_view style) {
    out += "    style ";
    append_id(out, id);
    out += ' ';
    out += style;
    out += '\n';
}

}  // namespace

void write_mermaid(const Dag& dag, TextSink& sink) {
    write_flowchart(dag, sink, Labels::as_given, [](std::string& chunk, auto& line_done, const auto& entries) {
        for (NodeId id : entries) {
            append_style(chunk, id, "fill:#e1f5ff");
            line_done();
        }
    });
}

// Each style names its text colour: Mermaid's dark theme draws text light,
// which would not read on these light fills.
constexpr std::string_view failed_style = "fill:#f8d7da,stroke:#b71c1c,stroke-width:4px,color:#212121";
constexpr std::string_view skipped_style = "fill:#fff3cd,stroke:#b26a00,stroke-dasharray:5 3,color:#212121";
constexpr std::string_view not_run_style = "fill:#eeeeee,stroke:#9e9e9e,color:#212121";
constexpr std::string_view entry_style = "fill:#e1f5ff,stroke:#0277bd,color:#212121";

void write_run_mermaid(const Dag& dag, const std::vector<NodeOutcome>& outcomes, TextSink& sink) {
    write_flowchart(dag, sink, Labels::escaped, [&](std::string& chunk, auto& line_done, const auto&) {
        for (std::size_t i = 0; i < dag.nodes.size(); ++i) {
            const Node& node = dag.nodes[i];
            const NodeOutcome outcome = i < outcomes.size() ? outcomes[i] : NodeOutcome::not_run;
            if (outcome == NodeOutcome::failed) {
                append_style(chunk, node.id, failed_style);
            } else if (outcome == NodeOutcome::skipped) {
                append_style(chunk, node.id, skipped_style);
            } else if (outcome == NodeOutcome::not_run) {
                append_style(chunk, node.id, not_run_style);
            } else if (node.branch_entry) {
                append_style(chunk, node.id, entry_style);
            } else {
                continue;
            }
            line_done();
        }
    });
}

std::string to_mermaid(const Dag& dag) {
    struct StringSink final : TextSink {
        void expect(std::size_t bytes) override { text.reserve(bytes); }
        void append(std::string_view piece) override { text += piece; }
        std::string text;
    } sink;
    write_mermaid(dag, sink);
    return std::move(sink.text);
}

}  // namespace quillrun
