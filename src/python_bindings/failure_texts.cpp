// Building the NodeError and the texts of failed nodes; the private module
// functions that give them to the Dask runner.
#include "python_bindings/failure_texts.hpp"

#include "python_bindings/callable_node.hpp"
#include "python_bindings/convert.hpp"
#include "python_bindings/method.hpp"
#include "python_bindings/records.hpp"

namespace quillrun::py {

// Asks the result's type for its qualified name. If that fails, or the name has no UTF-8 form, the
// error is cleared and "?" stands in, so the message is always built and no exception is left set.
// For example, a callable that returned 3 gives "Python function did not return a dict (it
// returned 'int')".
std::string not_a_dict_message(PyObject* result) {
    Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(result)));
    const char* name = qualname ? PyUnicode_AsUTF8(qualname.get()) : nullptr;
    if (!name) PyErr_Clear();
    return std::string("Python function did not return a dict (it returned '") + (name ? name : "?") + "')";
}

// Each of the three attribute reads throws PyError if the attribute is missing. The %U format
// needs a str label, and %S takes str() of the id. For example, id 3 with label None gives "node 3
// failed", and with label "load" gives "node 3 (load) failed".
Ref make_node_error(PyObject* node, PyObject* run) {
    Ref id = Ref::checked(PyObject_GetAttrString(node, "id"));
    Ref label = Ref::checked(PyObject_GetAttrString(node, "label"));
    Ref cause = Ref::checked(PyObject_GetAttrString(node, "error"));
    // Built from str objects, so that a NUL in a label or in the error's text is kept.
    Ref text = label.get() == Py_None ? Ref::checked(PyUnicode_FromFormat("node %S failed", id.get()))
                                      : Ref::checked(PyUnicode_FromFormat("node %S (%U) failed", id.get(), label.get()));
    // With a cause, the text gains its type name and its str(). For example, "node 3 (load)
    // failed: ValueError: bad input".
    if (cause.get() != Py_None)
        text = Ref::checked(PyUnicode_FromFormat("%U: %s: %S", text.get(), Py_TYPE(cause.get())->tp_name, cause.get()));
    Ref error = Ref::checked(PyObject_CallOneArg(node_error_type, text.get()));
    check(PyObject_SetAttrString(error.get(), "node", node));
    check(PyObject_SetAttrString(error.get(), "run", run));
    // PyException_SetCause steals the reference, so release() hands it over rather than letting
    // the Ref drop it too.
    if (cause.get() != Py_None) PyException_SetCause(error.get(), cause.release());
    return error;
}

namespace {

// PyObject_TypeCheck also accepts subclasses of NodeRun. Any other object raises TypeError naming
// its type. The error's .run is set to None.
PyObject* node_error_function(PyObject*, PyObject* node) {
    return run_method([&] {
        if (!PyObject_TypeCheck(node, node_run_type)) {
            PyErr_Format(PyExc_TypeError, "_node_error() takes a NodeRun, not '%s'", Py_TYPE(node)->tp_name);
            throw PyError{};
        }
        return make_node_error(node, Py_None);
    });
}

// Returns a new TypeError instance without raising it, carrying the same text that
// not_a_dict_message builds.
PyObject* not_a_dict_function(PyObject*, PyObject* result) {
    return run_method([&] {
        return Ref::checked(PyObject_CallOneArg(PyExc_TypeError, make_str(not_a_dict_message(result)).get()));
    });
}

// Ref::borrow gives the new reference to None that a function returning to CPython must hand back.
PyObject* report_not_a_dict_function(PyObject*, PyObject*) {
    return run_method([&] {
        report_to_stderr(std::string(not_a_dict_report));
        return Ref::borrow(Py_None);
    });
}

}  // namespace

// METH_O functions receive their single argument directly, and the METH_NOARGS one ignores its
// second parameter. The all-null entry ends the table.
PyMethodDef failure_text_functions[] = {
    {"_node_error", node_error_function, METH_O,
     "_node_error($module, node, /)\n--\n\nThe NodeError that PyDag.run() raises for the failed NodeRun `node`, "
     "with .run None."},
    {"_not_a_dict", not_a_dict_function, METH_O,
     "_not_a_dict($module, result, /)\n--\n\nThe TypeError kept for a node whose callable returned `result`, not a "
     "dict."},
    {"_report_not_a_dict", report_not_a_dict_function, METH_NOARGS,
     "_report_not_a_dict($module, /)\n--\n\nWrites on sys.stderr what execute() writes for a callable that returned "
     "no dict."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace quillrun::py
