// PyDataGraph: the Python face of the builder wired by data.
#include <new>

#include "dag/order/data_graph.hpp"
#include "python_bindings/bridge/args.hpp"
#include "python_bindings/bridge/callable_node.hpp"
#include "python_bindings/bridge/convert.hpp"
#include "python_bindings/bridge/function_node.hpp"
#include "python_bindings/bridge/method.hpp"
#include "python_bindings/bridge/port_args.hpp"
#include "python_bindings/types/objects.hpp"
#include "python_bindings/types/wiring_check.hpp"

namespace quillrun::py {

namespace {

// Python type PyDataGraph wraps an optional DataGraph whose nodes are wired by the variables they
// read and write, not by the order they were added. Each method converts and checks its arguments
// into a PreparedNode before the graph is touched, so a refused call leaves the graph as it was.
// add() takes a callable with explicit ports; add_function() and add_functions() read a plain
// function's signature; build() moves the DataGraph into a new PyDag. After build() the optional
// is empty, and each of these four methods raises ValueError through holding().
constexpr Signature new_sig{"PyDataGraph.__new__()", {}, 0};
// bind_args fills data_graph_add's a[] array in this order: a[0] function through a[4] after.
constexpr Signature add_sig{"PyDataGraph.add()", {"function", "label", "inputs", "outputs", "after"}, 0, 4};
constexpr Signature add_function_sig{
    "PyDataGraph.add_function()", {"function", "returns", "label", "inputs", "after"}, 1, 2};
constexpr Signature build_sig{"PyDataGraph.build()", {}, 0};

// Text of the ValueError that holding raises once build() has moved the graph out.
constexpr const char* built_message = "PyDataGraph has already been built";

PyDataGraphObject* as_graph(PyObject* self) { return reinterpret_cast<PyDataGraphObject*>(self); }

// An omitted argument (null) and an explicit None both count as not given.
bool given(PyObject* arg) { return arg && arg != Py_None; }

// One node ready to be added: everything converted and checked.
struct PreparedNode {
    NodeFunctionPtr function;
    std::optional<std::string> label;
    StringPairs inputs;
    StringPairs outputs;
    // Passed on to DataGraph::add: add() nodes set Graph::all_inputs, while function nodes take
    // the count from their signature.
    std::size_t required = 0;
    // Labels of nodes this one runs after; they are matched against node labels only when build()
    // wires the graph.
    std::vector<std::string> after;
};

// Takes the node by value so that every field is moved into DataGraph::add.
void append(DataGraph& graph, PreparedNode node) {
    graph.add(std::move(node.function), std::move(node.label), std::move(node.inputs), std::move(node.outputs),
              node.required, std::move(node.after));
}

// after=: None, one label, or an iterable of labels.
std::vector<std::string> after_arg(PyObject* arg) {
    std::vector<std::string> labels;
    // An omitted after= or after=None gives an empty list, adding no order beyond what the data
    // implies.
    if (!given(arg)) return labels;
    return convert_arg("after", [&] {
        // A str is one label, not an iterable: after="load" gives ["load"], where iterating it
        // would give one label per character.
        if (PyUnicode_Check(arg)) {
            labels.push_back(to_utf8(arg));
            return labels;
        }
        Ref iterator = Ref::steal(PyObject_GetIter(arg));
        // An object with no iterator, such as after=3, has its error cleared and replaced by a
        // TypeError naming the accepted forms.
        if (!iterator) {
            PyErr_Clear();
            raise_type_mismatch(arg, "str | Iterable[str]");
        }
        while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) labels.push_back(to_utf8(item.get()));
        // PyIter_Next returns null both at the end and on error, and only a pending exception
        // tells the two apart. So an iterator that fails midway raises instead of yielding a
        // shortened list.
        if (PyErr_Occurred()) throw PyError{};
        return labels;
    });
}

void require_callable(PyObject* function, const char* name) {
    // The mismatch is raised inside convert_arg with the parameter's name, like the other argument
    // conversions.
    if (!PyCallable_Check(function)) convert_arg(name, [&] { raise_type_mismatch(function, "Callable"); });
}

// A function node. `returns` null (omitted): the function's __name__ names
// the variable it writes, and must be an identifier.
PreparedNode prepare_function(const char* where, PyObject* function, PyObject* returns, PyObject* label,
                              PyObject* renames, PyObject* after) {
    PreparedNode node;
    const std::optional<std::string> name = function_name(function);
    // The label defaults to whatever function_name reports, which is an empty optional when it
    // finds no name.
    node.label = given(label) ? convert_arg("label", [&] { return to_utf8(label); }) : name;
    const StringPairs pairs = given(renames) ? port_pairs(renames) : StringPairs{};
    // Label, renames and after are all converted before the function's signature is read, so a bad
    // argument fails before any inspection.
    node.after = after_arg(after);
    Ref named;
    if (!returns) {
        named = Ref::steal(PyObject_GetAttrString(function, "__name__"));
        // Only a missing attribute becomes the ValueError asking for returns=; any other exception
        // raised while reading __name__ propagates unchanged.
        if (!named) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "%s: %R has no __name__ to name the variable it writes: pass returns= to "
                         "add_function()", where, function);
            throw PyError{};
        }
        // A lambda's __name__ is "<lambda>", which is not an identifier, so add_functions(lambda:
        // 1) is refused here with a hint to use returns=.
        if (!PyUnicode_Check(named.get()) || !PyUnicode_IsIdentifier(named.get())) {
            PyErr_Format(PyExc_ValueError, "%s: the name %R of %R cannot name the variable it writes: pass returns= "
                         "to add_function()", where, named.get(), function);
            throw PyError{};
        }
        // named keeps the __name__ object alive for as long as returns borrows it through
        // read_function_shape.
        returns = named.get();
    }
    FunctionShape shape = read_function_shape(function, pairs, returns, where);
    // The node is built from shape before its inputs and outputs are moved out below, because
    // moving them first would hand it emptied port lists.
    node.function = std::make_shared<const PythonFunctionNode>(function, shape);
    node.inputs = std::move(shape.inputs);
    node.outputs = std::move(shape.outputs);
    node.required = shape.required;
    return node;
}

