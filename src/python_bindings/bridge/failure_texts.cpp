// The texts of a node whose callable returned no dict.
#include "python_bindings/bridge/failure_texts.hpp"

namespace quillrun::py {

std::string not_a_dict_message(PyObject* result) {
    Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(result)));
    const char* name = qualname ? PyUnicode_AsUTF8(qualname.get()) : nullptr;
    if (!name) PyErr_Clear();
    return std::string("Python function did not return a dict (it returned '") + (name ? name : "?") + "')";
}

}  // namespace quillrun::py
