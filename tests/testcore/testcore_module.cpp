// _quillrun_testcore: a test-only module built from the same sources as
// quillrun. It reaches what Python cannot: arbitrary node lists (cycles,
// dangling or repeated ids), native value kinds, the pending reference-change
// pool and faults inside the engine. Everything that has state (the types,
// the pool, PanicException, the callable bridge) is the imported quillrun's
// own, reached through its private C API capsule.
#include <Python.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "dag/diagram/mermaid.hpp"
#include "dag/graph/value.hpp"
#include "dag/order/dag.hpp"
#include "dag/order/schedule.hpp"
#include "python_bindings/bridge/args.hpp"
#include "python_bindings/types/c_api.hpp"
#include "python_bindings/bridge/method.hpp"

namespace {

using namespace quillrun;
using namespace quillrun::py;

const CApi* api = nullptr;

ContextValue object_value(PyObject* object) { return ObjectRef::steal(Py_NewRef(object), api->object_ops); }

// A native value from a tagged tuple: ("int", 5), ("float", 1.5), ("str", "a"),
// ("floats", [..]), ("ints", [..]), ("map", {key: value, ...}), ("obj", o),
// ("none",).
ContextValue native_value(PyObject* spec) {
    if (!PyTuple_Check(spec) || PyTuple_GET_SIZE(spec) < 1) raise(PyExc_TypeError, "expected a tagged tuple");
    const std::string tag = to_utf8(PyTuple_GET_ITEM(spec, 0));
    if (tag == "none") return NoneValue{};
    if (PyTuple_GET_SIZE(spec) != 2) raise(PyExc_TypeError, "expected (tag, payload)");
    PyObject* payload = PyTuple_GET_ITEM(spec, 1);
    if (tag == "int") {
        const long long v = PyLong_AsLongLong(payload);
        if (v == -1 && PyErr_Occurred()) throw PyError{};
        return static_cast<std::int64_t>(v);
    }
    if (tag == "float") {
        const double v = PyFloat_AsDouble(payload);
        if (v == -1.0 && PyErr_Occurred()) throw PyError{};
        return v;
    }
    if (tag == "str") return to_utf8(payload);
    if (tag == "obj") return object_value(payload);
    if (tag == "floats" || tag == "ints") {
        Ref seq = Ref::checked(PySequence_Fast(payload, "expected a sequence"));
        std::vector<double> floats;
        std::vector<std::int64_t> ints;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
            if (tag == "floats") {
                floats.push_back(PyFloat_AsDouble(item));
            } else {
                ints.push_back(PyLong_AsLongLong(item));
            }
            if (PyErr_Occurred()) throw PyError{};
        }
        if (tag == "floats") return floats;
        return ints;
    }
    if (tag == "map") {
        if (!PyDict_Check(payload)) raise(PyExc_TypeError, "expected a dict");
        ValueMap map;
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(payload, &pos, &key, &value)) map.insert_or_assign(to_utf8(key), native_value(value));
        return MapBox(std::move(map));
    }
    raise(PyExc_ValueError, "unknown value tag");
}

PyObject* value_to_python(PyObject*, PyObject* spec) {
    return run_method([&] { return Ref::checked(api->to_python(native_value(spec))); });
}

PyObject* value_kind(PyObject*, PyObject* spec) {
    return run_method([&] { return Ref::checked(PyLong_FromLong(static_cast<long>(kind_of(native_value(spec))))); });
}

// A node function that fails inside the engine, as an internal error would.
struct FaultFunction final : NodeFunction {
    void call(const NodePorts&, const ValueMap&, NodeCall&) const override {
        throw std::runtime_error("injected fault");
    }
};

// A node function returning fixed native values, copied on every call.
struct EmitFunction final : NodeFunction {
    explicit EmitFunction(ValueMap values) : values(std::move(values)) {}
    void call(const NodePorts& ports, const ValueMap&, NodeCall&) const override {
        take_results(ValueMap(values), ports);
    }
    ValueMap values;
};

StringPairs port_map(PyObject* dict) {
    StringPairs pairs;
    if (!dict || dict == Py_None) return pairs;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &pos, &key, &value)) pairs.emplace_back(to_utf8(key), to_utf8(value));
    return make_port_map(std::move(pairs));
}

std::vector<NodeId> id_list(PyObject* seq_object) {
    Ref seq = Ref::checked(PySequence_Fast(seq_object, "expected a sequence of ids"));
    std::vector<NodeId> ids;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i)
        ids.push_back(to_u64(PySequence_Fast_GET_ITEM(seq.get(), i)));
    return ids;
}

PyObject* item(PyObject* dict, const char* key) { return PyDict_GetItemString(dict, key); }

