// NodeInfo, NodeRun, Run and NodeError.
#include "python_bindings/run/records.hpp"

#include <cstddef>
#include <cstdio>
#include <memory>
#include <utility>
#include <initializer_list>
#include <iterator>
#include <new>
#include <string>

#include "dag/diagram/mermaid.hpp"
#include "python_bindings/bridge/args.hpp"
#include "python_bindings/bridge/convert.hpp"
#include "python_bindings/bridge/display.hpp"
#include "python_bindings/bridge/failures.hpp"
#include "python_bindings/bridge/method.hpp"
#include "python_bindings/bridge/str_writer.hpp"

namespace quillrun::py {

// All these stay null until create_record_types sets them.
PyTypeObject* node_info_type = nullptr;
PyTypeObject* node_run_type = nullptr;
PyTypeObject* skipped_node_type = nullptr;
PyTypeObject* run_type = nullptr;
PyObject* node_error_type = nullptr;

namespace {

// NodeInfo and NodeRun are tuples with named, read-only fields, as
// struct sequences are; unlike those, every one is tracked by the cyclic
// collector, since a field may hold any object (a callable, an exception
// whose traceback reaches the record's holder).
struct RecordField {
    const char* name;
    const char* doc;
};

// The order of these fields fixes each value's tuple index. make_node_info passes its values in
// exactly this order.
constexpr RecordField node_info_fields[] = {
    {"id", "the node's id, its position in PyDag.nodes"},
    {"label", "the node's label, or None"},
    {"function", "the node's callable, or None for a no-op node"},
    {"inputs", "dict: context variable -> parameter name"},
    {"outputs", "dict: result name -> context variable"},
    {"dependencies", "tuple of the ids this node depends on"},
    {"branch_entry", "whether the node is the first node of a branch"},
};

// new_node_run fills the fields in this same order: id, label, ok, error, seconds.
constexpr RecordField node_run_fields[] = {
    {"id", "the node's id"},
    {"label", "the node's label, or None"},
    {"ok", "whether the node ran without failing"},
    {"error", "the exception of a failed node, or None"},
    {"seconds",
     "the wall time of the node's call; in a sequential run it may start where the node\n"
     "before it ended, and then also holds the engine's own step between them (gathering\n"
     "inputs, routing results: well under a microsecond)"},
};

// An attribute of NodeRun beside its fields, outside the tuple: whether the
// node's outputs came from a cache. It lives in one item past the tuple's
// length (allocated with the record, never counted by len, compared, hashed
// or pickled) and only ever holds True or False, which are immortal: nothing
// releases it.
constexpr RecordField node_run_cached = {"cached", "whether the node's outputs came from the cache instead of a call"};
// With five fields, the hidden `cached` item sits at index 5.
constexpr Py_ssize_t node_run_count = std::size(node_run_fields);

// This yields a reference to the item slot at index node_run_count, one past the tuple's size. It
// is valid only on records allocated by alloc_node_run, which makes room for that slot.
PyObject*& cached_item(PyObject* node) {
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(node) + offsetof(PyTupleObject, ob_item))[node_run_count];
}

// A NodeRun with room for its fields and the cached item (False). GIL held.
PyObject* alloc_node_run() {
    // One extra item is allocated, then the size is set back, so len, iteration, record_traverse
    // and record_dealloc see only the five fields.
    PyObject* node = node_run_type->tp_alloc(node_run_type, node_run_count + 1);
    if (!node) return nullptr;
    Py_SET_SIZE(node, node_run_count);
    cached_item(node) = Py_False;
    return node;
}

constexpr RecordField skipped_node_fields[] = {
    {"id", "the id of the node that did not run"},
    {"label", "its label, or None"},
    {"cause", "the id of the failed node it depends on"},
};

// The fields of a record type, read from its class attribute.
Py_ssize_t field_count(PyTypeObject* type) {
    // The count comes from `n_fields`, set by make_record_type. A missing attribute keeps its
    // AttributeError, and a negative value with no error set becomes SystemError. Either way the
    // result is negative.
    Ref count = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "n_fields"));
    const Py_ssize_t n = count ? PyLong_AsSsize_t(count.get()) : -1;
    if (n < 0 && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "record type without n_fields");
    return n;
}

