// PyDag: running a built graph, inspecting it and drawing it.
#include <algorithm>
#include <chrono>
#include <new>

#include "dag/diagram/mermaid.hpp"
#include "dag/plan/run_plan.hpp"
#include "dag/run/engine.hpp"
#include "python_bindings/bridge/args.hpp"
#include "python_bindings/bridge/convert.hpp"
#include "python_bindings/bridge/display.hpp"
#include "python_bindings/bridge/failures.hpp"
#include "python_bindings/runtime/gil.hpp"
#include "python_bindings/bridge/method.hpp"
#include "python_bindings/types/objects.hpp"
#include "python_bindings/run/progress.hpp"
#include "python_bindings/runtime/python_version.hpp"
#include "python_bindings/run/cache_hook.hpp"
#include "python_bindings/run/records.hpp"
#include "python_bindings/run/run_control.hpp"
#include "python_bindings/bridge/str_writer.hpp"
#include "python_bindings/types/wiring_check.hpp"

namespace quillrun::py {

namespace {

constexpr Signature execute_sig{"PyDag.execute()", {"parallel", "max_threads"}, 0};
constexpr Signature to_mermaid_sig{"PyDag.to_mermaid()", {}, 0};
// Each method's `a` array follows its signature's name order: for run(), a[0] is inputs, a[3]
// on_error, a[7] results, a[8] overrides and a[9] cache.
constexpr Signature run_sig{"PyDag.run()",
                            {"inputs", "parallel", "max_threads", "on_error", "on_node", "progress", "check", "results",
                             "overrides", "cache"},
                            0,
                            1};
constexpr Signature check_sig{"PyDag.check()", {"inputs"}, 0};
constexpr Signature diagram_sig{"PyDag.diagram()", {"direction"}, 0, 0};

PyDagObject* as_dag(PyObject* self) { return reinterpret_cast<PyDagObject*>(self); }

// Treats an argument that was left out (NULL) and one passed as None alike.
bool given(PyObject* arg) { return arg && arg != Py_None; }

// Python code cannot construct a PyDag; every instance comes from wrap_dag, which builds the C++
// fields in place.
PyObject* dag_new(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined");
    return nullptr;
}

// Visits the heap type and every Python object held by a node function. This lets the collector
// find cycles that run through a callable referring back to this DAG.
int dag_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    for (const NodeFunctionPtr& function : as_dag(self)->dag.nodes.held_functions())
        Py_VISIT(static_cast<PyObject*>(function->held_object()));
    return 0;
}

// Only a DAG that nothing uses any more is ever cleared: a running one is
// referenced by its caller, and by its workers while they outlive the call.
int dag_clear(PyObject* self) {
    // A DAG in use by a method has a nonzero borrow and is left untouched. The node functions are
    // moved into `cleared`, which is destroyed only when the call returns, after every field has
    // been reset. Any Python code run by dropping a callable therefore finds this object already
    // empty.
    PyDagObject* py_dag = as_dag(self);
    if (py_dag->borrow != 0) return 0;
    Dag cleared = std::move(py_dag->dag);
    py_dag->dag = Dag{};
    py_dag->plan.reset();
    py_dag->flow.reset();
    py_dag->keys.clear();
    py_dag->names.clear();
    return 0;
}

// The fields were built with placement new in wrap_dag, so each is destroyed by hand. Untracking
// comes first, so the collector never traverses a half-destroyed object. The type is released last
// because each instance of a heap type holds a reference to it.
void dag_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    PyDagObject* py_dag = as_dag(self);
    py_dag->keys.~vector();
    py_dag->names.~NodeNames();
    py_dag->flow.~shared_ptr();
    py_dag->plan.~shared_ptr();
    py_dag->dag.~Dag();
    type->tp_free(self);
    Py_DECREF(type);
}

// When the argument is absent the result is false. Otherwise it goes through to_bool, and
// convert_arg names the argument in any error.
bool bool_arg(const char* name, PyObject* arg) {
    return arg ? convert_arg(name, [&] { return to_bool(arg); }) : false;
}

// Without a value there is no thread limit.
std::optional<std::uint64_t> max_threads_arg(PyObject* arg) {
    if (!given(arg)) return std::nullopt;
    return convert_arg("max_threads", [&] { return to_u64(arg); });
}

// A parallel run needs workers to take the GIL, which no thread but the one
// finalizing the interpreter may do once it finalizes: such a run, started
// by a finalizer at exit, is refused (as CPython refuses to start threads
// then) rather than left waiting for workers that would never run.
void refuse_workers_at_exit(Scheduler scheduler) {
    // Py_IsInitialized is false once finalization has begun. A sequential run needs no other
    // thread, so it may still go ahead.
    if (scheduler != Scheduler::sequential && !Py_IsInitialized())
        raise(finalization_error_type(), "can't start a parallel run's threads at interpreter shutdown");
}

