// A run given a cache: the cache's plan, and the node function of a cached
// or stored node.
#include "python_bindings/run/cache_hook.hpp"

#include "python_bindings/bridge/args.hpp"
#include "python_bindings/bridge/callable_node.hpp"
#include "python_bindings/bridge/failures.hpp"
#include "python_bindings/bridge/convert.hpp"
#include "python_bindings/runtime/gil.hpp"

namespace quillrun::py {

namespace {

// What the cache decides for a node (one byte per node position).
enum Action : unsigned char { leave_out = 0, run_and_store = 1, run_only = 2, load = 3 };

// Stands for a node's function in a run with a cache: a loaded node takes
// its outputs from the run's session (`_load(position)`, a dict by result
// name) instead of calling the function; a stored node calls it and hands
// what it returned to the session (`_ran(position, dict)`) before the
// outputs reach the context, so that no later node can have changed them.
class CachedFunction final : public NodeFunction {
public:
    // GIL held.
    CachedFunction(NodeFunctionPtr inner, Ref session, std::size_t position, bool load)
        : inner_(std::move(inner)), session_(std::move(session)), position_(position), load_(load) {}

    // With a load, the wrapped function is never called: the node's results come from the
    // session's `_load(position)` dict. If may_start(call) refuses the call, the GIL is released
    // and the call returns as may_start left it.
    void call(const NodePorts& ports, const ValueMap& variant_params, NodeCall& call) const override {
        if (load_) {
            GilScope gil;
            if (!may_start(call)) {
                gil.leave();
                return;
            }
            try {
                Ref outputs = Ref::checked(PyObject_CallMethod(session_.get(), "_load", "n", position()));
                // A non-dict answer fails the load with TypeError. results_from_dict then fills
                // `ports.results` from the dict.
                if (!PyDict_Check(outputs.get())) raise(PyExc_TypeError, "the cache loaded no dict of outputs");
                results_from_dict(outputs.get(), ports);
            } catch (PyError& error) {
                // Any failure while loading or unpacking empties every result slot, so no part of
                // a half-read load reaches the context. settle_raised then records the exception
                // in `call`.
                for (auto& result : ports.results) result.reset();
                settle_raised(error, call);
            }
            call.returned = gil.leave();
            return;
        }
        // A stored node first runs the wrapped function as it is. Only a call that ends with
        // status ok has its outputs handed to the session. A failed or interrupted call returns
        // untouched and stores nothing.
        inner_->call(ports, variant_params, call);
        if (call.status != CallStatus::ok) return;
        GilScope gil;
        try {
            Ref outputs = Ref::checked(PyDict_New());
            // Result slots the function left empty are skipped, so the dict holds only the outputs
            // produced. Each value is keyed by `output_mapping[i].first`, so `output_mapping` must
            // be indexed in step with `results`.
            for (std::size_t i = 0; i < ports.results.size(); ++i) {
                if (!ports.results[i]) continue;
                Ref value = to_python(*ports.results[i]);
                Ref name = make_str(ports.output_mapping[i].first);
                if (PyDict_SetItem(outputs.get(), name.get(), value.get()) < 0) throw PyError{};
            }
            // The value `_ran` returns is not used; it is held only so its reference is released.
            Ref done = Ref::checked(PyObject_CallMethod(session_.get(), "_ran", "nO", position(), outputs.get()));
        } catch (PyError& error) {
            // A failed store leaves the node's outputs in place and its status ok. Only an
            // exception that is_interrupt accepts turns the call into an interrupted one.
            Ref raised = error.take();
            if (is_interrupt(raised.get())) {
                call.status = CallStatus::interrupted;
                call.error = from_python_owned(std::move(raised));
            } else {  // the cache reports its own failures: anything else is a fault of its own
                // Any other exception is restored as the current one and reported through
                // PyErr_WriteUnraisable with the session as its context, so the node still counts
                // as having run.
                PyErr_SetRaisedException(raised.release());
                PyErr_WriteUnraisable(session_.get());
            }
        }
        gil.leave();
    }

    // Forwarding to the wrapped function means make_node_info shows the node's own callable, not
    // this wrapper.
    void* held_object() const noexcept override { return inner_->held_object(); }

private:
    // The `"n"` format of PyObject_CallMethod takes a Py_ssize_t, hence the cast.
    Py_ssize_t position() const noexcept { return static_cast<Py_ssize_t>(position_); }

