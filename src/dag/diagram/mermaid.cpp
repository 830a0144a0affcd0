// Rendering a Dag as a Mermaid flowchart.
#include "dag/diagram/mermaid.hpp"

#include <algorithm>
#include <iterator>
#include <string>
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

// How label text is written: as given (the PyDag diagram), or so that it
// renders whatever it holds (the diagrams that always render).
enum class Labels : bool { as_given, rendering };

// Whether Mermaid gives `c` a meaning inside a quoted label or an edge label:
// quotes, entities (`#...;`, `&`), markup, the delimiters of shapes and edge
// labels, Markdown strings (backticks), directives (`%%{`), and control
// characters.
constexpr bool significant(unsigned char c) {
    switch (c) {
        case '"': case '#': case '&': case '<': case '>': case '|': case '(': case ')': case '[': case ']':
        case '{': case '}': case '`': case '%':
            return true;
        default:
            return c < 0x20 || c == 0x7f;
    }
}

// `text` with every significant character as a numbered entity (`#40;`,
// which Mermaid turns into the character itself) and each line break
// (\n, \r\n or \r) as <br/>. An empty text is written as a blank: Mermaid
// refuses an empty quoted label.
void append_rendering(std::string& out, std::string_view text) {
    if (text.empty()) {
        out += ' ';
        return;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += "<br/>";
        } else if (significant(c)) {
            out += '#';
            append_id(out, c);
            out += ';';
        } else {
            out += static_cast<char>(c);
        }
    }
}

void append_label(std::string& out, std::string_view text, Labels labels) {
    if (labels == Labels::as_given) out += text;
    else append_rendering(out, text);
}

// Calls each(i) for every entry i of `node`'s input mapping that reads a
// variable `dep` writes, in input order, until each returns false.
template <typename Each>
void for_each_carried(const Node& dep, const Node& node, Each&& each) {
    if (dep.output_mapping.empty() || node.input_mapping.empty()) return;
    const bool large = dep.output_mapping.size() * node.input_mapping.size() > 256;
    const auto names = large ? written_by(dep) : std::unordered_set<Var>{};
    for (std::size_t i = 0; i < node.input_mapping.size(); ++i) {
        const Var read = node.input_mapping.key(i);
        const bool matches = large ? names.count(read) > 0 : writes_variable(dep, read);
        if (matches && !each(i)) return;
    }
}

// The arrow between a variable and the parameter it is passed as.
constexpr std::string_view passed_as = " \u2192 ";
constexpr char32_t passed_as_character = U'\u2192';

void append_edge(std::string& out, const Node* dep, NodeId dep_id, const Node& node, Labels labels) {
    out += "    ";
    append_id(out, dep_id);
    bool labelled = false;
    const std::string_view opening = labels == Labels::as_given ? " -->|" : " -->|\"";
    const std::string_view closing = labels == Labels::as_given ? "| " : "\"| ";
    if (dep) {
        for_each_carried(*dep, node, [&](std::size_t i) {
            const auto [broadcast_var, impl_var] = node.input_mapping[i];
            out += labelled ? "<br/>" : opening;
            labelled = true;
            append_label(out, broadcast_var, labels);
            // A variable passed under its own name is named once.
            if (labels == Labels::rendering && broadcast_var == impl_var) return true;
            out += passed_as;
            append_label(out, impl_var, labels);
            return true;
        });
    }
    out += labelled ? closing : " --> ";
    append_id(out, node.id);
    out += '\n';
}

// Whether an arrow's label among the first nodes' names a parameter beside
// its variable, which puts the arrow character in the text. Stops at the
// first such arrow (in a pipeline wired by its data, at the first node that
// reads) or after a few hundred nodes: a text whose first arrows pass nothing
// under another name starts narrow, and is widened if it must be.
bool passes_under_other_name(const Dag& dag, Labels labels) {
    constexpr std::size_t looked_at = 256;
    for (std::size_t p = 0; p < std::min(dag.nodes.size(), looked_at); ++p) {
        const Node node = dag.nodes[p];
        if (node.input_mapping.empty()) continue;
        for (const NodeId d : node.dependencies) {
            const std::size_t at = dag.index.find(d);
            if (at == IdIndex::npos) continue;
            bool found = false;
            for_each_carried(dag.nodes[at], node, [&](std::size_t i) {
                const auto [broadcast_var, impl_var] = node.input_mapping[i];
                found = labels == Labels::as_given || broadcast_var != impl_var;
                return !found;
            });
            if (found) return true;
        }
    }
    return false;
}

}  // namespace

