// Making the id and label objects of a DAG's NodeRuns.
#include "python_bindings/run/node_names.hpp"

#include "python_bindings/bridge/convert.hpp"

namespace quillrun::py {

// Every node's at once, in position order: a run going through the nodes in
// order then reads them from consecutive memory.
NodeNames::Entry& NodeNames::make(const Dag& dag, std::size_t position) {
    std::vector<Entry> made;
    made.reserve(dag.nodes.size());
    for (const Node& node : dag.nodes)
        made.push_back({Ref::checked(PyLong_FromUnsignedLongLong(node.id)),
                        node.label ? make_str(*node.label) : Ref::borrow(Py_None)});
    entries_ = std::move(made);
    return entries_[position];
}

}  // namespace quillrun::py
