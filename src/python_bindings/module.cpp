// The quillrun extension module: its initialisation function.
#include <Python.h>
#include <pthread.h>

#include "python_bindings/types/c_api.hpp"
#include "python_bindings/types/dask_support.hpp"
#include "python_bindings/runtime/gil.hpp"
#include "python_bindings/types/objects.hpp"
#include "python_bindings/runtime/panic.hpp"
#include "python_bindings/run/records.hpp"
#include "python_bindings/runtime/refpool.hpp"
#include "python_bindings/types/wiring_check.hpp"

namespace {

using quillrun::py::Ref;

// m_size is 0, so there is no per-module state. The method slot is null because the functions are
// added after creation with PyModule_AddFunctions.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quillrun",
    "Initialize the Python module",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Appends `name` to the module's __all__ (creating it if missing) and sets
// the attribute. Returns -1 with an exception set on failure.
int add_class(PyObject* module, const char* name, PyTypeObject* type) {
    // The first call finds no __all__: the AttributeError is cleared and a new empty list is
    // stored on the module. Later calls append to that same list. Any other lookup error is passed
    // on with -1.
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
    }
    Ref text = Ref::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
    return PyObject_SetAttrString(module, name, reinterpret_cast<PyObject*>(type));
}

// Sets an attribute that stays out of __all__.
int add_extra(PyObject* module, const char* name, PyObject* object) {
    // A null object means its builder already failed with an exception set, so -1 passes that
    // failure on.
    return object ? PyObject_SetAttrString(module, name, object) : -1;
}

// Callable[[dict[str, object], dict[str, object]], dict[str, object]]: the
// type of a node's callable, for annotations (the stubs spell it with Any).
PyObject* node_callable_type() {
    // Builds dict[str, object] with Py_GenericAlias, then subscripts Callable with a tuple of a
    // two-item parameter list and the return type, i.e. Callable[[d, d], d]. Any failed step
    // yields nullptr with the exception set.
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    Ref callable = abc ? Ref::steal(PyObject_GetAttrString(abc.get(), "Callable")) : Ref{};
    Ref key_value = Ref::steal(Py_BuildValue("(OO)", &PyUnicode_Type, &PyBaseObject_Type));
    if (!callable || !key_value) return nullptr;
    Ref dict = Ref::steal(Py_GenericAlias(reinterpret_cast<PyObject*>(&PyDict_Type), key_value.get()));
    Ref params = dict ? Ref::steal(Py_BuildValue("([OO]O)", dict.get(), dict.get(), dict.get())) : Ref{};
    return params ? PyObject_GetItem(callable.get(), params.get()) : nullptr;
}

// module.__getattr__(name): quillrun.Cache comes from the companion package
// quillrun_cache, imported at first use (it needs the `cache` extra, and
// imports this module).
PyObject* module_getattr(PyObject* module, PyObject* name) {
    // Only "Cache" is resolved. After the import, the type is stored on the module, so later
    // lookups find the attribute without reaching __getattr__ again. Any import or lookup failure
    // returns nullptr with its exception.
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "Cache") == 0) {
        Ref cache = Ref::steal(PyImport_ImportModule("quillrun_cache"));
        Ref type = cache ? Ref::steal(PyObject_GetAttr(cache.get(), name)) : Ref{};
        if (!type || PyObject_SetAttr(module, name, type.get()) < 0) return nullptr;
        return type.release();
    }
    // %R puts the repr of the requested name in the message.
    PyErr_Format(PyExc_AttributeError, "module 'quillrun' has no attribute %R", name);
    return nullptr;
}

PyMethodDef module_methods[] = {
    {"__getattr__", module_getattr, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A child forked while other threads held the module's locks would wait on
// them for ever: it starts with fresh ones.
void after_fork_in_child() {
    // The GIL gate and the pending-changes pool are both rebuilt in the child before it runs any
    // more code of the module.
    quillrun::py::reset_gil_gate_after_fork();
    quillrun::py::reset_pool_after_fork();
}

}  // namespace

// The static flag makes a second initialisation in the same process fail with ImportError. It is
// set only after every step succeeds, so an import that failed part-way can be tried again. On
// each early return, the module Ref drops the half-built module and the exception stays set.
PyMODINIT_FUNC PyInit_quillrun() {
    static bool initialised = false;
    if (initialised) {
        PyErr_SetString(PyExc_ImportError, "quillrun may only be initialized once per interpreter process");
        return nullptr;
    }
    if (!quillrun::py::remember_interpreter()) return nullptr;
    Ref module = Ref::steal(PyModule_Create(&module_def));
    if (!module) return nullptr;
    // Runs before any type below is added to the module.
    if (!quillrun::py::create_types()) return nullptr;
    if (add_class(module.get(), "PyGraph", quillrun::py::graph_type) < 0) return nullptr;
    if (add_class(module.get(), "PyDag", quillrun::py::dag_type) < 0) return nullptr;
    namespace q = quillrun::py;
    // These names are set as attributes but stay out of __all__, so a star import gives only
    // PyGraph and PyDag.
    if (add_extra(module.get(), "PyDataGraph", reinterpret_cast<PyObject*>(q::data_graph_type)) < 0 ||
        add_extra(module.get(), "PanicException", q::panic_exception_type()) < 0 ||
        add_extra(module.get(), "NodeError", q::node_error_type) < 0 ||
        add_extra(module.get(), "Run", reinterpret_cast<PyObject*>(q::run_type)) < 0 ||
        add_extra(module.get(), "NodeRun", reinterpret_cast<PyObject*>(q::node_run_type)) < 0 ||
        add_extra(module.get(), "SkippedNode", reinterpret_cast<PyObject*>(q::skipped_node_type)) < 0 ||
        add_extra(module.get(), "NodeInfo", reinterpret_cast<PyObject*>(q::node_info_type)) < 0)
        return nullptr;
    if (PyModule_AddFunctions(module.get(), q::dask_support_functions) < 0 ||
        PyModule_AddFunctions(module.get(), module_methods) < 0)
        return nullptr;
    // If building the alias failed, its null result makes add_extra return -1 with the exception
    // still set.
    Ref node_callable = Ref::steal(node_callable_type());
    if (add_extra(module.get(), "NodeCallable", node_callable.get()) < 0 ||
        PyModule_AddStringConstant(module.get(), "__version__", QUILLRUN_VERSION) < 0)
        return nullptr;
    // The wiring types are created first, then exposed; the || chain stops at the first failure.
    if (!q::create_wiring_types() ||
        add_extra(module.get(), "WiringProblem", reinterpret_cast<PyObject*>(q::wiring_problem_type)) < 0 ||
        add_extra(module.get(), "WiringError", q::wiring_error_type) < 0)
        return nullptr;
    Ref capsule = Ref::steal(q::make_c_api_capsule());
    if (add_extra(module.get(), "_C_API", capsule.get()) < 0) return nullptr;
    // Guarded by the initialised flag, so the fork handler is registered at most once. Only the
    // child handler is given.
    if (pthread_atfork(nullptr, nullptr, after_fork_in_child) != 0) {
        PyErr_SetString(PyExc_ImportError, "quillrun could not register its fork handler");
        return nullptr;
    }
    initialised = true;
    return module.release();
}