// Lines are gathered into chunks of about this many bytes, which stay in
// cache, and each chunk is handed to the sink whole.
constexpr std::size_t chunk_size = 32 * 1024;

namespace {

// `header`, the boxes and arrows, then `tail(chunk, line_done, entries)`,
// which writes the lines after them (`entries`: the ids of the branch
// entries). Returns the number of arrows drawn.
template <typename Tail>
std::size_t write_flowchart(const Dag& dag, TextSink& sink, Labels labels, std::string_view header, Tail&& tail) {
    const IdIndex& index = dag.index;
    sink.expect(16 + 48 * dag.nodes.size(), passes_under_other_name(dag, labels) ? passed_as_character : U'\x7f');
    std::string chunk;
    chunk.reserve(chunk_size + 256);
    auto line_done = [&] {
        if (chunk.size() < chunk_size) return;
        sink.append(chunk);
        chunk.clear();
    };
    std::vector<NodeId> entries;
    chunk += header;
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
    std::size_t edges = 0;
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
            ++edges;
            line_done();
        }
    }
    tail(chunk, line_done, entries);
    if (!chunk.empty()) sink.append(chunk);
    return edges;
}

void append_style(std::string& out, NodeId id, std::string_view style) {
    out += "    style ";
    append_id(out, id);
    out += ' ';
    out += style;
    out += '\n';
}

std::string flowchart_header(const DiagramOptions& options) {
    return "flowchart " + std::string(options.direction) + "\n";
}

// A class and how it is drawn. Each names its text colour where it has a
// fill: Mermaid's dark theme draws text light, which would not read on these
// light fills. The states without a fill keep the theme's own text colour on
// the page, so they recede in both themes.
struct ClassLook {
    std::string_view name;
    std::string_view style;
    std::string_view legend;  // after the count, in the legend
};

constexpr ClassLook branch_look{"branch", "fill:#e1f5ff,stroke:#0277bd,color:#1b1b1b", ""};

// By NodeOutcome, and in the order the legend lists them.
constexpr ClassLook outcome_looks[] = {
    {"not_reached", "fill:none,stroke:#8a8a8a,stroke-dasharray:6 4,font-style:italic", "not reached"},
    {"ran", "fill:#e3f1e5,stroke:#2e7d32,color:#1b1b1b", "ran"},
    {"failed", "fill:#fde0e0,stroke:#b71c1c,stroke-width:4px,color:#1b1b1b", "failed"},
    {"skipped", "fill:none,stroke:#c77700,stroke-width:2px,stroke-dasharray:6 4,font-style:italic",
     "skipped after a failure"},
    {"not_needed", "fill:none,stroke:#8a8a8a,stroke-dasharray:2 4,font-style:italic", "not needed for the results"},
    {"cached", "fill:#dceefb,stroke:#1565c0,stroke-width:2px,color:#1b1b1b", "from the cache"},
};
constexpr std::size_t outcome_kinds = std::size(outcome_looks);
constexpr NodeOutcome legend_order[] = {NodeOutcome::ran,        NodeOutcome::cached,     NodeOutcome::failed,
                                        NodeOutcome::skipped,    NodeOutcome::not_needed, NodeOutcome::not_reached};

void append_class_def(std::string& out, const ClassLook& look) {
    out += "    classDef ";
    out += look.name;
    out += ' ';
    out += look.style;
    out += '\n';
}

