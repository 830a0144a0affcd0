// What the diagram methods take, and what a notebook is given to show a
// PyDag or a Run.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>

#include "dag/order/dag.hpp"
#include "python_bindings/runtime/ref.hpp"

namespace quillrun::py {

// The direction= of a diagram method: "TD", "TB", "BT", "LR" or "RL" as
// given, "auto" (or omitted, with `fallback` "auto") as fits `dag`.
// TypeError for a non-str, ValueError for any other text. Throws PyError.
std::string_view direction_arg(PyObject* arg, const Dag& dag, std::string_view fallback);

// Mermaid's default limits, which a notebook's renderer keeps.
inline constexpr std::size_t mermaid_max_edges = 500;
inline constexpr std::size_t mermaid_max_text = 50000;

// The dict _repr_mimebundle_ returns for the diagram `text` (a str) with
// `edges` arrows: the diagram as text/vnd.mermaid (JupyterLab, VS Code) and
// as a Markdown mermaid block, and `plain` as text/plain. A diagram over
// Mermaid's default limits is left out, and text/plain says why. GIL held;
// throws PyError.
Ref display_bundle(PyObject* text, std::size_t edges, PyObject* plain);

}  // namespace quillrun::py
