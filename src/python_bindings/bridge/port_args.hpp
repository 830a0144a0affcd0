// Converting the `inputs` and `outputs` arguments of PyGraph.add.
#pragma once

#include <Python.h>

#include "dag/graph/graph.hpp"

namespace quillrun::py {

// A dict (in its order) or a list of 2-tuples (in list order), every element
// a str, as (first, second) UTF-8 pairs. Anything else raises the module's
// ValueError or TypeError (PyError thrown). Reads the object, keeps nothing.
StringPairs port_pairs(PyObject* object);

}  // namespace quillrun::py
