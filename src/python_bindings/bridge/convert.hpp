// Context values to Python objects and back.
#pragma once

#include <Python.h>

#include "dag/graph/value.hpp"
#include "python_bindings/runtime/ref.hpp"
#include "python_bindings/runtime/refpool.hpp"

namespace quillrun::py {

// A new reference to the Python form of `value`: the very object for a
// PyObject value; lists, dicts or (re, im) tuples for nested maps. GIL held.
// Throws PyError only when the interpreter cannot create an object.
Ref to_python(const ContextValue& value);

// An ObjectRef that takes over the reference `object` owns. GIL held.
inline ObjectRef from_python_owned(Ref object) { return ObjectRef::steal(object.release(), &python_object_ops); }

// A PyObject value holding a new reference to `object` itself. GIL held.
inline ContextValue from_python(PyObject* object) { return from_python_owned(Ref::borrow(object)); }

// Stores `value`, not a PyObject value, under `key` in `dict`. GIL held;
// throws PyError.
void set_native_item(PyObject* dict, PyObject* key, const ContextValue& value);

// Stores `value` under `key` in `dict`: the very object for a PyObject value,
// without a reference of its own in between. GIL held; throws PyError.
inline void set_item(PyObject* dict, PyObject* key, const ContextValue& value) {
    if (const auto* object = std::get_if<ObjectRef>(&value)) {
        check(PyDict_SetItem(dict, key, static_cast<PyObject*>(object->get())));
        return;
    }
    set_native_item(dict, key, value);
}

// A new str from UTF-8 text.
Ref make_str(std::string_view text);

}  // namespace quillrun::py
