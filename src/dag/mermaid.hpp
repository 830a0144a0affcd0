// The Mermaid flowchart text of a Dag.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "dag/dag.hpp"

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

}  // namespace quillrun
