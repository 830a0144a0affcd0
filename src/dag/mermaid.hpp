// The Mermaid flowchart text of a Dag.
#pragma once

#include <string>

#include "dag/dag.hpp"

namespace quillrun {

// "graph TD", a box per node, an arrow per dependency labelled with the
// variables flowing along it, and a fill for branch entries. Never fails.
std::string to_mermaid(const Dag& dag);

}  // namespace quillrun
