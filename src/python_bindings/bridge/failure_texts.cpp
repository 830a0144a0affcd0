// Building the NodeError and the texts of failed nodes.
#include "python_bindings/bridge/failure_texts.hpp"

#include "python_bindings/run/records.hpp"

namespace quillrun::py {

std::string not_a_dict_message(PyObject* result) {
    Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(result)));
    const char* name = qualname ? PyUnicode_AsUTF8(qualname.get()) : nullptr;
    if (!name) PyErr_Clear();
    return std::string("Python function did not return a dict (it returned '") + (name ? name : "?") + "')";
}

Ref make_node_error(PyObject* node, PyObject* run) {
    Ref id = Ref::checked(PyObject_GetAttrString(node, "id"));
    Ref label = Ref::checked(PyObject_GetAttrString(node, "label"));
    Ref cause = Ref::checked(PyObject_GetAttrString(node, "error"));
    // Built from str objects, so that a NUL in a label or in the error's text is kept.
    Ref text = label.get() == Py_None ? Ref::checked(PyUnicode_FromFormat("node %S failed", id.get()))
                                      : Ref::checked(PyUnicode_FromFormat("node %S (%U) failed", id.get(), label.get()));
    if (cause.get() != Py_None)
        text = Ref::checked(PyUnicode_FromFormat("%U: %s: %S", text.get(), Py_TYPE(cause.get())->tp_name, cause.get()));
    Ref error = Ref::checked(PyObject_CallOneArg(node_error_type, text.get()));
    check(PyObject_SetAttrString(error.get(), "node", node));
    check(PyObject_SetAttrString(error.get(), "run", run));
    if (cause.get() != Py_None) PyException_SetCause(error.get(), cause.release());
    return error;
}

}  // namespace quillrun::py
