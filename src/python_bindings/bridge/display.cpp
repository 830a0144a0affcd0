// The diagram methods' arguments and the rich display bundle.
#include "python_bindings/bridge/display.hpp"

#include <string>

#include "dag/diagram/mermaid.hpp"
#include "python_bindings/bridge/args.hpp"

namespace quillrun::py {

// Each accepted direction is returned as a view of the string literal it matched, not of `given`,
// so the result outlives this call; a null `arg` (direction omitted) takes `fallback` through the
// same checks.
std::string_view direction_arg(PyObject* arg, const Dag& dag, std::string_view fallback) {
    const std::string given =
        arg ? convert_arg("direction", [&] { return to_utf8(arg); }) : std::string(fallback);
    for (const std::string_view direction : {"TD", "TB", "BT", "LR", "RL"})
        if (given == direction) return direction;
    if (given == "auto") return fitting_direction(dag);
    PyErr_Format(PyExc_ValueError, "direction must be 'TD', 'TB', 'BT', 'LR', 'RL' or 'auto', not %R", arg);
    throw PyError{};
}

Ref display_bundle(PyObject* text, std::size_t edges, PyObject* plain) {
    Ref bundle = Ref::checked(PyDict_New());
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    // Either limit alone is enough: 501 arrows, or 50001 code points of text (the str's length,
    // not its bytes), gives a bundle with only the explanatory text/plain entry.
    if (edges > mermaid_max_edges || static_cast<std::size_t>(length) > mermaid_max_text) {
        Ref note = Ref::checked(PyUnicode_FromFormat(
            "%U\n(the diagram, %zu arrows and %zd characters, is over Mermaid's default limits of %zu arrows and "
            "%zu characters that a notebook keeps: render its text on a page that raises maxEdges and "
            "maxTextSize)",
            plain, edges, length, mermaid_max_edges, mermaid_max_text));
        check(PyDict_SetItemString(bundle.get(), "text/plain", note.get()));
        return bundle;
    }
    // The closing fence follows `text` directly, so it stands on its own line only when `text`
    // ends in a newline.
    Ref markdown = Ref::checked(PyUnicode_FromFormat("```mermaid\n%U```\n", text));
    check(PyDict_SetItemString(bundle.get(), "text/plain", plain));
    check(PyDict_SetItemString(bundle.get(), "text/vnd.mermaid", text));
    check(PyDict_SetItemString(bundle.get(), "text/markdown", markdown.get()));
    return bundle;
}

}  // namespace quillrun::py