// A node from a dict with keys id, deps and optionally label, inputs,
// outputs, branch_entry and function: None, a callable, "fault", or
// ("emit", {name: value spec}).
NodeSpec native_node(PyObject* spec) {
    if (!PyDict_Check(spec)) raise(PyExc_TypeError, "expected a node dict");
    NodeSpec node;
    node.id = to_u64(item(spec, "id"));
    node.dependencies = id_list(item(spec, "deps"));
    if (PyObject* label = item(spec, "label"); label && label != Py_None) node.label = to_utf8(label);
    node.input_mapping = port_map(item(spec, "inputs"));
    node.output_mapping = port_map(item(spec, "outputs"));
    if (PyObject* entry = item(spec, "branch_entry")) node.branch_entry = PyObject_IsTrue(entry) == 1;
    PyObject* function = item(spec, "function");
    node.function = noop_function();
    if (function && PyUnicode_Check(function) && to_utf8(function) == "fault") {
        node.function = std::make_shared<const FaultFunction>();
    } else if (function && PyTuple_Check(function)) {
        PyObject* values = PyTuple_GET_ITEM(function, 1);
        Ref map_spec = Ref::checked(Py_BuildValue("(sO)", "map", values));
        ValueMap map = std::get<MapBox>(native_value(map_spec.get())).get();
        node.function = std::make_shared<const EmitFunction>(std::move(map));
    } else if (function && function != Py_None) {
        node.function = api->callable_node(function);
    }
    return node;
}

std::vector<NodeSpec> native_nodes(PyObject* list) {
    Ref seq = Ref::checked(PySequence_Fast(list, "expected a sequence of nodes"));
    std::vector<NodeSpec> nodes;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i)
        nodes.push_back(native_node(PySequence_Fast_GET_ITEM(seq.get(), i)));
    return nodes;
}

Ref ids_to_list(std::span<const NodeId> ids) {
    Ref list = Ref::checked(PyList_New(0));
    for (NodeId id : ids) check(PyList_Append(list.get(), Ref::checked(PyLong_FromUnsignedLongLong(id)).get()));
    return list;
}

// schedule(nodes) -> (execution_order, levels)
PyObject* schedule(PyObject*, PyObject* nodes) {
    return run_method([&] {
        NodeTable list;
        for (NodeSpec& spec : native_nodes(nodes)) list.append(std::move(spec));
        Schedule s = compute_schedule(list, IdIndex(list));
        Ref levels = Ref::checked(PyList_New(0));
        for (const auto& level : s.levels) check(PyList_Append(levels.get(), ids_to_list(level).get()));
        return Ref::checked(PyTuple_Pack(2, ids_to_list(s.execution_order).get(), levels.get()));
    });
}

// make_dag(nodes) -> a PyDag over exactly these nodes, ordered as a build would.
PyObject* make_dag(PyObject*, PyObject* nodes) {
    return run_method([&] {
        Dag dag = assemble_dag(native_nodes(nodes));
        return Ref::checked(api->wrap_dag(dag));
    });
}

// run_diagram(nodes, outcomes, direction, legend) -> the run diagram of a DAG
// over exactly these nodes, each left as `outcomes` names it ("ran",
// "failed", "skipped", "not_needed", "not_reached", "cached"), as a str.
PyObject* run_diagram(PyObject*, PyObject* args) {
    return run_method([&] {
        PyObject* nodes;
        PyObject* names;
        const char* direction;
        int legend;
        if (!PyArg_ParseTuple(args, "OOsp", &nodes, &names, &direction, &legend)) throw PyError{};
        const Dag dag = assemble_dag(native_nodes(nodes));
        std::vector<NodeOutcome> outcomes;
        Ref seq = Ref::checked(PySequence_Fast(names, "outcomes must be a sequence"));
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
            const std::string name = to_utf8(PySequence_Fast_GET_ITEM(seq.get(), i));
            const std::pair<const char*, NodeOutcome> known[] = {
                {"ran", NodeOutcome::ran},           {"failed", NodeOutcome::failed},
                {"skipped", NodeOutcome::skipped},   {"not_needed", NodeOutcome::not_needed},
                {"not_reached", NodeOutcome::not_reached}, {"cached", NodeOutcome::cached}};
            const auto* match = std::find_if(std::begin(known), std::end(known),
                                             [&](const auto& entry) { return name == entry.first; });
            if (match == std::end(known)) raise(PyExc_ValueError, "unknown outcome");
            outcomes.push_back(match->second);
        }
        struct StringSink final : TextSink {
            void append(std::string_view piece) override { text += piece; }
            std::string text;
        } sink;
        DiagramOptions options;
        options.direction = direction;
        options.legend = legend != 0;
        write_run_diagram(dag, outcomes, options, sink);
        return Ref::checked(PyUnicode_FromStringAndSize(sink.text.data(), static_cast<Py_ssize_t>(sink.text.size())));
    });
}