PyObject* data_graph_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return run_method([&] {
        // With no arguments, binding is skipped. Otherwise the positional values, then the keyword
        // values in the same dict order that PyDict_Keys gave kwnames, go to bind_args, which
        // refuses them because new_sig takes none.
        if (PyTuple_GET_SIZE(args) > 0 || (kwargs && PyDict_GET_SIZE(kwargs) > 0)) {
            Ref kwnames = kwargs ? Ref::checked(PyDict_Keys(kwargs)) : Ref();
            if (kwnames) kwnames = Ref::checked(PyList_AsTuple(kwnames.get()));
            const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
            std::vector<PyObject*> passed(&PyTuple_GET_ITEM(args, 0), &PyTuple_GET_ITEM(args, 0) + nargs);
            Py_ssize_t pos = 0;
            PyObject* key;
            PyObject* value;
            while (kwargs && PyDict_Next(kwargs, &pos, &key, &value)) passed.push_back(value);
            bind_args(new_sig, passed.data(), nargs, kwnames.get(), nullptr);
        }
        Ref self = Ref::checked(type->tp_alloc(type, 0));
        PyDataGraphObject* graph = as_graph(self.get());
        // tp_alloc returns raw memory with no C++ object in it, so the optional is constructed in
        // place, engaged with an empty DataGraph.
        new (&graph->graph) std::optional<DataGraph>(std::in_place);
        graph->borrow = 0;
        return self;
    });
}

int data_graph_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of a type made from a PyType_Spec hold a reference to their type, so the type is
    // visited too.
    Py_VISIT(Py_TYPE(self));
    const auto& graph = as_graph(self)->graph;
    // After build() the optional is empty and only the type is visited.
    if (graph)
        for (const NodeFunctionPtr& function : graph->nodes.held_functions())
            Py_VISIT(static_cast<PyObject*>(function->held_object()));
    return 0;
}

int data_graph_clear(PyObject* self) {
    PyDataGraphObject* graph = as_graph(self);
    // A nonzero borrow means a method is working on the graph, so clearing is skipped rather than
    // destroying the graph under that method.
    if (graph->borrow != 0 || !graph->graph) return 0;
    // The graph is moved into a local and the optional is reset first. While the local's
    // destructor drops the held callables, which can run Python code, this object already reads as
    // empty.
    DataGraph cleared = std::move(*graph->graph);
    graph->graph.reset();
    return 0;
}

