/* The floors of the node contracts, for the benchmarks only.

   run(nodes): per `add` node a fresh inputs dict, a fresh empty variant dict,
   one vectorcall, the returned dict's mapped items written into a Python dict
   context, and the GIL released and taken back around the node as an engine
   that runs without it must.

   plan(nodes, functions) and run_plan(plan, release): the same contracts over
   a context kept as an array of slots, every variable numbered and every key
   interned once, before any run. An `add` node (functions false) gets its two
   fresh dicts, one vectorcall, and the mapped items of the dict it returned
   stored into their slots; a function node (functions true) gets one
   vectorcall with its inputs as keyword arguments (their names a tuple made
   once) and its return value stored into its slot. With `release`, the GIL
   is released and taken back around every node. With `record`, each node's
   wall time is read around its call and kept with its number and whether its
   call went ok in a 24-byte record, as a run that reports every node must.
   The run ends with the context as a dict of every variable that holds a
   value. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <time.h>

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

/* One port: a slot and the interned key it pairs with (the parameter name of
   an input, the result name of an `add` node's output). */
typedef struct {
    Py_ssize_t slot;
    PyObject* key;
} Port;

typedef struct {
    PyObject* callable;
    PyObject* names; /* function nodes: the tuple of the inputs' parameter names */
    Py_ssize_t inputs, outputs;
    Port* ports; /* inputs, then outputs */
} PlanNode;

/* What a run that reports every node keeps of one. */
typedef struct {
    Py_ssize_t node;
    double seconds;
    int ok;
} Record;

typedef struct {
    PyObject_HEAD
    int functions;
    Py_ssize_t count, slots;
    PlanNode* nodes;
    Record* records; /* one per node, written by run_plan(..., record=True) */
    PyObject* slot_names; /* list of the interned variable names, by slot */
} Plan;

static void plan_dealloc(Plan* plan) {
    for (Py_ssize_t k = 0; k < plan->count && plan->nodes; ++k) {
        PlanNode* node = &plan->nodes[k];
        Py_XDECREF(node->callable);
        Py_XDECREF(node->names);
        for (Py_ssize_t i = 0; node->ports && i < node->inputs + node->outputs; ++i) Py_XDECREF(node->ports[i].key);
        PyMem_Free(node->ports);
    }
    PyMem_Free(plan->nodes);
    PyMem_Free(plan->records);
    Py_XDECREF(plan->slot_names);
    PyObject_Free(plan);
}

static PyTypeObject PlanType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "_quillrun_floor.Plan",
    .tp_basicsize = sizeof(Plan),
    .tp_dealloc = (destructor)plan_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
};

/* The slot of `name` (numbered in `slots`: name -> int, order in `names`). */
static Py_ssize_t slot_of(PyObject* slots, PyObject* names, PyObject* name) {
    PyObject* known = PyDict_GetItemWithError(slots, name);
    if (known) return PyLong_AsSsize_t(known);
    if (PyErr_Occurred()) return -1;
    Py_ssize_t slot = PyList_GET_SIZE(names);
    PyObject* number = PyLong_FromSsize_t(slot);
    if (!number || PyDict_SetItem(slots, name, number) < 0 || PyList_Append(names, name) < 0) {
        Py_XDECREF(number);
        return -1;
    }
    Py_DECREF(number);
    return slot;
}

static PyObject* interned(PyObject* text) {
    Py_INCREF(text);
    PyUnicode_InternInPlace(&text);
    return text;
}

/* plan(nodes, functions) -> Plan; nodes as for run(). For function nodes the
   outputs dict has one entry, whose value is the variable the return value
   goes to. */
static PyObject* plan(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* nodes;
    int functions;
    if (!PyArg_ParseTuple(args, "O!p", &PyList_Type, &nodes, &functions)) return NULL;
    Plan* made = PyObject_New(Plan, &PlanType);
    if (!made) return NULL;
    made->functions = functions;
    made->count = 0;
    made->nodes = NULL;
    made->records = NULL;
    made->slot_names = PyList_New(0);
    PyObject* slots = PyDict_New();
    Py_ssize_t n = PyList_GET_SIZE(nodes);
    made->nodes = PyMem_Calloc((size_t)n + 1, sizeof(PlanNode));
    made->records = PyMem_Calloc((size_t)n + 1, sizeof(Record));
    if (!made->slot_names || !slots || !made->nodes || !made->records) goto fail;
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* node = PyList_GET_ITEM(nodes, k);
        PyObject* inputs = PyTuple_GET_ITEM(node, 1);
        PyObject* outputs = PyTuple_GET_ITEM(node, 2);
        PlanNode* into = &made->nodes[k];
        made->count = k + 1;
        into->callable = Py_NewRef(PyTuple_GET_ITEM(node, 0));
        into->inputs = PyDict_GET_SIZE(inputs);
        into->outputs = PyDict_GET_SIZE(outputs);
        into->ports = PyMem_Calloc((size_t)(into->inputs + into->outputs) + 1, sizeof(Port));
        into->names = PyTuple_New(into->inputs);
        if (!into->ports || !into->names) goto fail;
        Py_ssize_t pos = 0, i = 0;
        PyObject *key, *value;
        while (PyDict_Next(inputs, &pos, &key, &value)) {
            Port* port = &into->ports[i];
            if ((port->slot = slot_of(slots, made->slot_names, key)) < 0) goto fail;
            port->key = interned(value);
            PyTuple_SET_ITEM(into->names, i, Py_NewRef(port->key));
            ++i;
        }
        pos = 0;
        while (PyDict_Next(outputs, &pos, &key, &value)) {
            Port* port = &into->ports[i++];
            if ((port->slot = slot_of(slots, made->slot_names, value)) < 0) goto fail;
            port->key = interned(key);
        }
    }
    made->slots = PyList_GET_SIZE(made->slot_names);
    for (Py_ssize_t s = 0; s < made->slots; ++s) {
        PyObject* name = PyList_GET_ITEM(made->slot_names, s);
        PyObject* kept = interned(name);
        PyList_SET_ITEM(made->slot_names, s, kept);
        Py_DECREF(name);
    }
    Py_DECREF(slots);
    return (PyObject*)made;
