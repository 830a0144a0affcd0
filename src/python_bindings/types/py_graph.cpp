// PyGraph: the Python face of the graph builder.
#include <array>
#include <new>
#include <span>
#include <string_view>

#include "dag/order/dag.hpp"
#include "python_bindings/bridge/args.hpp"
#include "python_bindings/bridge/callable_node.hpp"
#include "python_bindings/bridge/convert.hpp"
#include "python_bindings/bridge/function_node.hpp"
#include "python_bindings/bridge/method.hpp"
#include "python_bindings/types/objects.hpp"
#include "python_bindings/bridge/port_args.hpp"

namespace quillrun::py {

namespace {

// PyGraph wraps an optional Graph built in the order nodes are added. add() and add_function()
// append nodes that depend on the node added before them, and branch() moves another PyGraph's
// graph in as a numbered branch. join() makes the next node also depend on the last node of named
// branches, and build() moves the graph into a new PyDag. After build(), or after being passed to
// branch(), the optional is empty and every later method refuses with ValueError. A no-op add()
// hands the graph views of the argument strings instead of copied pairs.
constexpr Signature new_sig{"PyGraph.__new__()", {}, 0};
// bind_args fills graph_add's a[] in this order: a[0] function, a[1] label, a[2] inputs, a[3]
// outputs.
constexpr Signature add_sig{"PyGraph.add()", {"function", "label", "inputs", "outputs"}, 0};
constexpr Signature add_function_sig{"PyGraph.add_function()", {"function", "returns", "label", "inputs"}, 1, 2};
constexpr Signature branch_sig{"PyGraph.branch()", {"subgraph"}, 1};
constexpr Signature build_sig{"PyGraph.build()", {}, 0};

// Raised by branch() for a subgraph, and by build(), when join() has been called with no node
// added after it.
constexpr const char* pending_join_message = "join() must be followed by add(): the joined branches have no node to join";

// At most this many pairs of a port argument are read in place.
constexpr std::size_t inline_pairs = 8;

// The pairs of a port argument as views of its str objects' UTF-8 texts,
// without copies.
struct PortViews {
    // Fixed storage, so reading a small port argument allocates nothing; only the first size
    // entries hold pairs.
    std::array<NamePair, inline_pairs> pairs;
    std::size_t size = 0;
    std::span<NamePair> span() noexcept { return {pairs.data(), size}; }
};

// Sets text to a view of a str's UTF-8 bytes and returns true. It returns false for a non-str, or
// for a str with no UTF-8 form, and then leaves text unset.
bool text_of(PyObject* object, std::string_view& text) {
    if (!PyUnicode_Check(object)) return false;
    if (PyUnicode_IS_COMPACT_ASCII(object)) {  // its characters are its UTF-8 text
        text = {static_cast<const char*>(PyUnicode_DATA(object)),
                static_cast<std::size_t>(PyUnicode_GET_LENGTH(object))};
        return true;
    }
    // Other str objects, such as "é", go through PyUnicode_AsUTF8AndSize, whose buffer is kept
    // inside the str object, so the view lives as long as the object does.
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (!data) {
        PyErr_Clear();  // port_pairs converts it again and raises
        return false;
    }
    text = {data, static_cast<std::size_t>(size)};
    return true;
}

// Reads `object` into `views` when it is a dict or a list of 2-tuples of at
// most inline_pairs pairs of str whose texts convert, as port_pairs would
// take it; false for anything else, which port_pairs then converts or
// refuses. Runs no Python code: the views stay valid while the caller holds
// the argument and runs none either.
bool port_views(PyObject* object, PortViews& views) {
    if (PyDict_Check(object)) {
        // The size is checked before reading so that views.size never passes inline_pairs: a dict
        // of nine entries returns false at once.
        if (static_cast<std::size_t>(PyDict_GET_SIZE(object)) > inline_pairs) return false;
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(object, &pos, &key, &value)) {
            // On a false return views.size is only partly counted; callers discard the views and
            // convert through port_pairs instead.
            NamePair& pair = views.pairs[views.size++];
            if (!text_of(key, pair.first) || !text_of(value, pair.second)) return false;
        }
        return true;
    }
    if (PyList_Check(object)) {
        if (static_cast<std::size_t>(PyList_GET_SIZE(object)) > inline_pairs) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
            PyObject* item = PyList_GET_ITEM(object, i);
            // Each list item must be a tuple of exactly two. An item such as ("a",) or ["a", "b"]
            // sends the whole argument to port_pairs.
            if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) return false;
            NamePair& pair = views.pairs[views.size++];
            if (!text_of(PyTuple_GET_ITEM(item, 0), pair.first) || !text_of(PyTuple_GET_ITEM(item, 1), pair.second))
                return false;
        }
        return true;
    }
    // Tuples, other mappings and other iterables are left to port_pairs.
    return false;
}