// type(sequence): a record from a sequence of exactly its fields' values.
PyObject* record_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return run_method([&] {
        // Exactly one positional argument is accepted. An empty keyword dict is tolerated; any
        // keyword is refused.
        if (PyTuple_GET_SIZE(args) != 1 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
            PyErr_Format(PyExc_TypeError, "%s() takes one argument, the sequence of its fields", type->tp_name);
            throw PyError();
        }
        PyObject* sequence = PyTuple_GET_ITEM(args, 0);
        const Py_ssize_t n = field_count(type);
        if (n < 0) throw PyError();
        // Any sequence works, but its length must match. For NodeRun, a 4-item list fails with
        // "takes a 5-sequence (4-sequence given)".
        Ref items = Ref::checked(PySequence_Fast(sequence, "constructor requires a sequence"));
        const Py_ssize_t given = PySequence_Fast_GET_SIZE(items.get());
        if (given != n) {
            PyErr_Format(PyExc_TypeError, "%s() takes a %zd-sequence (%zd-sequence given)", type->tp_name, n, given);
            throw PyError();
        }
        // A NodeRun built from Python gets the hidden slot too, so its `cached` reads False. The
        // other record types allocate just their fields.
        Ref record = Ref::checked(type == node_run_type ? alloc_node_run() : type->tp_alloc(type, n));
        for (Py_ssize_t i = 0; i < n; ++i)
            PyTuple_SET_ITEM(record.get(), i, Py_NewRef(PySequence_Fast_GET_ITEM(items.get(), i)));
        return record;
    });
}

// "quillrun.NodeRun(id=0, label='load', ...)", as a struct sequence shows.
PyObject* record_repr(PyObject* self) {
    return run_method([&] {
        Ref names = Ref::checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__match_args__"));
        Ref parts = Ref::checked(PyList_New(0));
        // The loop stops at the shorter of the record and `__match_args__`.
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(self) && i < PyTuple_GET_SIZE(names.get()); ++i) {
            Ref part = Ref::checked(
                PyUnicode_FromFormat("%U=%R", PyTuple_GET_ITEM(names.get(), i), PyTuple_GET_ITEM(self, i)));
            check(PyList_Append(parts.get(), part.get()));
        }
        Ref separator = make_str(", ");
        Ref fields = Ref::checked(PyUnicode_Join(separator.get(), parts.get()));
        return Ref::checked(PyUnicode_FromFormat("%s(%U)", Py_TYPE(self)->tp_name, fields.get()));
    });
}

// Pickles and copies as type(tuple(self)).
PyObject* record_reduce(PyObject* self, PyObject*) {
    return run_method([&] {
        // Only the visible fields are sliced, so `cached` is not pickled; an unpickled or copied
        // NodeRun reads False.
        Ref items = Ref::checked(PyTuple_GetSlice(self, 0, PyTuple_GET_SIZE(self)));
        // The result is (type, (items,)), so unpickling calls type(items), which record_new
        // accepts.
        return Ref::checked(Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(Py_TYPE(self)), items.get()));
    });
}

int record_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    // The hidden `cached` item is never visited; it only holds True or False.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(self); ++i) Py_VISIT(PyTuple_GET_ITEM(self, i));
    return 0;
}

// Frees a record without going through the generic subclass teardown: a
// record has no __dict__, no weak references and no finalizer, only its
// items. The trash can keeps a deep nest of records from exhausting the stack.
void record_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // The record is untracked before its items go, so the collector never meets it half freed.
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, record_dealloc)
    for (Py_ssize_t i = PyTuple_GET_SIZE(self); i-- > 0;) Py_XDECREF(PyTuple_GET_ITEM(self, i));
    type->tp_free(self);
    // An instance of a heap type holds a reference to its type, released only after the memory is
    // freed.
    Py_DECREF(type);
    Py_TRASHCAN_END
}

