// The id and label objects that the NodeRuns of a DAG's nodes show.
#pragma once

#include <Python.h>

#include <cstddef>
#include <vector>

#include "dag/order/dag.hpp"
#include "python_bindings/runtime/ref.hpp"

namespace quillrun::py {

// A DAG keeps one str per distinct label, made the first time a NodeRun
// shows it and kept by the PyDag for every later run; equal labels share
// it. An id is made with its NodeRun: an int costs no more to make than to
// look up, and keeping one per node would cost the DAG more than its node
// records. GIL held.
class NodeNames {
public:
    // The id (an int) of the node at `position` of `dag`, new. Throws PyError.
    Ref id(const Dag& dag, std::size_t position) const;
    // The label (a str, or None) of the node at `position` of `dag`:
    // borrowed from this cache. Throws PyError.
    PyObject* label(const Dag& dag, std::size_t position);

    void clear() noexcept { labels_.clear(); }

private:
    std::vector<Ref> labels_;  // by label number, empty until made
};

}  // namespace quillrun::py
