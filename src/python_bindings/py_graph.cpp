// PyGraph: the Python face of the graph builder.
#include <new>

#include "dag/dag.hpp"
#include "python_bindings/args.hpp"
#include "python_bindings/callable_node.hpp"
#include "python_bindings/method.hpp"
#include "python_bindings/objects.hpp"
#include "python_bindings/port_args.hpp"

namespace quillrun::py {

namespace {

constexpr Signature new_sig{"PyGraph.__new__()", {}, 0};
constexpr Signature add_sig{"PyGraph.add()", {"function", "label", "inputs", "outputs"}, 0};
constexpr Signature branch_sig{"PyGraph.branch()", {"subgraph"}, 1};
constexpr Signature build_sig{"PyGraph.build()", {}, 0};

PyGraphObject* as_graph(PyObject* self) { return reinterpret_cast<PyGraphObject*>(self); }

// Treats an omitted argument (null slot) and an explicit None alike.
bool given(PyObject* arg) { return arg && arg != Py_None; }

// Binding against a signature with no names rejects every argument. The graph starts as an engaged
// optional holding an empty Graph; build() and branch() later empty it to mark it consumed.
PyObject* graph_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return run_method([&] {
        bind_args(new_sig, args, kwargs, nullptr);
        Ref self = Ref::checked(type->tp_alloc(type, 0));
        PyGraphObject* graph = as_graph(self.get());
        new (&graph->graph) std::optional<Graph>(std::in_place);
        graph->borrow = 0;
        return self;
    });
}

void graph_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    as_graph(self)->graph.~optional();
    type->tp_free(self);
    Py_DECREF(type);
}

// The label is converted before the consumed check, so a bad label type is reported even on a
// built graph. An omitted or None function leaves the pointer empty, which the docstring calls a
// no-op node. The function returns None.
PyObject* graph_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_method([&] {
        PyGraphObject* graph = as_graph(self);
        ExclusiveBorrow borrow(graph);
        PyObject* a[4];
        bind_args(add_sig, args, nargs, kwnames, a);
        std::optional<std::string> label;
        if (given(a[1])) label = convert_arg("label", [&] { return to_utf8(a[1]); });
        if (!graph->graph) raise(PyExc_ValueError, "Graph has already been built or consumed");
        StringPairs inputs = given(a[2]) ? port_pairs(a[2]) : StringPairs{};
        StringPairs outputs = given(a[3]) ? port_pairs(a[3]) : StringPairs{};
        NodeFunctionPtr function;
        if (given(a[0])) function = std::make_shared<const PythonCallableNode>(a[0]);
        graph->graph->add(std::move(function), std::move(label), std::move(inputs), std::move(outputs));
        return Ref::borrow(Py_None);
    });
}

// The subgraph must be a PyGraph or a subclass. Both objects are borrowed exclusively for the
// call, and both must still hold a graph.
PyObject* graph_branch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_method([&] {
        PyGraphObject* graph = as_graph(self);
        ExclusiveBorrow borrow(graph);
        PyObject* a[1];
        bind_args(branch_sig, args, nargs, kwnames, a);
        PyGraphObject* sub = convert_arg("subgraph", [&] {
            if (!PyObject_TypeCheck(a[0], graph_type)) raise_type_mismatch(a[0], "PyGraph");
            return as_graph(a[0]);
        });
        ExclusiveBorrow sub_borrow(sub);
        if (!graph->graph) raise(PyExc_ValueError, "Graph has already been built or consumed");
        if (!sub->graph) raise(PyExc_ValueError, "Subgraph has already been built or consumed");
        // The returned id is the value of next_branch_id read before branch() runs. Making the int
        // first means a failure here leaves both graphs untouched.
        Ref id = Ref::checked(PyLong_FromUnsignedLongLong(graph->graph->next_branch_id));
        // The subgraph is moved out and reset, so any later use of it raises "Subgraph has already
        // been built or consumed".
        Graph taken = std::move(*sub->graph);
        sub->graph.reset();
        graph->graph->branch(std::move(taken));
        return id;
    });
}

// The PyDag is allocated before the graph is taken, so a failed allocation leaves the graph
// intact. The graph is then moved out and reset, and a second build() raises ValueError.
PyObject* graph_build(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_method([&] {
        PyGraphObject* graph = as_graph(self);
        ExclusiveBorrow borrow(graph);
        bind_args(build_sig, args, nargs, kwnames, nullptr);
        if (!graph->graph) raise(PyExc_ValueError, "Graph has already been built");
        Ref dag = wrap_dag(Dag{});
        Graph taken = std::move(*graph->graph);
        graph->graph.reset();
        reinterpret_cast<PyDagObject*>(dag.get())->dag = build_dag(std::move(taken));
        return dag;
    });
}

PyMethodDef graph_methods[] = {
    {"add", fastcall(graph_add), METH_FASTCALL | METH_KEYWORDS,
     "add($self, function=..., label=..., inputs=..., outputs=...)\n--\n\nAdd a node to the graph\n\nArgs:\n"
     "    function: Optional Python callable. If None, creates a no-op node.\n"
     "    label: Optional string label for the node\n"
     "    inputs: Optional list of (broadcast_var, impl_var) tuples or dict\n"
     "    outputs: Optional list of (impl_var, broadcast_var) tuples or dict\n\nReturns:\n"
     "    Self for method chaining"},
    {"branch", fastcall(graph_branch), METH_FASTCALL | METH_KEYWORDS,
     "branch($self, subgraph)\n--\n\nCreate a branch in the graph\n\nArgs:\n"
     "    subgraph: PyGraph instance representing the branch\n\nReturns:\n    Branch ID (usize)"},
    {"build", fastcall(graph_build), METH_FASTCALL | METH_KEYWORDS,
     "build($self)\n--\n\nBuild the DAG from the graph\n\nReturns:\n    PyDag instance ready for execution"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot graph_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(graph_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(graph_dealloc)},
    {Py_tp_methods, graph_methods},
    {Py_tp_doc, const_cast<char*>("Python wrapper for Graph builder")},
    {0, nullptr},
};

}  // namespace

// Only Py_TPFLAGS_DEFAULT is given, so PyGraph cannot be subclassed; the subgraph check in
// branch() still accepts subclasses.
PyType_Spec graph_type_spec{
    .name = "builtins.PyGraph",
    .basicsize = static_cast<int>(sizeof(PyGraphObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = graph_slots,
};

}  // namespace quillrun::py