PyMethodDef record_methods[] = {
    {"__reduce__", record_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// What the type of a record with N fields is made from; kept for the
// type's life.
template <std::size_t N>
struct RecordTypeSpec {
    // N field members, one for the `beside` attribute, and one terminator. Without `beside`, both
    // trailing entries are zero.
    PyMemberDef members[N + 2];
    // Seven slots plus the zero terminator.
    PyType_Slot slots[8];
    PyType_Spec spec;
};

RecordTypeSpec<std::size(node_info_fields)> node_info_spec;
RecordTypeSpec<std::size(node_run_fields)> node_run_spec;
RecordTypeSpec<std::size(skipped_node_fields)> skipped_node_spec;

// A record type named `name` with `fields`: a tuple subclass whose fields
// are read-only members over its items. Returns nullptr with an exception
// set on failure.
// `beside`: an attribute over the item past the fields (see node_run_cached).
template <std::size_t N>
PyTypeObject* make_record_type(RecordTypeSpec<N>& made, const char* name, const char* doc,
                               const RecordField (&fields)[N], const RecordField* beside = nullptr) {
    // Member i reads item i directly in the tuple's item array. Py_T_OBJECT_EX raises
    // AttributeError for an empty item instead of returning None.
    for (std::size_t i = 0; i < N; ++i)
        made.members[i] = {fields[i].name, Py_T_OBJECT_EX,
                           static_cast<Py_ssize_t>(offsetof(PyTupleObject, ob_item) + i * sizeof(PyObject*)),
                           Py_READONLY, fields[i].doc};
    made.members[N] = {nullptr, 0, 0, 0, nullptr};
    made.members[N + 1] = {nullptr, 0, 0, 0, nullptr};
    // The `beside` member reads item N, the slot past the fields.
    if (beside)
        made.members[N] = {beside->name, Py_T_OBJECT_EX,
                           static_cast<Py_ssize_t>(offsetof(PyTupleObject, ob_item) + N * sizeof(PyObject*)),
                           Py_READONLY, beside->doc};
    made.slots[0] = {Py_tp_new, reinterpret_cast<void*>(record_new)};
    made.slots[1] = {Py_tp_repr, reinterpret_cast<void*>(record_repr)};
    made.slots[2] = {Py_tp_methods, record_methods};
    made.slots[3] = {Py_tp_members, made.members};
    made.slots[4] = {Py_tp_doc, const_cast<char*>(doc)};
    made.slots[5] = {Py_tp_traverse, reinterpret_cast<void*>(record_traverse)};
    made.slots[6] = {Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc)};
    made.slots[7] = {0, nullptr};
    // A zero basicsize and itemsize are inherited from tuple, so tp_alloc(type, n) gives n items.
    made.spec = {
        .name = name,
        .basicsize = 0,
        .itemsize = 0,
        .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
        .slots = made.slots,
    };
    Ref type = Ref::steal(PyType_FromSpecWithBases(&made.spec, reinterpret_cast<PyObject*>(&PyTuple_Type)));
    if (!type) return nullptr;
    Ref match_args = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(N)));
    if (!match_args) return nullptr;
    for (std::size_t i = 0; i < N; ++i) {
        // An early return here lets the Refs release the type and the partial tuple.
        PyObject* field = PyUnicode_FromString(fields[i].name);
        if (!field) return nullptr;
        PyTuple_SET_ITEM(match_args.get(), static_cast<Py_ssize_t>(i), field);
    }
    Ref count = Ref::steal(PyLong_FromSize_t(N));
    Ref unnamed = Ref::steal(PyLong_FromLong(0));
    // `n_fields` and `n_sequence_fields` are both N and `n_unnamed_fields` is 0, as on struct
    // sequences. field_count reads `n_fields`.
    if (!count || !unnamed || PyObject_SetAttrString(type.get(), "__match_args__", match_args.get()) < 0 ||
        PyObject_SetAttrString(type.get(), "n_fields", count.get()) < 0 ||
        PyObject_SetAttrString(type.get(), "n_sequence_fields", count.get()) < 0 ||
        PyObject_SetAttrString(type.get(), "n_unnamed_fields", unnamed.get()) < 0)
        return nullptr;
    return reinterpret_cast<PyTypeObject*>(type.release());
}

