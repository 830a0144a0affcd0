// The accepted forms of port mappings and their refusals.
#include "python_bindings/bridge/port_args.hpp"

#include "python_bindings/bridge/args.hpp"

namespace quillrun::py {

// Both forms convert every element with to_utf8, so a non-str key, value or tuple item fails there
// and the pairs built so far are dropped with the exception.
StringPairs port_pairs(PyObject* object) {
    StringPairs pairs;
    if (PyDict_Check(object)) {
        pairs.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(object)));
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(object, &pos, &key, &value)) {
            // The key gets its own local first because the order in which emplace_back's arguments
            // are evaluated is unspecified; this way a bad key is reported before its value.
            std::string first = to_utf8(key);
            pairs.emplace_back(std::move(first), to_utf8(value));
        }
        return pairs;
    }
    if (PyList_Check(object)) {
        pairs.reserve(static_cast<std::size_t>(PyList_GET_SIZE(object)));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
            PyObject* item = PyList_GET_ITEM(object, i);
            if (!PyTuple_Check(item)) raise_type_mismatch(item, "PyTuple");
            if (PyTuple_GET_SIZE(item) != 2) {
                PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd",
                             PyTuple_GET_SIZE(item));
                throw PyError{};
            }
            std::string first = to_utf8(PyTuple_GET_ITEM(item, 0));
            pairs.emplace_back(std::move(first), to_utf8(PyTuple_GET_ITEM(item, 1)));
        }
        return pairs;
    }
    // Any other object is refused here, including a tuple of pairs.
    raise(PyExc_ValueError, "inputs/outputs must be a dict or list of tuples");
}

}  // namespace quillrun::py
