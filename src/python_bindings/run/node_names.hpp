// The id and label objects that the NodeRuns of a DAG's nodes show.
#pragma once

#include <Python.h>

#include <cstddef>
#include <vector>

#include "dag/order/dag.hpp"
#include "python_bindings/runtime/ref.hpp"

namespace quillrun::py {

// Made the first time a NodeRun of the DAG is, and kept by the PyDag for
// every later run, so that a NodeRun of a finished node is built from
// references alone. GIL held.
class NodeNames {
public:
    // The id (an int) and the label (a str, or None) of the node at
    // `position` of `dag`: borrowed from this cache. Throws PyError.
    PyObject* id(const Dag& dag, std::size_t position) { return entry(dag, position).id.get(); }
    PyObject* label(const Dag& dag, std::size_t position) { return entry(dag, position).label.get(); }

    void clear() noexcept { entries_.clear(); }

private:
    struct Entry {
        Ref id;
        Ref label;
    };

    Entry& entry(const Dag& dag, std::size_t position) {
        if (position < entries_.size()) return entries_[position];
        return make(dag, position);
    }
    Entry& make(const Dag& dag, std::size_t position);

    std::vector<Entry> entries_;  // by position
};

}  // namespace quillrun::py