constexpr const char* node_error_doc =
    "Raised by PyDag.run() when a node fails and on_error is \"raise\".\n\n"
    "Its __cause__ is the node's exception; .node is the failed NodeRun and .run the\n"
    "partial Run, or None where quillrun_dask raised it.";

// A null text pointer gives None.
Ref optional_str(const std::string* text) { return text ? make_str(*text) : Ref::borrow(Py_None); }

template <typename Map>
Ref port_dict(const Map& ports) {
    Ref dict = Ref::checked(PyDict_New());
    for (const auto& [key, value] : ports) check(PyDict_SetItem(dict.get(), make_str(key).get(), make_str(value).get()));
    return dict;
}

// A new record of `type` holding `items`.
Ref make_record(PyTypeObject* type, std::initializer_list<Ref> items) {
    // This path has no hidden slot, so it is used for NodeInfo and SkippedNode only, never for
    // NodeRun. Each item gets its own reference; the list's Refs release theirs.
    Ref record = Ref::checked(type->tp_alloc(type, static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const Ref& item : items) PyTuple_SET_ITEM(record.get(), i++, Py_NewRef(item.get()));
    return record;
}

struct RunObject {
    PyObject_HEAD
    PyObject* dag;      // the PyDag that ran, which keeps `nodes_of` and `names` alive
    const Dag* nodes_of;  // its Dag
    NodeNames* names;     // and its nodes' ids and labels
    PyObject* context;  // the final context
    // This tuple stays null until run_nodes first builds it.
    PyObject* nodes;    // tuple of NodeRun, made on first use
    double seconds;
    RunRecords records;
    std::vector<SkipRecord> skipped;
    std::shared_ptr<const RunScope> scope;  // what results= asked the run for, or null
    bool stopped;                           // a failure ended the run early (the Run of a NodeError)
};

RunObject* as_run(PyObject* self) { return reinterpret_cast<RunObject*>(self); }
// A Run the collector cleared no longer holds its PyDag, which may be gone:
// it shows an empty DAG.
const Dag& dag_of(RunObject* run) {
    // A run whose `dag` the collector cleared reads this empty static Dag, so lookups by id find
    // nothing.
    static const Dag cleared{};
    return run->dag ? *run->nodes_of : cleared;
}

Ref run_nodes(RunObject* run) {
    // The tuple is built once, in the order of the records, which is finishing order. Later
    // accesses return the same tuple.
    if (!run->nodes) {
        Ref tuple = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(run->records.nodes.size())));
        for (std::size_t i = 0; i < run->records.nodes.size(); ++i)
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), make_node_run(dag_of(run), *run->names, run->records, i).release());
        run->nodes = tuple.release();
    }
    return Ref::borrow(run->nodes);
}