PyGraphObject* as_graph(PyObject* self) { return reinterpret_cast<PyGraphObject*>(self); }

bool given(PyObject* arg) { return arg && arg != Py_None; }

PyObject* graph_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return run_method([&] {
        // The constructor takes no arguments: the binder only has to refuse them.
        Ref kwnames = kwargs ? Ref::checked(PyDict_Keys(kwargs)) : Ref();
        if (kwnames) kwnames = Ref::checked(PyList_AsTuple(kwnames.get()));
        const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        // Positional values are followed by keyword values in dict order, the same order in which
        // PyDict_Keys gave kwnames.
        std::vector<PyObject*> passed(&PyTuple_GET_ITEM(args, 0), &PyTuple_GET_ITEM(args, 0) + nargs);
        if (kwargs) {
            Py_ssize_t pos = 0;
            PyObject* key;
            PyObject* value;
            while (PyDict_Next(kwargs, &pos, &key, &value)) passed.push_back(value);
        }
        bind_args(new_sig, passed.data(), nargs, kwnames.get(), nullptr);
        Ref self = Ref::checked(type->tp_alloc(type, 0));
        PyGraphObject* graph = as_graph(self.get());
        // Raw memory from tp_alloc holds no C++ object, so the optional is constructed in place,
        // engaged with an empty Graph.
        new (&graph->graph) std::optional<Graph>(std::in_place);
        graph->borrow = 0;
        return self;
    });
}

// Visits the callable of every node of `graph` and of its nested branches.
int traverse_graph(const Graph& graph, visitproc visit, void* arg) {
    // An explicit stack instead of recursion keeps deep nesting of branches off the C stack.
    std::vector<const Graph*> pending{&graph};
    while (!pending.empty()) {
        const Graph* next = pending.back();
        pending.pop_back();
        for (const NodeFunctionPtr& function : next->nodes.held_functions())
            Py_VISIT(static_cast<PyObject*>(function->held_object()));
        for (const Graph& branch : next->branches) pending.push_back(&branch);
    }
    return 0;
}

int graph_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of a spec-made type hold a reference to their type, so the type is visited as
    // well.
    Py_VISIT(Py_TYPE(self));
    const auto& graph = as_graph(self)->graph;
    return graph ? traverse_graph(*graph, visit, arg) : 0;
}

int graph_clear(PyObject* self) {
    PyGraphObject* graph = as_graph(self);
    // A nonzero borrow means a method holds the graph, so the graph is not cleared under that
    // method.
    if (graph->borrow != 0 || !graph->graph) return 0;
    // The graph is moved into a local and the optional is reset first. While the local's
    // destructor drops the callables, which can run Python code, this object already reads as
    // empty.
    Graph cleared = std::move(*graph->graph);
    graph->graph.reset();
    return 0;
}