void data_graph_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // The object is untracked first so the collector never traverses it while its graph is being
    // destroyed.
    PyObject_GC_UnTrack(self);
    // tp_free only releases memory, so the optional's destructor is called by hand.
    as_graph(self)->graph.~optional();
    type->tp_free(self);
    // The type is released last, after the instance memory, because the instance held that
    // reference.
    Py_DECREF(type);
}

// Methods reach the graph only through this function, which raises ValueError with built_message
// once build() has emptied it.
DataGraph& holding(PyDataGraphObject* graph) {
    if (!graph->graph) raise(PyExc_ValueError, built_message);
    return *graph->graph;
}

// add(function=None, label=None, inputs=None, outputs=None, *, after=None):
// a callable(inputs, variant) -> dict with explicit ports.
PyObject* data_graph_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_method([&] {
        PyDataGraphObject* graph = as_graph(self);
        ExclusiveBorrow borrow(graph);
        PyObject* a[5];
        bind_args(add_sig, args, nargs, kwnames, a);
        PreparedNode node;
        if (given(a[0])) require_callable(a[0], "function");
        if (given(a[1])) node.label = convert_arg("label", [&] { return to_utf8(a[1]); });
        node.inputs = given(a[2]) ? port_pairs(a[2]) : StringPairs{};
        node.outputs = given(a[3]) ? port_pairs(a[3]) : StringPairs{};
        node.after = after_arg(a[4]);
        // The built check comes after argument conversion, so a bad argument is reported even on a
        // built graph.
        DataGraph& data = holding(graph);
        if (given(a[0])) {
            // The callable must bind as function(None, None). call_problem returns an empty string
            // when it does and the reason otherwise, which is raised here as a TypeError before
            // anything is added.
            const std::string problem = call_problem(a[0]);
            if (!problem.empty()) {
                PyErr_Format(PyExc_TypeError, "PyDataGraph.add(): the node %s", problem.c_str());
                throw PyError{};
            }
            // Without a function argument, node.function stays null and the node only carries its
            // ports.
            node.function = callable_node_for(a[0], node.inputs, node.outputs);
        }
        // Every input an add() node names counts as required, unlike function nodes, whose count
        // comes from the signature's defaults.
        node.required = Graph::all_inputs;
        append(data, std::move(node));
        return Ref::borrow(Py_None);
    });
}

PyObject* data_graph_add_function(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_method([&] {
        PyDataGraphObject* graph = as_graph(self);
        ExclusiveBorrow borrow(graph);
        PyObject* a[5];
        bind_args(add_function_sig, args, nargs, kwnames, a);
        require_callable(a[0], "function");
        // The graph is checked before prepare_function so that a built graph refuses before the
        // function's signature is read; the reference is fetched again below for the append.
        holding(graph);
        constexpr const char* where = "PyDataGraph.add_function()";
        PreparedNode node = prepare_function(where, a[0], a[1], a[2], a[3], a[4]);
        append(holding(graph), std::move(node));
        return Ref::borrow(Py_None);
    });
}

// add_functions(*functions): one function node per function, each writing
// the variable its __name__ names. All or nothing.
PyObject* data_graph_add_functions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_method([&] {
        PyDataGraphObject* graph = as_graph(self);
        ExclusiveBorrow borrow(graph);
        // Keywords are refused by hand because the functions arrive as *args with no Signature;
        // the error names the first keyword passed.
        if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
            PyErr_Format(PyExc_TypeError, "PyDataGraph.add_functions() got an unexpected keyword argument '%S'",
                         PyTuple_GET_ITEM(kwnames, 0));
            throw PyError{};
        }
        holding(graph);
        std::vector<PreparedNode> nodes;
        nodes.reserve(static_cast<std::size_t>(nargs));
        // Every function is prepared before any is appended, so if the third of three functions is
        // refused, none of the three is added.
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            if (!PyCallable_Check(args[i])) {
                // The error names the argument's type: add_functions(f, 3) reports 'int'.
                Ref qualname = Ref::checked(PyType_GetQualName(Py_TYPE(args[i])));
                PyErr_Format(PyExc_TypeError, "PyDataGraph.add_functions() takes functions, not '%U'", qualname.get());
                throw PyError{};
            }
            // A null returns makes each function's __name__ name the variable it writes.
            nodes.push_back(prepare_function("PyDataGraph.add_functions()", args[i], nullptr, nullptr, nullptr, nullptr));
        }
        DataGraph& data = holding(graph);
        for (PreparedNode& node : nodes) append(data, std::move(node));
        return Ref::borrow(Py_None);
    });
}