int run_traverse(PyObject* self, visitproc visit, void* arg) {
    RunObject* run = as_run(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(run->dag);
    Py_VISIT(run->context);
    Py_VISIT(run->nodes);
    // Errors and stored NodeRun objects in the extras can lead back to this Run, so they are
    // visited as well.
    for (const RecordExtra& extra : run->records.extras) {
        if (extra.error) Py_VISIT(static_cast<PyObject*>(extra.error->get()));
        if (extra.object) Py_VISIT(static_cast<PyObject*>(extra.object->get()));
    }
    return 0;
}

int run_clear(PyObject* self) {
    RunObject* run = as_run(self);
    // Swapping with an empty vector frees the storage itself, not just the elements.
    std::vector<RecordExtra>().swap(run->records.extras);  // their references go before the DAG's
    std::vector<NodeRecord>().swap(run->records.nodes);
    Py_CLEAR(run->nodes);
    Py_CLEAR(run->context);
    // The DAG goes last: the records above name its nodes.
    Py_CLEAR(run->dag);
    return 0;
}

void run_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    run_clear(self);
    // These C++ members were made by placement new in make_run, and tp_free runs no destructor, so
    // each is destroyed by hand after run_clear.
    as_run(self)->records.~RunRecords();
    as_run(self)->skipped.~vector();
    as_run(self)->scope.~shared_ptr();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* run_get_context(PyObject* self, void*) { return Py_NewRef(as_run(self)->context); }

PyObject* run_get_nodes(PyObject* self, void*) {
    return run_method([&] { return run_nodes(as_run(self)); });
}

PyObject* run_get_failed(PyObject* self, void*) {
    return run_method([&] {
        RunObject* run = as_run(self);
        Ref nodes = run_nodes(run);
        Ref failed = Ref::checked(PyList_New(0));
        for (std::size_t i = 0; i < run->records.nodes.size(); ++i)
            if (!run->records.nodes[i].ok) check(PyList_Append(failed.get(), PyTuple_GET_ITEM(nodes.get(), i)));
        return Ref::checked(PyList_AsTuple(failed.get()));
    });
}

PyObject* run_get_skipped(PyObject* self, void*) {
    return run_method([&] {
        RunObject* run = as_run(self);
        const Dag& dag = dag_of(run);
        Ref tuple = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(run->skipped.size())));
        for (std::size_t i = 0; i < run->skipped.size(); ++i) {
            const SkipRecord& skip = run->skipped[i];
            // The label is looked up by id; an id the DAG cannot find, as in a cleared run, gives
            // None.
            const std::size_t at = dag.index.find(skip.id);
            Ref record = make_record(skipped_node_type,
                                     {Ref::checked(PyLong_FromUnsignedLongLong(skip.id)),
                                      optional_str(at == IdIndex::npos ? nullptr : dag.nodes[at].label),
                                      Ref::checked(PyLong_FromUnsignedLongLong(skip.cause))});
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), record.release());
        }
        return tuple;
    });
}

PyObject* run_get_seconds(PyObject* self, void*) { return PyFloat_FromDouble(as_run(self)->seconds); }

// How the run left each node, in the order of the DAG's nodes.
std::vector<NodeOutcome> run_outcomes(RunObject* run) {
    const Dag& dag = dag_of(run);
    // A run that went to its end calls every node it needs: one it neither
    // called nor skipped was outside results=, or left out because the cache
    // gave what needed it. A run a failure stopped did not reach the nodes
    // it needed and did not call.
    std::vector<NodeOutcome> outcomes(dag.nodes.size(),
                                      run->stopped ? NodeOutcome::not_reached : NodeOutcome::not_needed);
    if (run->stopped && run->scope) {
        for (std::size_t p = 0; p < outcomes.size() && p < run->scope->needed.size(); ++p)
            if (!run->scope->needed[p]) outcomes[p] = NodeOutcome::not_needed;
    }
    // Later steps win: a recorded node becomes failed, cached or ran, and a skip record overrides
    // all of these.
    for (const NodeRecord& record : run->records.nodes) {
        const std::size_t at = dag.index.find(record.id);
        if (at == IdIndex::npos) continue;
        outcomes[at] = !record.ok ? NodeOutcome::failed : record.cached ? NodeOutcome::cached : NodeOutcome::ran;
    }
    for (const SkipRecord& skip : run->skipped) {
        const std::size_t at = dag.index.find(skip.id);
        if (at != IdIndex::npos) outcomes[at] = NodeOutcome::skipped;
    }
    return outcomes;
}

// The run diagram as a str, and the number of its arrows.
std::pair<Ref, std::size_t> run_diagram_text(RunObject* run, const DiagramOptions& options) {
    const std::vector<NodeOutcome> outcomes = run_outcomes(run);
    StrWriter text;
    const std::size_t edges = write_run_diagram(dag_of(run), outcomes, options, text);
    return {text.finish(), edges};
}

PyObject* run_to_mermaid(PyObject* self, PyObject*) {
    return run_method([&] { return run_diagram_text(as_run(self), DiagramOptions{}).first; });
}

constexpr Signature run_diagram_sig{"Run.diagram()", {"direction", "legend"}, 0, 0};

PyObject* run_diagram(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_method([&] {
        RunObject* run = as_run(self);
        PyObject* a[2];
        bind_args(run_diagram_sig, args, nargs, kwnames, a);
        DiagramOptions options;
        // `direction` falls back to "auto" when it is not given.
        options.direction = direction_arg(a[0], dag_of(run), "auto");
        // `legend` keeps the default of DiagramOptions unless it is passed.
        if (a[1]) options.legend = convert_arg("legend", [&] { return to_bool(a[1]); });
        return run_diagram_text(run, options).first;
    });
}

