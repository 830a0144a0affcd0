// Context values to Python objects and back.
#pragma once

#include <Python.h>

#include "dag/graph/value.hpp"
#include "python_bindings/runtime/ref.hpp"

namespace quillrun::py {

// A new reference to the Python form of `value`: the very object for a
// PyObject value; lists, dicts or (re, im) tuples for nested maps. GIL held.
// Throws PyError only when the interpreter cannot create an object.
Ref to_python(const ContextValue& value);

// A PyObject value holding a new reference to `object` itself. GIL held.
ContextValue from_python(PyObject* object);

// An ObjectRef that takes over the reference `object` owns. GIL held.
ObjectRef from_python_owned(Ref object);

// Stores `value` under `key` in `dict`: the very object for a PyObject value,
// without a reference of its own in between. GIL held; throws PyError.
void set_item(PyObject* dict, PyObject* key, const ContextValue& value);

// A new str from UTF-8 text.
Ref make_str(std::string_view text);

}  // namespace quillrun::py