PyObject* data_graph_build(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_method([&] {
        PyDataGraphObject* graph = as_graph(self);
        ExclusiveBorrow borrow(graph);
        bind_args(build_sig, args, nargs, kwnames, nullptr);
        // Wiring is computed on the graph in place. A nonempty error raises ValueError with the
        // graph unchanged, so the caller can correct the nodes and build again.
        DataWiring wiring = wire_by_data(holding(graph));
        if (!wiring.error.empty()) raise(PyExc_ValueError, ("PyDataGraph.build(): " + wiring.error).c_str());
        // The PyDag wrapper is created before the graph is taken, so a failure to create it leaves
        // the graph in this object.
        Ref dag = wrap_dag(Dag{});
        // Moving the graph out and resetting the optional empties this object, so every later
        // method call raises built_message.
        DataGraph taken = std::move(*graph->graph);
        graph->graph.reset();
        reinterpret_cast<PyDagObject*>(dag.get())->dag = build_data_dag(std::move(taken), std::move(wiring));
        return dag;
    });
}

// Method table; each docstring's first line is the text signature that Python shows for the
// method.
PyMethodDef data_graph_methods[] = {
    {"add_functions", fastcall(data_graph_add_functions), METH_FASTCALL | METH_KEYWORDS,
     "add_functions($self, /, *functions)\n--\n\n"
     "Add one node per function, each writing the variable its __name__ names\n\n"
     "Each parameter the function can take by keyword reads the variable of its name\n"
     "(one without a default is required, one with a default optional); the return value\n"
     "is stored under the function's name. The node depends on the writer of each\n"
     "variable it reads. All or nothing: a function refused adds none.\n\nReturns:\n    None"},
    {"add_function", fastcall(data_graph_add_function), METH_FASTCALL | METH_KEYWORDS,
     "add_function($self, function, returns=..., *, label=None, inputs=None, after=None)\n--\n\n"
     "Add a node that calls a plain function, wired by the variables it reads and writes\n\n"
     "Args:\n"
     "    function: the callable; its signature is read now (inspect.signature)\n"
     "    returns: the variable the return value is stored in; by default the function's\n"
     "        __name__; a tuple of names for the items of a returned tuple; None to drop it\n"
     "    label: the node's label; by default the function's __name__\n"
     "    inputs: dict or list of (variable, parameter name) pairs: read a variable under\n"
     "        another parameter name\n"
     "    after: a label or labels of nodes this one runs after though it reads nothing\n"
     "        they write\n\nReturns:\n    None"},
    {"add", fastcall(data_graph_add), METH_FASTCALL | METH_KEYWORDS,
     "add($self, function=None, label=None, inputs=None, outputs=None, *, after=None)\n--\n\n"
     "Add a node calling function(inputs, variant) -> dict, with explicit ports\n\n"
     "inputs and outputs are as for PyGraph.add(); the node depends on the writer of\n"
     "each variable its inputs name, and on the nodes labelled in after.\n\nReturns:\n    None"},
    {"build", fastcall(data_graph_build), METH_FASTCALL | METH_KEYWORDS,
     "build($self)\n--\n\nBuild the DAG: each node depends on the writers of the variables it reads\n\n"
     "Raises ValueError, changing nothing, when two nodes write one variable, an after\n"
     "label names no node or several, or the nodes form a cycle (named whole).\n\n"
     "Returns:\n    PyDag instance ready for execution"},
    {nullptr, nullptr, 0, nullptr},
};

// Slots of the heap type; traverse and clear go with Py_TPFLAGS_HAVE_GC in the spec.
PyType_Slot data_graph_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(data_graph_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(data_graph_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(data_graph_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(data_graph_clear)},
    {Py_tp_methods, data_graph_methods},
    {Py_tp_doc, const_cast<char*>("A pipeline builder wired by data: each node depends on the nodes\n"
                                  "writing the variables it reads, so independent nodes share a level.")},
    {0, nullptr},
};

}  // namespace

// basicsize covers the whole PyDataGraphObject, including the C++ optional placed in it.
PyType_Spec data_graph_type_spec{
    .name = "quillrun.PyDataGraph",
    .basicsize = static_cast<int>(sizeof(PyDataGraphObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .slots = data_graph_slots,
};

}  // namespace quillrun::py