// `class` lines putting `ids` in the class `name`, a hundred ids a line.
template <typename LineDone>
void append_class_lines(std::string& out, const std::vector<NodeId>& ids, std::string_view name, LineDone& line_done) {
    constexpr std::size_t per_line = 100;
    for (std::size_t first = 0; first < ids.size(); first += per_line) {
        out += "    class ";
        const std::size_t last = std::min(ids.size(), first + per_line);
        for (std::size_t i = first; i < last; ++i) {
            if (i != first) out += ',';
            append_id(out, ids[i]);
        }
        out += ' ';
        out += name;
        out += '\n';
        line_done();
    }
}

}  // namespace

void write_mermaid(const Dag& dag, TextSink& sink) {
    write_flowchart(dag, sink, Labels::as_given, "graph TD\n",
                    [](std::string& chunk, auto& line_done, const auto& entries) {
                        for (NodeId id : entries) {
                            append_style(chunk, id, "fill:#e1f5ff");
                            line_done();
                        }
                    });
}

std::string_view fitting_direction(const Dag& dag) {
    std::size_t widest = 0;
    for (const auto& level : dag.levels) widest = std::max(widest, level.size());
    return widest > dag.levels.size() ? "LR" : "TD";
}

std::size_t write_diagram(const Dag& dag, const DiagramOptions& options, TextSink& sink) {
    return write_flowchart(dag, sink, Labels::rendering, flowchart_header(options),
                           [](std::string& chunk, auto& line_done, const std::vector<NodeId>& entries) {
                               if (entries.empty()) return;
                               append_class_def(chunk, branch_look);
                               append_class_lines(chunk, entries, branch_look.name, line_done);
                           });
}

std::size_t write_run_diagram(const Dag& dag, const std::vector<NodeOutcome>& outcomes, const DiagramOptions& options,
                              TextSink& sink) {
    const bool legend = options.legend && !dag.nodes.empty();
    // The legend's invisible arrow counts against Mermaid's limit too.
    return (legend ? 1 : 0) + write_flowchart(dag, sink, Labels::rendering, flowchart_header(options),
                           [&](std::string& chunk, auto& line_done, const auto&) {
        std::vector<NodeId> by_outcome[outcome_kinds];
        for (std::size_t i = 0; i < dag.nodes.size(); ++i) {
            const NodeOutcome outcome = i < outcomes.size() ? outcomes[i] : NodeOutcome::not_reached;
            by_outcome[static_cast<std::size_t>(outcome)].push_back(dag.nodes[i].id);
        }
        for (const NodeOutcome outcome : legend_order) {
            const auto k = static_cast<std::size_t>(outcome);
            if (by_outcome[k].empty()) continue;
            append_class_def(chunk, outcome_looks[k]);
            append_class_lines(chunk, by_outcome[k], outcome_looks[k].name, line_done);
        }
        if (!legend) return;
        chunk += "    subgraph legend[\"Legend\"]\n";
        // The legend goes before the first node, linked to it by an
        // invisible arrow, so that no arrow crosses it: a row above a
        // top-down diagram, a column left of a left-to-right one. Boxes of
        // one rank line up across the flow, hence the legend's own direction.
        const bool across = options.direction == "LR" || options.direction == "RL";
        chunk += across ? "        direction LR\n" : "        direction TB\n";
        for (const NodeOutcome outcome : legend_order) {
            const auto k = static_cast<std::size_t>(outcome);
            if (by_outcome[k].empty()) continue;
            chunk += "        legend_";
            chunk += outcome_looks[k].name;
            chunk += "[\"";
            append_id(chunk, by_outcome[k].size());
            chunk += ' ';
            chunk += outcome_looks[k].legend;
            chunk += "\"]:::";
            chunk += outcome_looks[k].name;
            chunk += '\n';
        }
        chunk += "    end\n    legend ~~~ ";
        append_id(chunk, dag.execution_order.empty() ? dag.nodes[0].id : dag.execution_order.front());
        chunk += '\n';
        line_done();
    });
}

std::string to_mermaid(const Dag& dag) {
    struct StringSink final : TextSink {
        void expect(std::size_t bytes, char32_t) override { text.reserve(bytes); }
        void append(std::string_view piece) override { text += piece; }
        std::string text;
    } sink;
    write_mermaid(dag, sink);
    return std::move(sink.text);
}

}  // namespace quillrun
