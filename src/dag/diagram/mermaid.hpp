// The Mermaid flowchart text of a Dag.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dag/order/dag.hpp"

namespace quillrun {

// Receives a text in order, a line or a few lines at a time, as UTF-8.
class TextSink {
public:
    // About how many bytes will come, and a character the text is sure to
    // hold (the widest known, U+007F when nothing wider is known), so that a
    // sink keeping text by character width can start at that width; told
    // once, before the first piece.
    virtual void expect(std::size_t /*bytes*/, char32_t /*held*/) {}
    virtual void append(std::string_view piece) = 0;

protected:
    ~TextSink() = default;
};

// "graph TD", a box per node, an arrow per dependency labelled with the
// variables flowing along it, and a fill for branch entries. Throws only
// what the sink throws.
void write_mermaid(const Dag& dag, TextSink& out);

// The same text as one string. Never fails.
std::string to_mermaid(const Dag& dag);

// How a run left a node, for the run diagram.
enum class NodeOutcome : unsigned char {
    not_reached,  // the run ended before it (a failure with on_error="raise", an interrupt)
    ran,
    failed,
    skipped,     // on_error="skip": a node it depends on failed
    not_needed,  // outside what results= asked for
    cached,      // its results were taken from a cache instead of calling it
};

// How the diagrams that always render are drawn.
struct DiagramOptions {
    // The flowchart's direction: "TD", "TB", "BT", "LR" or "RL".
    std::string_view direction = "TD";
    // Run diagrams: a legend naming each state drawn, with its count of nodes.
    bool legend = true;
};

// "LR" for a Dag wider than it is deep (its largest level holds more nodes
// than it has levels), where a top-down layout would spread sideways; "TD"
// otherwise.
std::string_view fitting_direction(const Dag& dag);

// The boxes and arrows of write_mermaid(), written so that every label and
// variable name renders as given and nothing in them is read as markup:
// each character Mermaid gives a meaning to as a numbered entity, a line
// break as <br/>, an empty label as a blank, edge labels quoted. An arrow
// whose variable keeps its name in the dependent node is labelled with that
// name once. Branch entries are in class `branch`. Returns the number of
// arrows drawn; throws only what the sink throws.
std::size_t write_diagram(const Dag& dag, const DiagramOptions& options, TextSink& out);

// The run diagram: write_diagram()'s boxes and arrows with each node in the
// class of its outcome (classDef once per state drawn, then `class` lines
// listing the nodes, so the text grows by node ids, not by style lines):
// `ran`, `failed` (a thick red border), `cached`, and, without a fill so that
// they recede in light and dark themes alike, `skipped`, `not_needed` and
// `not_reached`. With options.legend, a subgraph `legend` names each state
// drawn and counts its nodes. `outcomes` holds one entry per node, in the
// order of dag.nodes (missing entries count as not reached). Returns the
// number of arrows drawn, the legend's invisible one included; throws only
// what the sink throws.
std::size_t write_run_diagram(const Dag& dag, const std::vector<NodeOutcome>& outcomes, const DiagramOptions& options,
                              TextSink& out);

}  // namespace quillrun