// Runs the engine with the GIL released and returns the final context. An
// interrupt that ended the run, a hook's exception or a fault is raised once
// the GIL is back. `copy`: the Dag to run in place of self's (a cached run's).
ExecutionContext run_released(PyObject* self, RunOptions options, PythonRunControl& control, bool keep_gil = false,
                              std::shared_ptr<const Dag> copy = nullptr) {
    // Only a run with workers gets a keepalive: a new reference to self, dropped through
    // release_reference. That call queues the decrement when the last holder is a worker without
    // the GIL. With a cached copy, the keepalive becomes a pair holding both this reference and
    // the copied Dag.
    if (options.scheduler != Scheduler::sequential) {
        // Workers an interrupt leaves running keep the DAG alive.
        std::shared_ptr<const void> held(Py_NewRef(self), [](const void* dag) {
            release_reference(static_cast<PyObject*>(const_cast<void*>(dag)));
        });
        if (copy) held = std::make_shared<const std::pair<std::shared_ptr<const void>, std::shared_ptr<const Dag>>>(
                      std::move(held), copy);
        options.keepalive = std::move(held);
    }
    const Dag& dag = copy ? *copy : as_dag(self)->dag;
    ExecutionContext context;
    std::exception_ptr fault;
    bool abandoned = false;
    {
        // run() keeps the GIL on this thread from one node to the next when
        // this thread runs them all; execute() hands it over at every node.
        ReleasedGil released(keep_gil);
        try {
            context = execute(dag, std::move(options));
        } catch (const RunAbandoned&) {
            abandoned = true;
        } catch (...) {
            if (is_thread_exit()) park_unwound_thread();
            fault = std::current_exception();
        }
    }
    // After the GIL returns, the control is closed and the reference changes the workers queued
    // are applied. Only then are errors raised: an interrupt first, then an abandonment, then a
    // fault. This way every queued decrement has been applied whichever of them is raised.
    control.close();
    apply_pending_changes();
    control.raise_if_interrupted();
    if (abandoned) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw PyError{};
    }
    if (fault) std::rethrow_exception(fault);
    return context;
}

// The options of a run of `dag`, with its slot plan, made by its first run.
RunOptions options_for(PyDagObject* py_dag) {
    // The slot plan is made on the first run and shared through the shared_ptr with every later
    // run and with the context it seeds.
    if (!py_dag->plan) py_dag->plan = std::make_shared<const SlotPlan>(py_dag->dag.nodes);
    RunOptions options;
    options.plan = py_dag->plan;
    return options;
}

// The prerequisites of `dag`'s nodes, made when first needed.
const std::shared_ptr<const Dataflow>& flow_of(PyDagObject* py_dag) {
    // The dataflow is computed from the plan, so the plan is made first when missing. Both are
    // kept, so run(parallel=True) and `prerequisites` reuse one Dataflow.
    if (!py_dag->plan) py_dag->plan = std::make_shared<const SlotPlan>(py_dag->dag.nodes);
    if (!py_dag->flow) py_dag->flow = std::make_shared<const Dataflow>(compute_dataflow(py_dag->dag, *py_dag->plan));
    return py_dag->flow;
}

// The final context as a dict, its values handed over: the context holds
// none of its variables afterwards, and the references it held are dropped
// here, with the GIL. The str of a variable's name is made the first time a
// run returns it and kept for every later run.
Ref context_to_dict(PyDagObject* py_dag, ExecutionContext& context) {
    // The dict is sized for every context entry up front. `keys` holds one cached str per slot and
    // is resized only while its length differs from the plan's.
    Ref dict = Ref::checked(new_dict_sized(static_cast<Py_ssize_t>(context.size())));
    std::vector<Ref>& keys = py_dag->keys;
    const std::size_t slots = context.plan().size();
    if (keys.size() != slots) keys.resize(slots);
    context.drain([&](Slot slot, ContextValue& value) {
        if (!keys[slot]) keys[slot] = make_str(context.plan().name(slot));
        PyObject* key = keys[slot].get();
        // For an object, the context's own reference is taken out of the value. PyDict_SetItem
        // adds a reference of its own, so the taken one is dropped afterwards in both outcomes. On
        // failure, the PyError is made before the reference is dropped, since dropping it can run
        // a finalizer.
        if (auto* object = std::get_if<ObjectRef>(&value)) {
            PyObject* owned = static_cast<PyObject*>(object->release());
            if (PyDict_SetItem(dict.get(), key, owned) < 0) {
                PyError error;
                release_reference_holding_gil(owned);
                throw error;
            }
            release_reference_holding_gil(owned);
        } else {
            // Values that are not Python objects are converted by set_item.
            set_item(dict.get(), key, value);
        }
    });
    // Entries stored under names with no slot in the plan (see results_to_dict, which looks inputs
    // up here) are added last, each with a fresh key str.
    for (const auto& [name, value] : context.unnamed()) set_item(dict.get(), make_str(name).get(), value);
    return dict;
}

// execute() runs by levels when parallel, and with default RunSettings, so nothing is recorded.
// The GIL is released for the whole run, since keep_gil stays false.
PyObject* dag_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_method([&] {
        PyDagObject* py_dag = as_dag(self);
        SharedBorrow borrow(py_dag);
        PyObject* a[2];
        bind_args(execute_sig, args, nargs, kwnames, a);
        RunOptions options = options_for(py_dag);
        options.scheduler = bool_arg("parallel", a[0]) ? Scheduler::levels : Scheduler::sequential;
        options.max_threads = max_threads_arg(a[1]);
        refuse_workers_at_exit(options.scheduler);
        auto control = std::make_shared<PythonRunControl>(py_dag->dag, RunSettings{}, options.scheduler);
        options.control = control;
        ExecutionContext context = run_released(self, std::move(options), *control);
        return context_to_dict(py_dag, context);
    });
}