PyObject* run_repr_mimebundle(PyObject* self, PyObject*, PyObject*) {
    return run_method([&] {
        RunObject* run = as_run(self);
        DiagramOptions options;
        // `include` and `exclude` are ignored. The direction is the one "auto" would pick.
        options.direction = fitting_direction(dag_of(run));
        auto [text, edges] = run_diagram_text(run, options);
        Ref plain = Ref::checked(PyObject_Repr(self));
        return display_bundle(text.get(), edges, plain.get());
    });
}

// "<quillrun.Run: 14 nodes ran, 1 failed, 85 skipped, 0.0123 s>".
PyObject* run_repr(PyObject* self) {
    RunObject* run = as_run(self);
    std::size_t failed = 0;
    const std::vector<NodeRecord>& records = run->records.nodes;
    // Failures are counted by scanning every record on each repr.
    for (const NodeRecord& record : records) failed += record.ok ? 0 : 1;
    char seconds[32];
    // `%.3g` keeps three significant digits, so 0.012345 seconds shows as "0.0123 s>".
    std::snprintf(seconds, sizeof seconds, "%.3g s>", run->seconds);
    const std::string text = "<quillrun.Run: " + std::to_string(records.size()) +
                             (records.size() == 1 ? " node ran, " : " nodes ran, ") + std::to_string(failed) +
                             " failed, " + std::to_string(run->skipped.size()) + " skipped, " + seconds;
    return PyUnicode_FromString(text.c_str());
}

PyGetSetDef run_getset[] = {
    {"context", run_get_context, nullptr,
     "The final context: a dict of every variable the run wrote or was given; with\n"
     "results=, only the asked results that the run has (in the order asked).",
     nullptr},
    {"nodes", run_get_nodes, nullptr, "One NodeRun per node that ran, in finishing order.", nullptr},
    {"failed", run_get_failed, nullptr, "The NodeRun of each node that failed, in finishing order.", nullptr},
    {"skipped", run_get_skipped, nullptr,
     "The SkippedNode of each node that on_error=\"skip\" kept from running, in execution order.", nullptr},
    {"seconds", run_get_seconds, nullptr, "The wall time of the whole run.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef run_methods[] = {
    {"to_mermaid", run_to_mermaid, METH_NOARGS,
     "to_mermaid($self)\n--\n\nThe run diagram, top down with a legend: diagram(direction='TD')."},
    {"diagram", fastcall(run_diagram), METH_FASTCALL | METH_KEYWORDS,
     "diagram($self, *, direction='auto', legend=True)\n--\n\nThe DAG's Mermaid flowchart with each node in the "
     "class of how the run left it.\n\n"
     "Classes: ran, failed (thick red border), cached (taken from the cache), and, without\n"
     "a fill so that they recede in light and dark themes, skipped (a node it depends on\n"
     "failed), not_needed (outside results=) and not_reached (the run ended first).\n"
     "Labels and names are written as PyDag.diagram() writes them, so the text always\n"
     "renders. legend=True adds a subgraph naming each state drawn with its count.\n\n"
     "direction: 'TD' (top down), 'LR' (left to right), 'TB', 'BT', 'RL', or 'auto':\n"
     "left to right for a DAG wider than it is deep, else top down."},
    {"_repr_mimebundle_", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_repr_mimebundle)),
     METH_VARARGS | METH_KEYWORDS,
     "_repr_mimebundle_($self, include=None, exclude=None)\n--\n\nThe diagram() for notebooks: text/vnd.mermaid, "
     "a Markdown mermaid block,\nand text/plain."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot run_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(run_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(run_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(run_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(run_repr)},
    {Py_tp_getset, run_getset},
    {Py_tp_methods, run_methods},
    {Py_tp_doc, const_cast<char*>("The outcome of PyDag.run(): the final context and every node that ran.")},
    {0, nullptr},
};

PyType_Spec run_spec{
    .name = "quillrun.Run",
    .basicsize = static_cast<int>(sizeof(RunObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = run_slots,
};

}  // namespace

// The types are created in order, and creation stops at the first failure. Types made before it
// stay assigned.
bool create_record_types() {
    node_info_type = make_record_type(node_info_spec, "quillrun.NodeInfo", "One node of a built DAG, as build() made it.",
                                      node_info_fields);
    if (!node_info_type) return false;
    node_run_type =
        make_record_type(node_run_spec, "quillrun.NodeRun", "One node that ran in PyDag.run().", node_run_fields,
                         &node_run_cached);
    if (!node_run_type) return false;
    skipped_node_type = make_record_type(skipped_node_spec, "quillrun.SkippedNode",
                                         "A node that PyDag.run(on_error=\"skip\") did not start, and the failure why.",
                                         skipped_node_fields);
    if (!skipped_node_type) return false;
    run_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&run_spec));
    if (!run_type) return false;
    node_error_type = PyErr_NewExceptionWithDoc("quillrun.NodeError", node_error_doc, PyExc_Exception, nullptr);
    return node_error_type != nullptr;
}

Ref make_node_info(const Node& node) {
    // A null held object, meaning a no-op node, shows as None.
    PyObject* function = static_cast<PyObject*>(node.function->held_object());
    if (!function) function = Py_None;
    Ref dependencies = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(node.dependencies.size())));
    for (std::size_t i = 0; i < node.dependencies.size(); ++i)
        PyTuple_SET_ITEM(dependencies.get(), static_cast<Py_ssize_t>(i),
                         Ref::checked(PyLong_FromUnsignedLongLong(node.dependencies[i])).release());
    return make_record(node_info_type, {Ref::checked(PyLong_FromUnsignedLongLong(node.id)), optional_str(node.label),
                                       Ref::borrow(function), port_dict(node.input_mapping),
                                       port_dict(node.output_mapping), std::move(dependencies),
                                       Ref::borrow(node.branch_entry ? Py_True : Py_False)});
}

