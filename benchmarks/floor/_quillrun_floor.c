/* The floor of the node contract, for the benchmarks only: per node a fresh
   inputs dict, a fresh empty variant dict, one vectorcall, the returned dict's
   mapped items written into a Python dict context, and the GIL released and
   taken back around the node as an engine that runs without it must. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* run(nodes) -> context; nodes: a list of (callable, inputs dict context->param,
   outputs dict result->context). */
static PyObject* run(PyObject* self, PyObject* nodes) {
    (void)self;
    PyObject* context = PyDict_New();
    if (!context) return NULL;
    Py_ssize_t n = PyList_GET_SIZE(nodes);
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* node = PyList_GET_ITEM(nodes, k);
        PyObject* function = PyTuple_GET_ITEM(node, 0);
        PyObject* inputs = PyTuple_GET_ITEM(node, 1);
        PyObject* outputs = PyTuple_GET_ITEM(node, 2);
        Py_BEGIN_ALLOW_THREADS
        Py_END_ALLOW_THREADS
        PyObject* args[2] = {PyDict_New(), PyDict_New()};
        if (!args[0] || !args[1]) goto fail_args;
        Py_ssize_t pos = 0;
        PyObject *name, *param;
        while (PyDict_Next(inputs, &pos, &name, &param)) {
            PyObject* value = PyDict_GetItemWithError(context, name);
            if (value && PyDict_SetItem(args[0], param, value) < 0) goto fail_args;
        }
        PyObject* result = PyObject_Vectorcall(function, args, 2, NULL);
        Py_DECREF(args[0]);
        Py_DECREF(args[1]);
        if (!result) {
            PyErr_Clear();
            continue;
        }
        if (PyDict_Check(result)) {
            pos = 0;
            PyObject *impl, *target;
            while (PyDict_Next(outputs, &pos, &impl, &target)) {
                PyObject* value = PyDict_GetItemWithError(result, impl);
                if (value && PyDict_SetItem(context, target, value) < 0) {
                    Py_DECREF(result);
                    Py_DECREF(context);
                    return NULL;
                }
            }
        }
        Py_DECREF(result);
        continue;
    fail_args:
        Py_XDECREF(args[0]);
        Py_XDECREF(args[1]);
        Py_DECREF(context);
        return NULL;
    }
    return context;
}

static PyMethodDef methods[] = {
    {"run", run, METH_O, "run(nodes) -> context, at the floor cost of the node contract"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "_quillrun_floor", NULL, -1, methods};

PyMODINIT_FUNC PyInit__quillrun_floor(void) { return PyModule_Create(&module); }