// The seed of a run's context: a mapping of str to objects, kept as they are.
ValueMap inputs_arg(PyObject* arg, const char* name = "inputs") {
    // Absent or None gives an empty context. A dict gives its items through PyDict_Items; any
    // other object with items() goes through PyMapping_Items. Both yield a list of pairs. A name
    // seen twice keeps its later value, because of insert_or_assign.
    ValueMap context;
    if (!given(arg)) return context;
    return convert_arg(name, [&] {
        // A value that is neither a dict nor has items() fails as a type mismatch, named after the
        // argument.
        if (!PyDict_Check(arg) && !PyObject_HasAttrString(arg, "items")) raise_type_mismatch(arg, "Mapping[str, Any]");
        Ref items = PyDict_Check(arg) ? Ref::checked(PyDict_Items(arg)) : Ref::checked(PyMapping_Items(arg));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject* item = PyList_GET_ITEM(items.get(), i);
            if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) raise(PyExc_TypeError, "items() must give pairs");
            context.insert_or_assign(to_utf8(PyTuple_GET_ITEM(item, 0)), from_python(PyTuple_GET_ITEM(item, 1)));
        }
        return context;
    });
}

// The names of results=: an iterable of str, not a str itself.
std::vector<std::string> results_arg(PyObject* arg) {
    return convert_arg("results", [&] {
        // A str is itself iterable, so it is refused outright; otherwise "ab" would ask for the
        // results 'a' and 'b'.
        if (PyUnicode_Check(arg)) raise(PyExc_TypeError, "results must be an iterable of names, not a str");
        Ref iterator = Ref::steal(PyObject_GetIter(arg));
        if (!iterator) {
            PyErr_Clear();
            raise_type_mismatch(arg, "Iterable[str]");
        }
        std::vector<std::string> names;
        while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) names.push_back(to_utf8(item.get()));
        if (PyErr_Occurred()) throw PyError{};
        return names;
    });
}

// The scope of a run asked for `names`: the nodes that write them and their
// ancestors. ValueError naming every result that no node writes and the
// inputs do not give.
std::shared_ptr<RunScope> scope_for(const Dag& dag, const SlotPlan& plan, const ValueMap& initial,
                                          const std::vector<std::string>& names) {
    // A node's last output_mapping.size() ports are the slots it writes. For example, ports [x, y,
    // z] with one output mark only z as written.
    std::vector<bool> written(plan.size(), false);
    for (std::size_t p = 0; p < dag.nodes.size(); ++p)
        for (Slot s : plan.ports(p).last(dag.nodes[p].output_mapping.size())) written[s] = true;
    auto scope = std::make_shared<RunScope>();
    scope->kept.assign(plan.size(), false);
    std::vector<Slot> slots;
    std::string unknown;
    for (const std::string& name : names) {
        const std::optional<Slot> slot = plan.find(name);
        if (slot) {
            scope->kept[*slot] = true;
            slots.push_back(*slot);
        }
        // A name is accepted when a node writes its slot or the inputs give it. Only names with a
        // slot are marked kept, so an input-only name with no slot is accepted without being kept.
        // Every other name joins the message, for example "'a', 'b'", so one ValueError lists them
        // all.
        if ((slot && written[*slot]) || initial.count(name)) continue;
        unknown += (unknown.empty() ? "'" : ", '") + name + "'";
    }
    if (!unknown.empty()) {
        PyErr_Format(PyExc_ValueError, "results: no node writes %s and the inputs do not give it", unknown.c_str());
        throw PyError{};
    }
    // The needed nodes come from the slots of the asked names only. Names given just by the inputs
    // add nothing here.
    scope->needed = needed_nodes(dag, plan, slots);
    return scope;
}