// All fields are made before any record is allocated. If allocation fails, each field is released
// and PyError is thrown.
Ref new_node_run(const Dag& dag, NodeNames& names, const NodeRecord& record, void* error_object, Ref spare) {
    const std::size_t at = dag.index.find(record.id);
    // A record id missing from the DAG's index gets a fresh int and a None label.
    Ref id = at == IdIndex::npos ? Ref::checked(PyLong_FromUnsignedLongLong(record.id)) : names.id(dag, at);
    PyObject* label = at == IdIndex::npos ? Py_None : names.label(dag, at);
    PyObject* error = error_object ? static_cast<PyObject*>(error_object) : Py_None;
    Ref seconds = Ref::checked(PyFloat_FromDouble(record.seconds));
    PyObject* fields[] = {id.release(), Py_NewRef(label), Py_NewRef(record.ok ? Py_True : Py_False),
                          Py_NewRef(error), seconds.release()};
    constexpr Py_ssize_t count = std::size(fields);
    // A spare is reused only when its refcount is 1, that is, when this call holds the sole
    // reference and nothing else can see its fields change.
    const bool reused = spare && Py_REFCNT(spare.get()) == 1;
    Ref node = reused ? std::move(spare) : Ref::steal(alloc_node_run());
    if (!node) {
        for (PyObject* field : fields) Py_DECREF(field);
        throw PyError{};
    }
    // The swap puts the new fields in the record and its old items (null for a fresh record) back
    // in `fields`.
    for (Py_ssize_t i = 0; i < count; ++i) std::swap(PyTuple_GET_ITEM(node.get(), i), fields[i]);
    // The hidden slot is set on reused records too; True and False are immortal.
    cached_item(node.get()) = record.cached ? Py_True : Py_False;
    // Without an error, the record holds an int, a str or None, a bool and a
    // float, none of which can lead back to it: the collector need not look
    // at it, as CPython leaves such tuples alone.
    if (error == Py_None) PyObject_GC_UnTrack(node.get());
    else if (!PyObject_GC_IsTracked(node.get())) PyObject_GC_Track(node.get());
    // The spare's old fields go once it holds the new ones.
    for (PyObject* field : fields) Py_XDECREF(field);
    return node;
}

