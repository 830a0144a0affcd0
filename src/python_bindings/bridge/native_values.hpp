// Converting the native kinds of context values to Python.
#pragma once

#include "dag/graph/value.hpp"
#include "python_bindings/runtime/ref.hpp"

namespace quillrun::py {

// A new reference to the Python form of a value of a native kind (every kind
// but PyObject). GIL held. Throws PyError only when the interpreter cannot
// create an object.
Ref native_to_python(const ContextValue& value);

}  // namespace quillrun::py