// The scope of a run given `overrides`, which are checked and then moved
// into `initial`: the nodes writing them do not run, nor any node needed
// only for those (see needed_with_overrides). ValueError for an override of
// a variable no node writes or that `initial` gives too, and for a node
// writing an overridden variable and one that is not.
std::shared_ptr<const RunScope> override_scope(const Dag& dag, const SlotPlan& plan, ValueMap& initial,
                                               ValueMap overrides, const std::optional<std::vector<std::string>>& names) {
    std::vector<bool> written(plan.size(), false);
    for (std::size_t p = 0; p < dag.nodes.size(); ++p)
        for (Slot s : plan.ports(p).last(dag.nodes[p].output_mapping.size())) written[s] = true;
    std::vector<bool> overridden(plan.size(), false);
    std::string unknown;
    for (const auto& [name, value] : overrides) {
        // A name given both as an input and as an override is refused at once. This is checked
        // before the name's slot is looked up.
        if (initial.count(name)) {
            PyErr_Format(PyExc_ValueError, "overrides: '%s' is given in inputs too", name.c_str());
            throw PyError{};
        }
        const std::optional<Slot> slot = plan.find(name);
        // An override must name a slot that some node writes. Every other name is collected, so
        // that one error lists them all.
        if (slot && written[*slot]) {
            overridden[*slot] = true;
        } else {
            unknown += (unknown.empty() ? "'" : ", '") + name + "'";
        }
    }
    if (!unknown.empty()) {
        PyErr_Format(PyExc_ValueError, "overrides: no node writes %s (a run's own values go in inputs)",
                     unknown.c_str());
        throw PyError{};
    }
    // A node that writes several variables must have all of them overridden or none. `given_one`
    // finds an overridden output and `left_out` one that is not; the error is raised only when
    // both are found. For example, a node writing a and b with overrides {a} fails, naming 'a' and
    // 'b'.
    for (std::size_t p = 0; p < dag.nodes.size(); ++p) {
        const Node& node = dag.nodes[p];
        const auto writes = plan.ports(p).last(node.output_mapping.size());
        const auto given_one = std::find_if(writes.begin(), writes.end(), [&](Slot s) { return overridden[s]; });
        const auto left_out = std::find_if(writes.begin(), writes.end(), [&](Slot s) { return !overridden[s]; });
        if (given_one == writes.end() || left_out == writes.end()) continue;
        const std::string who = "node " + std::to_string(node.id) + (node.label ? " (" + *node.label + ")" : "");
        PyErr_Format(PyExc_ValueError, "overrides: %s writes '%s' and '%s': give both or neither", who.c_str(),
                     std::string(plan.name(*given_one)).c_str(), std::string(plan.name(*left_out)).c_str());
        throw PyError{};
    }
    // The overrides are moved into `initial` only after every check has passed, so a failing call
    // leaves the inputs as they were. scope_for then counts overridden names as given.
    for (auto& [name, value] : overrides) initial.insert_or_assign(name, std::move(value));
    std::shared_ptr<RunScope> scope;
    std::vector<Slot> slots;
    // With results, scope_for checks the names and sets which slots are kept, and its `needed` is
    // then replaced below. Without results, every slot is kept.
    if (names) {
        scope = scope_for(dag, plan, initial, *names);
        for (const std::string& name : *names)
            if (const std::optional<Slot> slot = plan.find(name)) slots.push_back(*slot);
    } else {
        scope = std::make_shared<RunScope>();
        scope->kept.assign(plan.size(), true);
    }
    std::optional<std::span<const Slot>> results;
    if (names) results = std::span<const Slot>(slots);
    // `needed` leaves out the writers of overridden slots and any node needed only by them. It is
    // limited to the asked results when there are some.
    scope->needed = needed_with_overrides(dag, plan, results, overridden);
    return scope;
}

// The skipped nodes in execution order: a parallel run passes them in
// whatever order their dependencies settle.
std::vector<SkipRecord> in_execution_order(const Dag& dag, std::vector<SkipRecord> skipped) {
    // Lists with fewer than two entries need no sorting. `rank` maps each node position, through
    // dag.index, to its place in execution_order, and the records are sorted by that place.
    if (skipped.size() < 2) return skipped;
    std::vector<std::size_t> rank(dag.nodes.size());
    for (std::size_t i = 0; i < dag.execution_order.size(); ++i) rank[dag.index.find(dag.execution_order[i])] = i;
    std::sort(skipped.begin(), skipped.end(), [&](const SkipRecord& a, const SkipRecord& b) {
        return rank[dag.index.find(a.id)] < rank[dag.index.find(b.id)];
    });
    return skipped;
}

// The asked results of a finished run as a dict, in the order asked; a
// result no node wrote (its writer failed or was skipped) is left out.
Ref results_to_dict(const ExecutionContext& context, const std::vector<std::string>& names) {
    // Results come back in the order asked, because dicts keep insertion order. A name asked twice
    // is set twice under one key, so it appears once.
    Ref dict = Ref::checked(PyDict_New());
    for (const std::string& name : names) {
        const ContextValue* value = nullptr;
        if (const std::optional<Slot> slot = context.plan().find(name)) value = context.find(*slot);
        if (!value) {
            const auto seed = context.unnamed().find(name);
            if (seed != context.unnamed().end()) value = &seed->second;
        }
        if (value) set_item(dict.get(), make_str(name).get(), *value);
    }
    return dict;
}

// The records of `problems` at nodes that run.
Ref problems_in_scope(const Dag& dag, PyObject* problems, const std::vector<bool>& needed) {
    // Item 1 of each WiringProblem is read as its node id, and `needed`, indexed by node position,
    // decides whether the problem is kept.
    Ref kept = Ref::checked(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(problems); ++i) {
        PyObject* problem = PyTuple_GET_ITEM(problems, i);
        const NodeId id = PyLong_AsUnsignedLongLong(PyStructSequence_GetItem(problem, 1));
        if (needed[dag.index.find(id)] && PyList_Append(kept.get(), problem) < 0) throw PyError{};
    }
    return Ref::checked(PyList_AsTuple(kept.get()));
}