Ref make_node_run(const Dag& dag, NodeNames& names, RunRecords& records, std::size_t i) {
    const std::uint32_t extra = records.nodes[i].extra;
    // When the records already hold a NodeRun for position i, that object is returned as it is.
    if (extra != NodeRecord::no_extra && records.extras[extra].object)
        return Ref::borrow(static_cast<PyObject*>(records.extras[extra].object->get()));
    Ref node = new_node_run(dag, names, records.nodes[i], records.error(i));
    // The records keep their own reference to the new NodeRun, so the next call for i returns it.
    records.object(i) = from_python_owned(Ref(node));
    return node;
}

Ref make_run(PyObject* dag_object, const Dag& dag, NodeNames& names, Ref context, RunRecords records,
             double seconds, std::shared_ptr<const RunScope> scope) {
    // tp_alloc only zeroes the memory, so each C++ member is constructed in place below.
    Ref self = Ref::checked(run_type->tp_alloc(run_type, 0));
    RunObject* run = as_run(self.get());
    // The reference to the PyDag keeps the Dag and NodeNames behind the two raw pointers alive.
    run->dag = Py_NewRef(dag_object);
    run->nodes_of = &dag;
    run->names = &names;
    run->context = context.release();
    run->nodes = nullptr;
    run->seconds = seconds;
    new (&run->records) RunRecords(std::move(records));
    new (&run->skipped) std::vector<SkipRecord>();
    new (&run->scope) std::shared_ptr<const RunScope>(std::move(scope));
    // `skipped` stays empty and `stopped` false until set_skipped and raise_node_error change
    // them.
    run->stopped = false;
    return self;
}

void set_skipped(PyObject* run, std::vector<SkipRecord> skipped) { as_run(run)->skipped = std::move(skipped); }

Ref make_node_error(PyObject* node, PyObject* run) {
    Ref id = Ref::checked(PyObject_GetAttrString(node, "id"));
    Ref label = Ref::checked(PyObject_GetAttrString(node, "label"));
    Ref cause = Ref::checked(PyObject_GetAttrString(node, "error"));
    // Built from str objects, so that a NUL in a label or in the error's text is kept.
    Ref text = label.get() == Py_None ? Ref::checked(PyUnicode_FromFormat("node %S failed", id.get()))
                                      : Ref::checked(PyUnicode_FromFormat("node %S (%U) failed", id.get(), label.get()));
    if (cause.get() != Py_None) {
        // An exception whose str() raises still makes a NodeError, as the
        // callable bridge tells of it.
        Ref told = Ref::steal(PyObject_Str(cause.get()));
        if (!told) {
            PyErr_Clear();
            told = Ref::checked(PyUnicode_FromString("<exception str() failed>"));
        }
        // With an error it becomes, for example, "node 3 (load) failed: ValueError: bad value".
        text = Ref::checked(PyUnicode_FromFormat("%U: %s: %U", text.get(), Py_TYPE(cause.get())->tp_name, told.get()));
    }
    Ref error = Ref::checked(PyObject_CallOneArg(node_error_type, text.get()));
    check(PyObject_SetAttrString(error.get(), "node", node));
    check(PyObject_SetAttrString(error.get(), "run", run));
    // PyException_SetCause steals its reference, hence the release.
    if (cause.get() != Py_None) PyException_SetCause(error.get(), cause.release());
    return error;
}

void raise_node_error(PyObject* run_object, std::size_t position) {
    // The flag is set first, so the Run carried by the error marks its unreached nodes
    // not_reached.
    as_run(run_object)->stopped = true;
    Ref nodes = run_nodes(as_run(run_object));
    // `position` indexes the nodes tuple, which is in finishing order, not the DAG's order.
    Ref error = make_node_error(PyTuple_GET_ITEM(nodes.get(), static_cast<Py_ssize_t>(position)), run_object);
    PyErr_SetObject(node_error_type, error.get());
    // The NodeError is left set as the current exception and PyError carries it up to the caller.
    throw PyError{};
}

}  // namespace quillrun::py
