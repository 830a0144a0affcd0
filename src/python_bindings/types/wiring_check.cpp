// The wiring check as Python sees it: records, WiringError, signatures.
#include "python_bindings/types/wiring_check.hpp"

#include <unordered_map>

#include "dag/plan/wiring.hpp"
#include "python_bindings/bridge/args.hpp"
#include "python_bindings/bridge/callable_node.hpp"
#include "python_bindings/bridge/convert.hpp"

namespace quillrun::py {

// check_dag runs check_wiring on a PyDag's nodes and returns the problems found as a tuple of
// WiringProblem struct-sequence records. raise_wiring_error folds such a tuple into a WiringError
// and attaches the tuple as .problems. call_problem tests whether a callable binds as
// function(inputs, variant), first from a plain function's code and otherwise through
// inspect.signature. create_wiring_types must run before check_dag and raise_wiring_error, which
// read the type globals it sets.
PyTypeObject* wiring_problem_type = nullptr;
PyObject* wiring_error_type = nullptr;

namespace {

// The field order fixes the record's items: check_dag fills them by index, 0 to 5, in this order.
PyStructSequence_Field wiring_problem_fields[] = {
    {"kind", "'missing_variable', 'unordered_read', 'unordered_writes' or 'bad_signature'"},
    {"node", "the id of the node the problem is found at"},
    {"label", "that node's label, or None"},
    {"variable", "the context variable concerned, or None for 'bad_signature'"},
    {"other", "the id of the other node writing the variable, or None"},
    {"message", "the problem in words, naming the nodes by id and label"},
    {nullptr, nullptr},
};
// All six fields are in the sequence part, so a record unpacks like a 6-tuple.
PyStructSequence_Desc wiring_problem_desc = {
    "quillrun.WiringProblem", "One wiring problem that PyDag.check() found.", wiring_problem_fields, 6};

constexpr const char* wiring_error_doc =
    "Raised by PyDag.run(check=True) before any node starts when the DAG's wiring has\n"
    "problems; .problems holds them as WiringProblem records (as PyDag.check() returns them).";

const char* kind_name(WiringKind kind) {
    switch (kind) {
        case WiringKind::missing_variable: return "missing_variable";
        case WiringKind::unordered_read: return "unordered_read";
        case WiringKind::unordered_writes: return "unordered_writes";
        case WiringKind::bad_signature: return "bad_signature";
    }
    // Returned for a value outside the four enumerators.
    return "?";
}

Ref id_or_none(std::optional<NodeId> id) {
    return id ? Ref::checked(PyLong_FromUnsignedLongLong(*id)) : Ref::borrow(Py_None);
}

// Whether a plain function can take two positional arguments, read off its
// code: no call into inspect for the common case.
bool function_takes_two(PyObject* function) {
    // Read straight from the function object; this is only called for objects that
    // PyFunction_Check accepts.
    const auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function));
    PyObject* defaults = PyFunction_GET_DEFAULTS(function);
    PyObject* kwdefaults = PyFunction_GET_KW_DEFAULTS(function);
    const Py_ssize_t positional = code->co_argcount;
    const Py_ssize_t with_default = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    const Py_ssize_t keyword_defaults = kwdefaults ? PyDict_GET_SIZE(kwdefaults) : 0;
    const bool varargs = (code->co_flags & CO_VARARGS) != 0;
    // def f(inputs, variant, extra=0) has 3 positional parameters and 1 default, leaving 2
    // required, so it passes. def f(x) has 1 positional parameter and no *args, so it goes on to
    // inspect. Keyword-only parameters pass only when each one has a default.
    return (varargs || positional >= 2) && positional - with_default <= 2 &&
           code->co_kwonlyargcount == keyword_defaults;
}

}  // namespace

std::string call_problem(PyObject* callable) {
    // A false result from function_takes_two is not a problem in itself; the general check below
    // decides.
    if (PyFunction_Check(callable) && function_takes_two(callable)) return {};
    Ref inspect = Ref::checked(PyImport_ImportModule("inspect"));
    Ref signature = Ref::steal(PyObject_CallMethod(inspect.get(), "signature", "O", callable));
    if (!signature) {
        // A ValueError or TypeError from inspect.signature means no signature can be read, so the
        // callable is let through; any other exception propagates.
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) throw PyError{};
        PyErr_Clear();  // builtins without a signature pass
        return {};
    }
    // Binding two Nones tests only whether the callable can be called as function(inputs,
    // variant); a TypeError from bind carries the reason.
    Ref bound = Ref::steal(PyObject_CallMethod(signature.get(), "bind", "OO", Py_None, Py_None));
    if (bound) return {};
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyError{};
    Ref error = Ref::steal(PyErr_GetRaisedException());
    Ref text = Ref::checked(PyObject_Str(error.get()));
    Ref shown = Ref::checked(PyObject_Repr(callable));
    return "has a callable that cannot be called as function(inputs, variant): " + to_utf8(shown.get()) + ": " +
           to_utf8(text.get());
}