// Arguments are all converted and checked before the wiring check and the cache start, and those
// come before anything runs. parallel=True selects the dataflow scheduler, with the DAG's cached
// Dataflow. Records are always kept, with node names taken from the DAG's shared NodeNames.
PyObject* dag_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_method([&] {
        PyDagObject* py_dag = as_dag(self);
        SharedBorrow borrow(py_dag);
        PyObject* a[10];
        bind_args(run_sig, args, nargs, kwnames, a);
        RunOptions options = options_for(py_dag);
        options.initial = inputs_arg(a[0]);
        const bool check = bool_arg("check", a[6]);
        if (bool_arg("parallel", a[1])) {
            options.scheduler = Scheduler::dataflow;
            options.dataflow = flow_of(py_dag);
        }
        options.max_threads = max_threads_arg(a[2]);
        RunSettings settings;
        settings.record = true;
        settings.names = &py_dag->names;
        const OnFailure on_failure = on_error_arg(a[3]);
        std::optional<std::vector<std::string>> results;
        if (given(a[7])) results = results_arg(a[7]);
        // override_scope also handles results when both are given. Results alone go through
        // scope_for. With neither, options.scope stays empty and every node runs.
        if (given(a[8])) {
            options.scope =
                override_scope(py_dag->dag, *options.plan, options.initial, inputs_arg(a[8], "overrides"), results);
        } else if (results) {
            options.scope = scope_for(py_dag->dag, *options.plan, options.initial, *results);
        }
        // Any object with a `_start` attribute is accepted as a cache.
        if (given(a[9]) && !PyObject_HasAttrString(a[9], "_start"))
            convert_arg("cache", [&] { raise_type_mismatch(a[9], "quillrun.Cache"); });
        if (given(a[4])) {
            if (!PyCallable_Check(a[4])) convert_arg("on_node", [&] { raise_type_mismatch(a[4], "Callable"); });
            // The settings keep the plain pointer, which the caller's argument holds alive for the
            // length of this call.
            settings.on_node = a[4];
        }
        const bool progress = bool_arg("progress", a[5]);
        // The wiring is checked once every argument is known to be good: a
        // bad argument is told of first, whatever the DAG's wiring.
        if (check) {
            std::vector<std::string> seeds;
            for (const auto& [name, value] : options.initial) seeds.push_back(name);
            Ref problems = check_dag(py_dag, seeds);
            // With overrides, only the nodes that run count.
            if (given(a[8])) problems = problems_in_scope(py_dag->dag, problems.get(), options.scope->needed);
            if (PyTuple_GET_SIZE(problems.get()) > 0) raise_wiring_error(problems.get());
        }
        refuse_workers_at_exit(options.scheduler);
        // The cache decides which nodes are called, loaded or left out.
        std::optional<CachedRun> cached;
        if (given(a[9])) {
            // Starting the cached run may replace the scope and supply a copy of the Dag
            // (cached->dag), which run_released runs in place of this one. The loaded outputs are
            // reported through settings.loaded.
            cached = start_cached_run(self, py_dag->dag, a[9], a[0], given(a[8]) ? a[8] : nullptr,
                                      options.scheduler != Scheduler::sequential, options.scope.get(), results,
                                      options.plan->size());
            options.scope = cached->scope;
            settings.loaded = &cached->loaded;
        }
        std::optional<ProgressBar> bar;
        if (progress) {
            // The bar counts every node, or only the needed ones when a scope limits the run.
            std::size_t total = py_dag->dag.execution_order.size();
            if (options.scope) total = static_cast<std::size_t>(
                std::count(options.scope->needed.begin(), options.scope->needed.end(), true));
            settings.progress = bar.emplace(total).get();
        }
        auto control = std::make_shared<PythonRunControl>(py_dag->dag, settings, options.scheduler);
        control->on_failure = on_failure;
        options.control = control;
        const auto start = std::chrono::steady_clock::now();
        // Only a sequential run keeps the GIL between nodes.
        const bool keep_gil = options.scheduler == Scheduler::sequential;
        // The scope is copied out before `options` is moved into run_released, because make_run
        // needs it afterwards.
        const std::shared_ptr<const RunScope> scope = options.scope;
        ExecutionContext context =
            run_released(self, std::move(options), *control, keep_gil, cached ? cached->dag : nullptr);
        // The wall time covers run_released, including taking the GIL back and applying queued
        // reference changes.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        control->flush_progress();
        bar.reset();
        // With results, only the asked names are returned. Otherwise the whole context is drained
        // into the dict.
        Ref dict = results ? results_to_dict(context, *results) : context_to_dict(py_dag, context);
        Ref run =
            make_run(self, py_dag->dag, py_dag->names, std::move(dict), control->take_records(), seconds, scope);
        set_skipped(run.get(), in_execution_order(py_dag->dag, control->take_skipped()));
        // The stopping failure is raised only after the Run is built, so the NodeError can carry
        // it.
        if (auto failure = control->stopping_failure()) raise_node_error(run.get(), *failure);
        return run;
    });
}

// The names a check() treats as seeded: the keys of a mapping, or the str
// items of any other iterable.
std::vector<std::string> seed_names(PyObject* arg) {
    std::vector<std::string> names;
    if (!given(arg)) return names;
    return convert_arg("inputs", [&] {
        // A dict, or any object with keys(), is read through keys(). Anything else is iterated
        // itself.
        Ref keys = PyDict_Check(arg) || PyObject_HasAttrString(arg, "keys")
                       ? Ref::checked(PyObject_CallMethod(arg, "keys", nullptr))
                       : Ref::borrow(arg);
        Ref iterator = Ref::steal(PyObject_GetIter(keys.get()));
        if (!iterator) {
            PyErr_Clear();
            raise_type_mismatch(arg, "Mapping[str, Any] | Iterable[str]");
        }
        while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) names.push_back(to_utf8(item.get()));
        if (PyErr_Occurred()) throw PyError{};
        return names;
    });
}

PyObject* dag_check(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_method([&] {
        PyDagObject* py_dag = as_dag(self);
        SharedBorrow borrow(py_dag);
        PyObject* a[1];
        bind_args(check_sig, args, nargs, kwnames, a);
        // check_dag gets only the names; no value of the inputs is read.
        return check_dag(py_dag, seed_names(a[0]));
    });
}

