// Making the id and label objects of a DAG's NodeRuns.
#include "python_bindings/run/node_names.hpp"

#include "python_bindings/bridge/convert.hpp"

namespace quillrun::py {

// A fresh int is made from the node's id on every call; nothing is kept.
Ref NodeNames::id(const Dag& dag, std::size_t position) const {
    return Ref::checked(PyLong_FromUnsignedLongLong(dag.nodes.id(position)));
}

PyObject* NodeNames::label(const Dag& dag, std::size_t position) {
    const std::optional<Var> number = dag.nodes.label_number(position);
    if (!number) return Py_None;
    // The cache is resized whenever its size differs from the DAG's label count.
    if (labels_.size() != dag.nodes.label_count()) labels_.resize(dag.nodes.label_count());
    Ref& label = labels_[*number];
    // Each label's str is made once; later calls return that same borrowed object.
    if (!label) label = make_str(dag.nodes.label_text(*number));
    return label.get();
}

}  // namespace quillrun::py
