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
    // About how many bytes will come; told once, before the first piece.
    virtual void expect(std::size_t) {}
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
enum class NodeOutcome : unsigned char { not_run, ran, failed, skipped };

// The diagram of a run, in quillrun's own format: the same boxes and arrows
// (an arrow naming a variable read under its own name once, not `x → x`),
// with every label written so that it renders (`"` and the other characters
// Mermaid reads in a label as entities, an empty label as a blank), and one
// style per node that stands out: failed nodes red with a thick border,
// skipped nodes (a failure they depend on kept them from starting) amber with
// a dashed border, nodes that never ran grey, branch entries that ran light blue; each with a text
// colour of its own, so that it reads in light and dark themes alike.
// `outcomes` holds one entry per node, in the order of dag.nodes. Throws only
// what the sink throws.
void write_run_mermaid(const Dag& dag, const std::vector<NodeOutcome>& outcomes, TextSink& out);

}  // namespace quillrun