void graph_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // The object is untracked before the graph is destroyed so the collector cannot traverse it
    // half-destroyed. The optional's destructor is run by hand because tp_free only frees memory.
    PyObject_GC_UnTrack(self);
    as_graph(self)->graph.~optional();
    type->tp_free(self);
    // The type is released after tp_free because the instance held this reference to it.
    Py_DECREF(type);
}

PyObject* graph_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_method([&] {
        PyGraphObject* graph = as_graph(self);
        ExclusiveBorrow borrow(graph);
        PyObject* a[4];
        bind_args(add_sig, args, nargs, kwnames, a);
        std::optional<std::string> label;
        // The label is converted before the built check, so a bad label is reported even on a
        // built graph.
        if (given(a[1])) label = convert_arg("label", [&] { return to_utf8(a[1]); });
        if (!graph->graph) raise(PyExc_ValueError, "Graph has already been built or consumed");
        if (!given(a[0])) {
            // A no-op node's ports go to the table as views of the arguments' texts.
            PortViews in, out;
            // This path is taken only when every given port argument reads into views; if either
            // one does not, both are converted by port_pairs below. For example, add(inputs={"a":
            // "x"}) with no function passes one view pair and copies nothing.
            if ((!given(a[2]) || port_views(a[2], in)) && (!given(a[3]) || port_views(a[3], out))) {
                // The views point into the argument strings, which the caller holds for the whole
                // call, and no Python code runs before add() reads them.
                graph->graph->add(nullptr, label ? std::optional<std::string_view>(*label) : std::nullopt, in.span(),
                                  out.span(), Graph::all_inputs);
                return Ref::borrow(Py_None);
            }
        }
        StringPairs inputs = given(a[2]) ? port_pairs(a[2]) : StringPairs{};
        StringPairs outputs = given(a[3]) ? port_pairs(a[3]) : StringPairs{};
        NodeFunctionPtr function;
        // callable_node_for receives the converted ports along with the callable.
        if (given(a[0])) function = callable_node_for(a[0], inputs, outputs);
        // Every input an add() node names counts as needed by check().
        graph->graph->add(std::move(function), std::move(label), std::move(inputs), std::move(outputs),
                          Graph::all_inputs);
        return Ref::borrow(Py_None);
    });
}

// The label of a function node: the given one, or else the function's
// __name__ when it is a str.
std::optional<std::string> function_label(PyObject* function, PyObject* label) {
    // An explicit label takes precedence and is converted under the label argument's name.
    if (given(label)) return convert_arg("label", [&] { return to_utf8(label); });
    return function_name(function);
}

// add_function(function, returns=None, *, label=None, inputs=None): a node
// calling a plain function with the context variables its parameters name.
PyObject* graph_add_function(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_method([&] {
        PyGraphObject* graph = as_graph(self);
        ExclusiveBorrow borrow(graph);
        PyObject* a[4];
        bind_args(add_function_sig, args, nargs, kwnames, a);
        if (!PyCallable_Check(a[0])) convert_arg("function", [&] { raise_type_mismatch(a[0], "Callable"); });
        std::optional<std::string> label = function_label(a[0], a[2]);
        const StringPairs renames = given(a[3]) ? port_pairs(a[3]) : StringPairs{};
        if (!graph->graph) raise(PyExc_ValueError, "Graph has already been built or consumed");
        // a[1] stays null when returns is omitted and is passed on that way; renames let a
        // parameter read a context variable under another name.
        FunctionShape shape = read_function_shape(a[0], renames, a[1]);
        auto function = std::make_shared<const PythonFunctionNode>(a[0], shape);
        // shape.required, taken from the signature's defaults, is used here in place of the
        // all_inputs count that add() passes.
        graph->graph->add(std::move(function), std::move(label), std::move(shape.inputs), std::move(shape.outputs),
                          shape.required);
        return Ref::borrow(Py_None);
    });
}