PyObject* dag_to_mermaid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_method([&] {
        PyDagObject* py_dag = as_dag(self);
        SharedBorrow borrow(py_dag);
        bind_args(to_mermaid_sig, args, nargs, kwnames, nullptr);
        StrWriter text;
        write_mermaid(py_dag->dag, text);
        return text.finish();
    });
}

PyObject* dag_diagram(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_method([&] {
        PyDagObject* py_dag = as_dag(self);
        SharedBorrow borrow(py_dag);
        PyObject* a[1];
        bind_args(diagram_sig, args, nargs, kwnames, a);
        DiagramOptions options;
        // An absent direction means "auto".
        options.direction = direction_arg(a[0], py_dag->dag, "auto");
        StrWriter text;
        write_diagram(py_dag->dag, options, text);
        return text.finish();
    });
}

// "<PyDag: 6 nodes, 4 levels>", what a notebook shows where it draws no diagram.
Ref dag_summary(const Dag& dag) {
    // Singular and plural follow each count separately; one node and one level give "<PyDag: 1
    // node, 1 level>".
    const std::size_t nodes = dag.nodes.size();
    const std::size_t levels = dag.levels.size();
    return Ref::checked(PyUnicode_FromFormat("<PyDag: %zu node%s, %zu level%s>", nodes, nodes == 1 ? "" : "s",
                                             levels, levels == 1 ? "" : "s"));
}

// _repr_mimebundle_(include=None, exclude=None): the diagram for notebooks,
// laid out as fits the DAG. IPython filters by include and exclude itself.
PyObject* dag_repr_mimebundle(PyObject* self, PyObject*, PyObject*) {
    // The include and exclude arguments are not read.
    return run_method([&] {
        PyDagObject* py_dag = as_dag(self);
        SharedBorrow borrow(py_dag);
        DiagramOptions options;
        options.direction = fitting_direction(py_dag->dag);
        StrWriter writer;
        const std::size_t edges = write_diagram(py_dag->dag, options, writer);
        Ref text = writer.finish();
        return display_bundle(text.get(), edges, dag_summary(py_dag->dag).get());
    });
}

// Each int is made with Ref::checked, so a failure throws and `tuple` drops the part already
// filled.
Ref id_tuple(std::span<const NodeId> ids) {
    Ref tuple = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(ids.size())));
    for (std::size_t i = 0; i < ids.size(); ++i)
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), Ref::checked(PyLong_FromUnsignedLongLong(ids[i])).release());
    return tuple;
}

// _run_scope(on_error, results, inputs[, overrides]): for runners outside
// the process (the Dask runner), on_error, results and overrides checked as
// run() checks them, then None without results or overrides, else (the
// names or None, by node position whether the node runs).
PyObject* dag_run_scope(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return run_method([&] {
        // The arguments are positional only and checked by count, not by name.
        if (nargs != 3 && nargs != 4) raise(PyExc_TypeError, "_run_scope() takes 3 or 4 arguments");
        PyDagObject* py_dag = as_dag(self);
        SharedBorrow borrow(py_dag);
        // on_error is only validated, and its value is not used.
        on_error_arg(args[0]);
        const bool overrides = nargs == 4 && given(args[3]);
        // With neither results nor overrides, None is returned before the inputs are read.
        if (!given(args[1]) && !overrides) return Ref::borrow(Py_None);
        std::optional<std::vector<std::string>> names;
        if (given(args[1])) names = results_arg(args[1]);
        ValueMap initial = inputs_arg(args[2]);
        // options_for makes and caches the plan if no run has made it yet.
        const SlotPlan& plan = *options_for(py_dag).plan;
        const std::shared_ptr<const RunScope> scope =
            overrides ? override_scope(py_dag->dag, plan, initial, inputs_arg(args[3], "overrides"), names)
                      : scope_for(py_dag->dag, plan, initial, *names);
        Ref listed = Ref::borrow(Py_None);
        if (names) {
            listed = Ref::checked(PyList_New(static_cast<Py_ssize_t>(names->size())));
            for (std::size_t i = 0; i < names->size(); ++i)
                PyList_SET_ITEM(listed.get(), static_cast<Py_ssize_t>(i), make_str((*names)[i]).release());
        }
        // One bool per node position, True where the node runs.
        Ref runs = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(scope->needed.size())));
        for (std::size_t p = 0; p < scope->needed.size(); ++p)
            PyTuple_SET_ITEM(runs.get(), static_cast<Py_ssize_t>(p), Ref::borrow(scope->needed[p] ? Py_True : Py_False).release());
        return Ref::checked(PyTuple_Pack(2, listed.get(), runs.get()));
    });
}

PyObject* dag_get_nodes(PyObject* self, void*) {
    return run_method([&] {
        const Dag& dag = as_dag(self)->dag;
        Ref tuple = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(dag.nodes.size())));
        for (std::size_t i = 0; i < dag.nodes.size(); ++i)
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), make_node_info(dag.nodes[i]).release());
        return tuple;
    });
}

PyObject* dag_get_execution_order(PyObject* self, void*) {
    return run_method([&] { return id_tuple(as_dag(self)->dag.execution_order); });
}

PyObject* dag_get_levels(PyObject* self, void*) {
    return run_method([&] {
        const Levels& levels = as_dag(self)->dag.levels;
        Ref tuple = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(levels.size())));
        for (std::size_t k = 0; k < levels.size(); ++k)
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k), id_tuple(levels[k]).release());
        return tuple;
    });
}