fail:
    Py_XDECREF(slots);
    Py_DECREF(made);
    return NULL;
}

/* One `add` node: two fresh dicts, one call, the mapped results into slots. */
static int run_add_node(const PlanNode* node, PyObject** context) {
    PyObject* args[2] = {PyDict_New(), PyDict_New()};
    if (!args[0] || !args[1]) goto fail;
    for (Py_ssize_t i = 0; i < node->inputs; ++i) {
        PyObject* value = context[node->ports[i].slot];
        if (value && PyDict_SetItem(args[0], node->ports[i].key, value) < 0) goto fail;
    }
    PyObject* result = PyObject_Vectorcall(node->callable, args, 2, NULL);
    Py_DECREF(args[0]);
    Py_DECREF(args[1]);
    if (!result) {
        PyErr_Clear();
        return 1;
    }
    if (PyDict_Check(result)) {
        for (Py_ssize_t i = node->inputs; i < node->inputs + node->outputs; ++i) {
            PyObject* value = PyDict_GetItemWithError(result, node->ports[i].key);
            if (value) Py_XSETREF(context[node->ports[i].slot], Py_NewRef(value));
        }
    }
    Py_DECREF(result);
    return 0;
fail:
    Py_XDECREF(args[0]);
    Py_XDECREF(args[1]);
    return -1;
}

/* One function node: its inputs as keyword arguments, its return value into its slot. */
static int run_function_node(const PlanNode* node, PyObject** context) {
    PyObject* stack[9];
    if (node->inputs > 8) {
        PyErr_SetString(PyExc_ValueError, "the floor takes at most 8 inputs");
        return -1;
    }
    for (Py_ssize_t i = 0; i < node->inputs; ++i) {
        stack[i + 1] = context[node->ports[i].slot];
        if (!stack[i + 1]) return 0; /* the chain measured reads no missing variable */
    }
    PyObject* result = PyObject_Vectorcall(node->callable, stack + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, node->names);
    if (!result) {
        PyErr_Clear();
        return 1;
    }
    if (node->outputs == 1)
        Py_XSETREF(context[node->ports[node->inputs].slot], result);
    else
        Py_DECREF(result);
    return 0;
}

static double seconds_between(const struct timespec* a, const struct timespec* b) {
    return (double)(b->tv_sec - a->tv_sec) + (double)(b->tv_nsec - a->tv_nsec) * 1e-9;
}

/* run_plan(plan, release, record=False) -> context */
static PyObject* run_plan(PyObject* self, PyObject* args) {
    (void)self;
    Plan* p;
    int release, record = 0;
    if (!PyArg_ParseTuple(args, "O!p|p", &PlanType, &p, &release, &record)) return NULL;
    PyObject** context = PyMem_Calloc((size_t)p->slots + 1, sizeof(PyObject*));
    if (!context) return PyErr_NoMemory();
    PyObject* result = NULL;
    for (Py_ssize_t k = 0; k < p->count; ++k) {
        if (release) {
            Py_BEGIN_ALLOW_THREADS
            Py_END_ALLOW_THREADS
        }
        struct timespec start, end;
        if (record) clock_gettime(CLOCK_MONOTONIC, &start);
        const int failed = (p->functions ? run_function_node : run_add_node)(&p->nodes[k], context);
        if (failed < 0) goto done;
        if (record) {
            clock_gettime(CLOCK_MONOTONIC, &end);
            p->records[k] = (Record){k, seconds_between(&start, &end), !failed};
        }
    }
    result = PyDict_New();
    for (Py_ssize_t s = 0; result && s < p->slots; ++s) {
        if (context[s] && PyDict_SetItem(result, PyList_GET_ITEM(p->slot_names, s), context[s]) < 0)
            Py_CLEAR(result);
    }
done:
    for (Py_ssize_t s = 0; s < p->slots; ++s) Py_XDECREF(context[s]);
    PyMem_Free(context);
    return result;
}

static PyMethodDef methods[] = {
    {"run", run, METH_O, "run(nodes) -> context, at the floor cost of the node contract"},
    {"plan", plan, METH_VARARGS, "plan(nodes, functions) -> Plan: slots numbered, keys interned"},
    {"run_plan", run_plan, METH_VARARGS, "run_plan(plan, release, record=False) -> context, over a slot array"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "_quillrun_floor", NULL, -1, methods};

PyMODINIT_FUNC PyInit__quillrun_floor(void) {
    if (PyType_Ready(&PlanType) < 0) return NULL;
    return PyModule_Create(&module);
}
