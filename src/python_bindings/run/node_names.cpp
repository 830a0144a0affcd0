// Making the id and label objects of a node's NodeRuns.
#include "python_bindings/run/node_names.hpp"

#include "python_bindings/bridge/convert.hpp"

namespace quillrun::py {

NodeNames::Entry& NodeNames::make(const Dag& dag, std::size_t position) {
    if (entries_.size() != dag.nodes.size()) entries_.resize(dag.nodes.size());
    const Node& node = dag.nodes[position];
    Entry made{Ref::checked(PyLong_FromUnsignedLongLong(node.id)),
               node.label ? make_str(*node.label) : Ref::borrow(Py_None)};
    return entries_[position] = std::move(made);
}

}  // namespace quillrun::py