// no_version marks a version that comes from the run's inputs, not from a node.
Ref id_or_none(const Dag& dag, std::uint32_t position) {
    if (position == no_version) return Ref::borrow(Py_None);
    return Ref::checked(PyLong_FromUnsignedLongLong(dag.nodes[position].id));
}

// (after, reads, previous) of the node at `position`, which runs.
Ref node_prerequisites(const Dag& dag, const SlotPlan& plan, const Dataflow& flow, std::uint32_t position) {
    const Node& node = dag.nodes[position];
    // The node whose output port `version` is.
    auto writer = [&](std::uint32_t version) -> std::uint32_t {
        if (version == no_version) return no_version;
        auto above = std::upper_bound(flow.first_port.begin(), flow.first_port.end(), version);
        return static_cast<std::uint32_t>(above - flow.first_port.begin() - 1);
    };
    Ref after = id_tuple({node.dependencies.begin(), node.dependencies.size()});
    const std::span<const Slot> slots = plan.ports(position);
    // The node's entries in flow.link start at first_port[position], inputs first, then outputs,
    // in the same order as its slots in the plan.
    const std::uint32_t first = flow.first_port[position];
    Ref reads = Ref::checked(PyDict_New());
    for (std::size_t i = 0; i < node.input_mapping.size(); ++i) {
        Ref name = make_str(plan.name(slots[i]));
        Ref source = id_or_none(dag, writer(flow.link[first + i]));
        if (PyDict_SetItem(reads.get(), name.get(), source.get()) < 0) throw PyError{};
    }
    Ref previous = Ref::checked(PyDict_New());
    const std::size_t inputs = node.input_mapping.size();
    // Ports after the inputs are the node's outputs.
    for (std::size_t j = inputs; j < slots.size(); ++j) {
        Ref name = make_str(plan.name(slots[j]));
        // Of several entries for one variable, the first links to the node before.
        if (PyDict_Contains(previous.get(), name.get())) continue;
        Ref source = id_or_none(dag, writer(flow.link[first + j]));
        if (PyDict_SetItem(previous.get(), name.get(), source.get()) < 0) throw PyError{};
    }
    return Ref::checked(PyTuple_Pack(3, after.get(), reads.get(), previous.get()));
}

PyObject* dag_get_prerequisites(PyObject* self, void*) {
    return run_method([&] {
        PyDagObject* py_dag = as_dag(self);
        SharedBorrow borrow(py_dag);
        // The same cached Dataflow that run(parallel=True) uses is shown here.
        const Dataflow& flow = *flow_of(py_dag);
        const std::size_t n = py_dag->dag.nodes.size();
        Ref tuple = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(n)));
        // Every position starts as None, and only the nodes in flow.order are replaced, so a node
        // that never runs stays None. PyTuple_SET_ITEM does not release the item it overwrites, so
        // the old None is released by hand.
        for (std::size_t p = 0; p < n; ++p) PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(p), Py_NewRef(Py_None));
        for (std::uint32_t p : flow.order) {
            Ref entry = node_prerequisites(py_dag->dag, *py_dag->plan, flow, p);
            PyObject* old = PyTuple_GET_ITEM(tuple.get(), static_cast<Py_ssize_t>(p));
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(p), entry.release());
            Py_DECREF(old);
        }
        return tuple;
    });
}

