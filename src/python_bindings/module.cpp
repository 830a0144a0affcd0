// The quillrun extension module: its initialisation function.
#include <Python.h>

#include "python_bindings/objects.hpp"
#include "python_bindings/refpool.hpp"

namespace {

using quillrun::py::Ref;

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

}  // namespace

PyMODINIT_FUNC PyInit_quillrun() {
    static bool initialised = false;
    if (initialised) {
        PyErr_SetString(PyExc_ImportError, "quillrun may only be initialized once per interpreter process");
        return nullptr;
    }
    quillrun::py::apply_pending_changes();
    Ref module = Ref::steal(PyModule_Create(&module_def));
    if (!module) return nullptr;
    if (!quillrun::py::create_types()) return nullptr;
    if (add_class(module.get(), "PyGraph", quillrun::py::graph_type) < 0) return nullptr;
    if (add_class(module.get(), "PyDag", quillrun::py::dag_type) < 0) return nullptr;
    initialised = true;
    return module.release();
}