PyObject* graph_branch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_method([&] {
        PyGraphObject* graph = as_graph(self);
        ExclusiveBorrow borrow(graph);
        PyObject* a[1];
        bind_args(branch_sig, args, nargs, kwnames, a);
        PyGraphObject* sub = convert_arg("subgraph", [&] {
            // Anything other than a PyGraph or a subtype of it is refused as a type mismatch on
            // subgraph.
            if (!PyObject_TypeCheck(a[0], graph_type)) raise_type_mismatch(a[0], "PyGraph");
            return as_graph(a[0]);
        });
        // The subgraph is borrowed too, because its graph is moved out below.
        ExclusiveBorrow sub_borrow(sub);
        if (!graph->graph) raise(PyExc_ValueError, "Graph has already been built or consumed");
        if (!sub->graph) raise(PyExc_ValueError, "Subgraph has already been built or consumed");
        // A subgraph whose join() has not been followed by add() is refused, just as build()
        // refuses it.
        if (!sub->graph->pending_join.empty()) raise(PyExc_ValueError, pending_join_message);
        // The id is read from next_branch_id before branch() runs; this is the value the caller
        // later passes to join().
        Ref id = Ref::checked(PyLong_FromUnsignedLongLong(graph->graph->next_branch_id));
        Graph taken = std::move(*sub->graph);
        // The subgraph object is left empty, so any later method call on it raises ValueError.
        sub->graph.reset();
        graph->graph->branch(std::move(taken));
        return id;
    });
}

PyObject* graph_build(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_method([&] {
        PyGraphObject* graph = as_graph(self);
        ExclusiveBorrow borrow(graph);
        bind_args(build_sig, args, nargs, kwnames, nullptr);
        if (!graph->graph) raise(PyExc_ValueError, "Graph has already been built");
        if (!graph->graph->pending_join.empty()) raise(PyExc_ValueError, pending_join_message);
        // The wrapper is created before the graph is taken, so a failure to create it leaves the
        // graph in place.
        Ref dag = wrap_dag(Dag{});
        Graph taken = std::move(*graph->graph);
        graph->graph.reset();
        reinterpret_cast<PyDagObject*>(dag.get())->dag = build_dag(std::move(taken));
        return dag;
    });
}

// join(*branch_ids): the next node added also depends on the last node of
// each named branch.
PyObject* graph_join(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_method([&] {
        PyGraphObject* graph = as_graph(self);
        ExclusiveBorrow borrow(graph);
        // Keywords are refused by hand because the ids arrive as *args with no Signature.
        if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
            PyErr_Format(PyExc_TypeError, "PyGraph.join() got an unexpected keyword argument '%S'",
                         PyTuple_GET_ITEM(kwnames, 0));
            throw PyError{};
        }
        if (nargs == 0) raise(PyExc_TypeError, "PyGraph.join() takes at least 1 branch id (0 given)");
        std::vector<std::uint64_t> ids;
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            // bool is a subclass of int but is refused, so join(True) fails instead of naming
            // branch 1.
            if (!PyLong_Check(args[i]) || PyBool_Check(args[i])) {
                Ref qualname = Ref::checked(PyType_GetQualName(Py_TYPE(args[i])));
                PyErr_Format(PyExc_TypeError, "PyGraph.join() takes branch ids (int), not '%U'", qualname.get());
                throw PyError{};
            }
            const unsigned long long id = PyLong_AsUnsignedLongLong(args[i]);
            // A negative id, or one beyond the range of unsigned long long, fails conversion and
            // is reported as naming no branch: join(-1) raises ValueError "no branch -1 in this
            // graph".
            if (PyErr_Occurred()) {
                PyErr_Clear();
                PyErr_Format(PyExc_ValueError, "no branch %R in this graph", args[i]);
                throw PyError{};
            }
            ids.push_back(id);
        }
        if (!graph->graph) raise(PyExc_ValueError, "Graph has already been built or consumed");
        std::vector<std::size_t> positions;
        // Every id is checked before join() is called, so one bad id leaves the pending join
        // unchanged.
        for (std::uint64_t id : ids) {
            const auto position = graph->graph->branch_position(id);
            if (!position) {
                PyErr_Format(PyExc_ValueError, "no branch %llu in this graph", static_cast<unsigned long long>(id));
                throw PyError{};
            }
            // A branch with no nodes gives the next node nothing to depend on, so it is refused.
            if (!graph->graph->branches[*position].last_node) {
                PyErr_Format(PyExc_ValueError, "branch %llu has no nodes to join", static_cast<unsigned long long>(id));
                throw PyError{};
            }
            positions.push_back(*position);
        }
        graph->graph->join(positions);
        return Ref::borrow(Py_None);
    });
}

