// to_python and from_python for what the module's own runs hold: Python
// objects. The native kinds are converted in native_values.cpp.
#include "python_bindings/bridge/convert.hpp"

#include "python_bindings/bridge/native_values.hpp"
#include "python_bindings/runtime/refpool.hpp"

namespace quillrun::py {

Ref make_str(std::string_view text) {
    return Ref::checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Ref to_python(const ContextValue& value) {
    if (const auto* object = std::get_if<ObjectRef>(&value)) return Ref::borrow(static_cast<PyObject*>(object->get()));
    return native_to_python(value);
}

void set_native_item(PyObject* dict, PyObject* key, const ContextValue& value) {
    check(PyDict_SetItem(dict, key, native_to_python(value).get()));
}


}  // namespace quillrun::py