bool create_wiring_types() {
    // Both globals are set here; a false return reports the first one that could not be created.
    wiring_problem_type = PyStructSequence_NewType(&wiring_problem_desc);
    if (!wiring_problem_type) return false;
    // WiringError subclasses ValueError, so an except ValueError clause also catches it.
    wiring_error_type = PyErr_NewExceptionWithDoc("quillrun.WiringError", wiring_error_doc, PyExc_ValueError, nullptr);
    return wiring_error_type != nullptr;
}

Ref check_dag(PyDagObject* object, const std::vector<std::string>& seeds) {
    const Dag& dag = object->dag;
    // The slot plan is built on the first check and cached on the object for later calls.
    if (!object->plan) object->plan = std::make_shared<const SlotPlan>(dag.nodes);
    const SlotPlan& plan = *object->plan;
    std::vector<bool> seeded(plan.size(), false);
    for (const std::string& name : seeds)
        if (const std::optional<Slot> slot = plan.find(name)) seeded[*slot] = true;

    // One look per distinct callable: nodes often share one.
    std::vector<std::string> signature_problems(dag.nodes.size());
    std::unordered_map<PyObject*, std::string> seen;
    for (std::size_t p = 0; p < dag.nodes.size(); ++p) {
        // Only PythonCallableNode nodes are checked; every other node keeps an empty signature
        // problem.
        if (!dynamic_cast<const PythonCallableNode*>(dag.nodes[p].function.get())) continue;
        PyObject* callable = static_cast<PyObject*>(dag.nodes[p].function->held_object());
        // try_emplace inserts an entry only for an unseen callable, so ten nodes that share one
        // callable cost a single call_problem.
        auto [at, fresh] = seen.try_emplace(callable);
        if (fresh) at->second = call_problem(callable);
        signature_problems[p] = at->second;
    }

    const std::vector<WiringProblem> problems = check_wiring(dag, plan, seeded, signature_problems);
    Ref tuple = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(problems.size())));
    for (std::size_t i = 0; i < problems.size(); ++i) {
        const WiringProblem& problem = problems[i];
        const std::size_t at = dag.index.find(problem.node);
        const std::string* label = dag.nodes[at].label;
        Ref items[] = {
            Ref::checked(PyUnicode_FromString(kind_name(problem.kind))),
            id_or_none(problem.node),
            label ? make_str(*label) : Ref::borrow(Py_None),
            problem.kind == WiringKind::bad_signature ? Ref::borrow(Py_None) : make_str(problem.variable),
            id_or_none(problem.other),
            make_str(describe(dag, problem)),
        };
        Ref record = Ref::checked(PyStructSequence_New(wiring_problem_type));
        // PyStructSequence_SetItem steals each reference, hence release().
        for (Py_ssize_t k = 0; k < 6; ++k) PyStructSequence_SetItem(record.get(), k, items[k].release());
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), record.release());
    }
    return tuple;
}

void raise_wiring_error(PyObject* problems) {
    const Py_ssize_t count = PyTuple_GET_SIZE(problems);
    // For example, two problems give "2 wiring problems:" followed by one "\n  - " line per
    // message.
    std::string text = std::to_string(count) + (count == 1 ? " wiring problem" : " wiring problems") + ":";
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref message = Ref::checked(PyObject_GetAttrString(PyTuple_GET_ITEM(problems, i), "message"));
        text += "\n  - " + to_utf8(message.get());
    }
    Ref error = Ref::checked(PyObject_CallOneArg(wiring_error_type, make_str(text).get()));
    // The problems tuple is attached as .problems before the error becomes the current exception.
    check(PyObject_SetAttrString(error.get(), "problems", problems));
    PyErr_SetObject(wiring_error_type, error.get());
    throw PyError{};
}

}  // namespace quillrun::py