    NodeFunctionPtr inner_;
    Ref session_;
    std::size_t position_;
    bool load_;
};

}  // namespace

// The flow is: ask `cache._start` for one action per node, check the answer, then build a copy of
// the DAG whose stored and loaded nodes are wrapped in CachedFunction. It also builds the scope of
// the nodes still needed.
CachedRun start_cached_run(PyObject* dag_object, const Dag& dag, PyObject* cache, PyObject* inputs,
                           PyObject* overrides, bool parallel, const RunScope* scope,
                           const std::optional<std::vector<std::string>>& results, std::size_t slots) {
    const std::size_t n = dag.nodes.size();
    Ref start = Ref::steal(PyObject_GetAttrString(cache, "_start"));
    if (!start) {
        // Only a missing `_start` attribute becomes the type-mismatch TypeError. Any other failure
        // of the lookup propagates as it is.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
        PyErr_Clear();
        raise_type_mismatch(cache, "quillrun.Cache");
    }
    // With a scope, `_start` receives a tuple with one bool per node position; without one it
    // receives None.
    Ref scope_arg = Ref::borrow(Py_None);
    if (scope) {
        scope_arg = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(n)));
        for (std::size_t p = 0; p < n; ++p)
            PyTuple_SET_ITEM(scope_arg.get(), static_cast<Py_ssize_t>(p), Py_NewRef(scope->needed[p] ? Py_True : Py_False));
    }
    // The asked result names go as a list of str, or None when none were asked.
    Ref results_arg = Ref::borrow(Py_None);
    if (results) {
        results_arg = Ref::checked(PyList_New(static_cast<Py_ssize_t>(results->size())));
        for (std::size_t i = 0; i < results->size(); ++i)
            PyList_SET_ITEM(results_arg.get(), static_cast<Py_ssize_t>(i), make_str((*results)[i]).release());
    }
    PyObject* args[] = {dag_object,          inputs ? inputs : Py_None,       parallel ? Py_True : Py_False,
                        scope_arg.get(),     results_arg.get(),               overrides ? overrides : Py_None};
    // `_start` is called positionally as (dag, inputs, parallel, scope, results, overrides), with
    // None for each absent one.
    Ref started = Ref::checked(PyObject_Vectorcall(start.get(), args, 6, nullptr));
    // For a DAG of 3 nodes, the answer must be a 2-tuple whose first item is a bytes of length
    // exactly 3, one Action per node position.
    if (!PyTuple_Check(started.get()) || PyTuple_GET_SIZE(started.get()) != 2 ||
        !PyBytes_Check(PyTuple_GET_ITEM(started.get(), 0)) ||
        static_cast<std::size_t>(PyBytes_GET_SIZE(PyTuple_GET_ITEM(started.get(), 0))) != n)
        raise(PyExc_TypeError, "cache._start() must return (bytes with one action per node, session)");
    const auto* actions = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(PyTuple_GET_ITEM(started.get(), 0)));
    Ref session = Ref::borrow(PyTuple_GET_ITEM(started.get(), 1));
    // Any byte above `load` (3) is rejected here, so the cast below only ever sees the four
    // declared actions.
    for (std::size_t p = 0; p < n; ++p)
        if (actions[p] > load) raise(PyExc_ValueError, "cache._start() returned an unknown action");

    CachedRun run;
    // The caller's Dag is left as it is. Only run_and_store and load nodes get a wrapping function
    // in the copy; run_only and leave_out nodes keep their own.
    auto copy = std::make_shared<Dag>(dag);
    run.loaded.assign(n, false);
    bool left_out = false;
    auto made = std::make_shared<RunScope>();
    made->needed.assign(n, false);
    // `kept` is taken from the given scope or, with no scope, set to true for all `slots`.
    made->kept = scope ? scope->kept : std::vector<bool>(slots, true);
    for (std::size_t p = 0; p < n; ++p) {
        const Action action = static_cast<Action>(actions[p]);
        made->needed[p] = action != leave_out;
        left_out = left_out || action == leave_out;
        if (action == run_and_store || action == load) {
            copy->nodes.replace_function(
                p, std::make_shared<const CachedFunction>(dag.nodes[p].function, session, p, action == load));
            run.loaded[p] = action == load;
        }
    }
    run.dag = std::move(copy);
    // With no scope given and no node left out (for example every action is run_only or
    // run_and_store), `scope` stays null, meaning every node.
    if (scope || left_out) run.scope = std::move(made);
    return run;
}

}  // namespace quillrun::py