// Values held natively, copied and dropped without the GIL.
std::vector<ContextValue>& held() {
    static std::vector<ContextValue> values;
    return values;
}

// Makes `n` copies of a PyObject value for `obj` with the GIL released; the
// reference changes stay pending until the pool is applied.
PyObject* hold_without_gil(PyObject*, PyObject* args) {
    PyObject* object;
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "On", &object, &n)) return nullptr;
    ContextValue* seed = new ContextValue(object_value(object));
    Py_BEGIN_ALLOW_THREADS
    for (Py_ssize_t i = 0; i < n; ++i) held().push_back(*seed);
    delete seed;
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject* drop_without_gil(PyObject*, PyObject*) {
    Py_BEGIN_ALLOW_THREADS
    held().clear();
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject* pending_counts(PyObject*, PyObject*) {
    std::size_t increments = 0;
    std::size_t decrements = 0;
    api->pending_counts(&increments, &decrements);
    return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(increments), static_cast<Py_ssize_t>(decrements));
}

PyObject* apply_pending(PyObject*, PyObject*) {
    api->apply_pending();
    Py_RETURN_NONE;
}

// What the cyclic collector does to an object on an unreachable cycle.
PyObject* clear(PyObject*, PyObject* object) {
    if (inquiry clear_slot = Py_TYPE(object)->tp_clear) clear_slot(object);
    Py_RETURN_NONE;
}

PyObject* panic_type(PyObject*, PyObject*) {
    return Py_NewRef(api->panic_type);
}

// How long the process lingers once the interpreter has finalized, so that a
// worker delayed by delay_thread_states() still comes to make its thread
// state then.
double linger_seconds = 0;

void linger_at_exit() {
    std::this_thread::sleep_for(std::chrono::duration<double>(linger_seconds));
}

// delay_thread_states(seconds): a worker about to make a thread state waits
// `seconds` after finding the interpreter running; the process lingers for
// three times as long after the interpreter has finalized.
PyObject* delay_thread_states(PyObject*, PyObject* arg) {
    const double seconds = PyFloat_AsDouble(arg);
    if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
    if (linger_seconds == 0 && Py_AtExit(linger_at_exit) < 0) {
        PyErr_SetString(PyExc_RuntimeError, "no room for another exit function");
        return nullptr;
    }
    linger_seconds = std::max(linger_seconds, 3 * seconds);
    api->delay_thread_states(seconds);
    Py_RETURN_NONE;
}

PyObject* name_hash(PyObject*, PyObject* arg) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(arg, &size);
    if (!text) return nullptr;
    return PyLong_FromSize_t(quillrun::hash_name(std::string_view(text, static_cast<std::size_t>(size))));
}

PyMethodDef methods[] = {
    {"value_to_python", value_to_python, METH_O, "to_python of a native value given as a tagged tuple"},
    {"value_kind", value_kind, METH_O, "the tag number of a native value given as a tagged tuple"},
    {"schedule", schedule, METH_O, "(execution_order, levels) of a list of node dicts"},
    {"make_dag", make_dag, METH_O, "a PyDag over exactly the given node dicts"},
    {"run_diagram", run_diagram, METH_VARARGS, "the run diagram of node dicts left as the outcomes name"},
    {"hold_without_gil", hold_without_gil, METH_VARARGS, "copy a PyObject value n times without the GIL"},
    {"drop_without_gil", drop_without_gil, METH_NOARGS, "release the held values without the GIL"},
    {"pending_counts", pending_counts, METH_NOARGS, "(pending increments, pending decrements)"},
    {"apply_pending", apply_pending, METH_NOARGS, "apply the pending reference changes"},
    {"clear", clear, METH_O, "call the object's tp_clear, as the collector does"},
    {"panic_type", panic_type, METH_NOARGS, "this module's PanicException class"},
    {"name_hash", name_hash, METH_O, "the engine's hash of a variable name"},
    {"delay_thread_states", delay_thread_states, METH_O,
     "delay the making of workers' thread states (seconds); the process lingers after finalizing"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_quillrun_testcore", "Test-only access to quillrun's compiled core", -1, methods,
    nullptr,           nullptr,              nullptr,                                          nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__quillrun_testcore() {
    api = static_cast<const CApi*>(PyCapsule_Import(c_api_name, 0));
    if (!api) return nullptr;
    if (api->version != c_api_version) {
        PyErr_SetString(PyExc_ImportError, "_quillrun_testcore was built for another quillrun");
        return nullptr;
    }
    return PyModule_Create(&module_def);
}