// Method table; each docstring's first line gives the text signature that Python shows.
PyMethodDef graph_methods[] = {
    {"add", fastcall(graph_add), METH_FASTCALL | METH_KEYWORDS,
     "add($self, function=..., label=..., inputs=..., outputs=...)\n--\n\nAdd a node to the graph\n\nArgs:\n"
     "    function: Optional Python callable. If None, creates a no-op node.\n"
     "    label: Optional string label for the node\n"
     "    inputs: Optional list of (broadcast_var, impl_var) tuples or dict\n"
     "    outputs: Optional list of (impl_var, broadcast_var) tuples or dict\n\nReturns:\n"
     "    Self for method chaining"},
    {"add_function", fastcall(graph_add_function), METH_FASTCALL | METH_KEYWORDS,
     "add_function($self, function, returns=None, *, label=None, inputs=None)\n--\n\n"
     "Add a node that calls a plain function with context variables\n\n"
     "Each parameter the function can take by keyword reads the context variable of its\n"
     "name; one without a default is required, one with a default optional. The node\n"
     "depends on the node added before it, as add()'s nodes do.\n\nArgs:\n"
     "    function: the callable; its signature is read now (inspect.signature)\n"
     "    returns: None (no results), the context name of the return value, or a tuple\n"
     "        of context names for the items of a returned tuple\n"
     "    label: the node's label; by default the function's __name__\n"
     "    inputs: dict or list of (context name, parameter name) pairs: read a context\n"
     "        variable under another parameter name\n\nReturns:\n    None"},
    {"branch", fastcall(graph_branch), METH_FASTCALL | METH_KEYWORDS,
     "branch($self, subgraph)\n--\n\nCreate a branch in the graph\n\nArgs:\n"
     "    subgraph: PyGraph instance representing the branch\n\nReturns:\n    Branch ID (usize)"},
    {"join", fastcall(graph_join), METH_FASTCALL | METH_KEYWORDS,
     "join($self, /, *branch_ids)\n--\n\nJoin branches back into this graph\n\n"
     "The next node added depends, besides the node added before it, on the last node\n"
     "of each named branch of this graph.\n\nArgs:\n"
     "    branch_ids: ids that branch() returned on this graph\n\nReturns:\n    None"},
    {"build", fastcall(graph_build), METH_FASTCALL | METH_KEYWORDS,
     "build($self)\n--\n\nBuild the DAG from the graph\n\nReturns:\n    PyDag instance ready for execution"},
    {nullptr, nullptr, 0, nullptr},
};

// Heap type slots; traverse and clear go with Py_TPFLAGS_HAVE_GC in the spec.
PyType_Slot graph_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(graph_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(graph_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(graph_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(graph_clear)},
    {Py_tp_methods, graph_methods},
    {Py_tp_doc, const_cast<char*>("Python wrapper for Graph builder")},
    {0, nullptr},
};

}  // namespace

// basicsize covers the whole PyGraphObject, including the C++ optional placed in it.
PyType_Spec graph_type_spec{
    .name = "builtins.PyGraph",
    .basicsize = static_cast<int>(sizeof(PyGraphObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .slots = graph_slots,
};

}  // namespace quillrun::py
