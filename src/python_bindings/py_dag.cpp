// PyDag: running a built graph and drawing it.
#include <new>

#include "dag/engine.hpp"
#include "dag/mermaid.hpp"
#include "python_bindings/args.hpp"
#include "python_bindings/convert.hpp"
#include "python_bindings/gil.hpp"
#include "python_bindings/method.hpp"
#include "python_bindings/objects.hpp"

namespace quillrun::py {

namespace {

constexpr Signature execute_sig{"PyDag.execute()", {"parallel", "max_threads"}, 0};
constexpr Signature to_mermaid_sig{"PyDag.to_mermaid()", {}, 0};

PyDagObject* as_dag(PyObject* self) { return reinterpret_cast<PyDagObject*>(self); }

// Instances cannot be made from Python; they come only from wrap_dag.
PyObject* dag_new(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined");
    return nullptr;
}

// The Dag was placement-constructed, so its destructor is called by hand before the memory is
// freed. The type is read before tp_free, because self is gone afterwards. The final Py_DECREF
// drops the reference each instance of a heap type holds on its type.
void dag_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    as_dag(self)->dag.~Dag();
    type->tp_free(self);
    Py_DECREF(type);
}

// Runs the engine with the GIL released and returns the final context.
// A fault is rethrown once the GIL is back.
ExecutionContext run_released(const Dag& dag, bool parallel, std::optional<std::uint64_t> max_threads) {
    // ReleasedGil gives up the GIL for the inner block and takes it back when it ends. A
    // thread-ending forced unwind is caught first and parks the thread, so catch (...) never
    // swallows it. Any other fault is stored and rethrown only once the GIL is back, because
    // turning it into a Python error needs the GIL.
    ExecutionContext context;
    std::exception_ptr fault;
    {
        ReleasedGil released;
        try {
            context = execute(dag, parallel, max_threads);
        } catch (ThreadEnded&) {
            park_thread();
        } catch (...) {
            fault = std::current_exception();
        }
    }
    // Applies the reference changes recorded while the GIL was released, before the context's
    // values are read.
    apply_pending_changes();
    if (fault) std::rethrow_exception(fault);
    return context;
}

Ref context_to_dict(const ExecutionContext& context) {
    // The dict is presized to the context's entry count. Each value goes through to_python and
    // each name becomes a str key; any failure throws PyError.
    Ref dict = Ref::checked(_PyDict_NewPresized(static_cast<Py_ssize_t>(context.size())));
    for (const auto& [name, value] : context) {
        Ref item = to_python(value);
        Ref key = make_str(name);
        check(PyDict_SetItem(dict.get(), key.get(), item.get()));
    }
    return dict;
}

PyObject* dag_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_method([&] {
        PyDagObject* dag = as_dag(self);
        SharedBorrow borrow(dag);
        PyObject* a[2];
        bind_args(execute_sig, args, nargs, kwnames, a);
        // An omitted parallel means False. An omitted or None max_threads leaves the optional
        // empty, which the docstring calls unlimited.
        const bool parallel = a[0] ? convert_arg("parallel", [&] { return to_bool(a[0]); }) : false;
        std::optional<std::uint64_t> max_threads;
        if (a[1] && a[1] != Py_None) max_threads = convert_arg("max_threads", [&] { return to_u64(a[1]); });
        const ExecutionContext context = run_released(dag->dag, parallel, max_threads);
        return context_to_dict(context);
    });
}

PyObject* dag_to_mermaid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_method([&] {
        PyDagObject* dag = as_dag(self);
        SharedBorrow borrow(dag);
        bind_args(to_mermaid_sig, args, nargs, kwnames, nullptr);
        return make_str(to_mermaid(dag->dag));
    });
}

PyMethodDef dag_methods[] = {
    {"execute", fastcall(dag_execute), METH_FASTCALL | METH_KEYWORDS,
     "execute($self, parallel=..., max_threads=...)\n--\n\nExecute the DAG\n\nArgs:\n"
     "    parallel (bool): If True, execute nodes at the same level concurrently. Default: False\n"
     "    max_threads (Optional[int]): Maximum number of threads to use per level. None = unlimited. Default: "
     "None\n\nReturns:\n    Dictionary containing the execution context"},
    {"to_mermaid", fastcall(dag_to_mermaid), METH_FASTCALL | METH_KEYWORDS,
     "to_mermaid($self)\n--\n\nGet Mermaid diagram representation\n\nReturns:\n    String containing the Mermaid "
     "diagram"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot dag_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(dag_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dag_dealloc)},
    {Py_tp_methods, dag_methods},
    {Py_tp_doc, const_cast<char*>("Python wrapper for DAG executor")},
    {0, nullptr},
};

}  // namespace

// Only Py_TPFLAGS_DEFAULT is given, so the type cannot be subclassed.
PyType_Spec dag_type_spec{
    .name = "builtins.PyDag",
    .basicsize = static_cast<int>(sizeof(PyDagObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = dag_slots,
};

// If tp_alloc fails, checked throws before anything is constructed. The Dag is moved into the
// memory tp_alloc gave, and the borrow counter starts at 0.
Ref wrap_dag(Dag dag) {
    Ref self = Ref::checked(dag_type->tp_alloc(dag_type, 0));
    PyDagObject* object = as_dag(self.get());
    new (&object->dag) Dag(std::move(dag));
    object->borrow = 0;
    return self;
}

}  // namespace quillrun::py