PyMethodDef dag_methods[] = {
    {"execute", fastcall(dag_execute), METH_FASTCALL | METH_KEYWORDS,
     "execute($self, parallel=..., max_threads=...)\n--\n\nExecute the DAG\n\nArgs:\n"
     "    parallel (bool): If True, execute nodes at the same level concurrently. Default: False\n"
     "    max_threads (Optional[int]): Maximum number of threads to use per level. None = unlimited. Default: "
     "None\n\nReturns:\n    Dictionary containing the execution context"},
    {"run", fastcall(dag_run), METH_FASTCALL | METH_KEYWORDS,
     "run($self, inputs=None, *, parallel=False, max_threads=None, on_error='raise', on_node=None, "
     "progress=False, check=False, results=None, overrides=None, cache=None)\n--\n\nRun the DAG and report every node.\n\n"
     "inputs seeds the context (objects kept as they are). With on_error=\"raise\" the first\n"
     "failing node stops the run and NodeError is raised; with \"continue\" failures are\n"
     "recorded and the run goes on. on_node is called with each finished NodeRun, on the\n"
     "thread that ran the node; progress=True draws a tqdm progress bar. Nothing is printed.\n\n"
     "parallel=True starts each node as soon as its prerequisites are met, on at most\n"
     "max_threads workers kept for the whole run (None: as many as nodes are ready), where\n"
     "execute(parallel=True) takes one level at a time, max_threads threads per level.\n"
     "With on_error=\"skip\" a failed node's dependents do not start (Run.skipped says which,\n"
     "and why) and every other node runs. results=[names] runs only the nodes those\n"
     "variables need, returns only them in Run.context and lets every other value go as\n"
     "soon as no node still to run uses it.\n"
     "overrides={name: value} gives precomputed values for variables nodes write: those\n"
     "nodes do not run, nor any node needed only for them.\n"
     "With check=True the wiring is checked first (see check()) and WiringError raised,\n"
     "listing every problem, before any node starts.\n"
     "With cache=quillrun.Cache(path) a node whose code and inputs are unchanged since a\n"
     "stored run is not called: its outputs are loaded (NodeRun.cached says so), or left\n"
     "out when nothing needs them; every other node's outputs are stored as it returns.\n\n"
     "Returns:\n    Run: the final context, every node that ran, the failed ones, the wall time"},
    {"check", fastcall(dag_check), METH_FASTCALL | METH_KEYWORDS,
     "check($self, inputs=None)\n--\n\nFind wiring problems without running anything.\n\n"
     "inputs: the run's inputs (a mapping, or an iterable of their names), which seed variables.\n"
     "Reports, as WiringProblem records in execution order: a variable a node reads that no\n"
     "node before it writes and the inputs do not give ('missing_variable'; for function\n"
     "nodes only required parameters, for add() nodes every input); a variable a node reads\n"
     "that another node writes with no dependency between them ('unordered_read': a branch\n"
     "not joined); two nodes with no dependency between them writing one variable\n"
     "('unordered_writes'); an add() callable that cannot be called as function(inputs,\n"
     "variant) ('bad_signature').\n\n"
     "Returns:\n    tuple of WiringProblem, empty when the wiring is sound"},
    {"_run_scope", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dag_run_scope)), METH_FASTCALL,
     "_run_scope($self, on_error, results, inputs, overrides=None, /)\n--\n\nFor runners outside the process: "
     "on_error, results and overrides\nchecked as run() checks them, then None without results or overrides, else\n"
     "(the names or None, by node position whether the node runs)."},
    {"to_mermaid", fastcall(dag_to_mermaid), METH_FASTCALL | METH_KEYWORDS,
     "to_mermaid($self)\n--\n\nGet Mermaid diagram representation\n\nReturns:\n    String containing the Mermaid "
     "diagram"},
    {"diagram", fastcall(dag_diagram), METH_FASTCALL | METH_KEYWORDS,
     "diagram($self, *, direction='auto')\n--\n\nThe Mermaid flowchart of to_mermaid(), written so that it always "
     "renders.\n\n"
     "Every character Mermaid gives a meaning to in a label or a variable name is written\n"
     "as an entity and line breaks as <br/>, so any label and name is drawn as given; an\n"
     "arrow whose variable keeps its name is labelled with it once; branch entries are in\n"
     "class `branch`.\n\n"
     "direction: 'TD' (top down), 'LR' (left to right), 'TB', 'BT', 'RL', or 'auto':\n"
     "left to right for a DAG wider than it is deep, else top down."},
    {"_repr_mimebundle_", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dag_repr_mimebundle)),
     METH_VARARGS | METH_KEYWORDS,
     "_repr_mimebundle_($self, include=None, exclude=None)\n--\n\nThe diagram() for notebooks: text/vnd.mermaid, "
     "a Markdown mermaid block,\nand text/plain."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef dag_getset[] = {
    {"nodes", dag_get_nodes, nullptr, "The DAG's nodes as NodeInfo records, node i at position i.", nullptr},
    {"execution_order", dag_get_execution_order, nullptr, "The node ids in the order a sequential run takes them.",
     nullptr},
    {"levels", dag_get_levels, nullptr,
     "The node ids by level, a node's level being the length of the longest dependency\n"
     "chain that leads to it. execute(parallel=True) runs one level at a time;\n"
     "run(parallel=True) starts each node once its prerequisites are met (see\n"
     "prerequisites), with the results of the level run.",
     nullptr},
    {"prerequisites", dag_get_prerequisites, nullptr,
     "What each node of a parallel run without level barriers waits for, node i at position i\n"
     "(None for a node that never runs): a tuple (after, reads, previous).\n\n"
     "after: the ids of the nodes it depends on (order only).\n"
     "reads: input variable -> the node whose version of it the node reads (the latest\n"
     "    writer of it below the node's level), or None for the run's inputs.\n"
     "previous: output variable -> the node holding the version before this node's\n"
     "    (the writer before it by level, then place in level), or None for the inputs.\n\n"
     "The value of a variable after a node's version is that node's result when it\n"
     "returned one, else the value after the previous version. A node may start once\n"
     "its `after` nodes have finished and the versions it reads are known: the results\n"
     "are then those of execute(parallel=True, max_threads=1).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Traverse and clear go with the GC flag of the spec below.
PyType_Slot dag_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(dag_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dag_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(dag_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(dag_clear)},
    {Py_tp_methods, dag_methods},
    {Py_tp_getset, dag_getset},
    {Py_tp_doc, const_cast<char*>("Python wrapper for DAG executor")},
    {0, nullptr},
};

}  // namespace

// The name's module part is "builtins", so the type's __module__ reads builtins.
PyType_Spec dag_type_spec{
    .name = "builtins.PyDag",
    .basicsize = static_cast<int>(sizeof(PyDagObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .slots = dag_slots,
};

// tp_alloc runs no C++ constructor, so every field is built in place here, and dag_dealloc
// destroys each by hand. If the allocation fails, Ref::checked throws before any field exists.
Ref wrap_dag(Dag dag) {
    Ref self = Ref::checked(dag_type->tp_alloc(dag_type, 0));
    PyDagObject* object = as_dag(self.get());
    new (&object->dag) Dag(std::move(dag));
    object->borrow = 0;
    new (&object->plan) std::shared_ptr<const SlotPlan>();
    new (&object->flow) std::shared_ptr<const Dataflow>();
    new (&object->keys) std::vector<Ref>();
    new (&object->names) NodeNames();
    return self;
}

}  // namespace quillrun::py
