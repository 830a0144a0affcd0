// Type objects and borrow guards shared by PyGraph and PyDag.
#include "python_bindings/types/objects.hpp"

#include "python_bindings/bridge/args.hpp"
#include "python_bindings/run/records.hpp"

namespace quillrun::py {

PyTypeObject* graph_type = nullptr;
PyTypeObject* dag_type = nullptr;
PyTypeObject* data_graph_type = nullptr;

// Creates the types in order and stops at the first failure, leaving the earlier ones set. The &&
// means create_record_types runs only when all three types were made.
bool create_types() {
    graph_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&graph_type_spec));
    if (!graph_type) return false;
    dag_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&dag_type_spec));
    if (!dag_type) return false;
    data_graph_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&data_graph_type_spec));
    return data_graph_type != nullptr && create_record_types();
}

// Refuses the borrow when the count is anything but zero, whether shared (n > 0) or exclusive
// (-1). The destructor sets the count back to 0.
ExclusiveBorrow::ExclusiveBorrow(Py_ssize_t& borrow) : borrow_(&borrow) {
    if (borrow != 0) raise(PyExc_RuntimeError, "Already borrowed");
    borrow = -1;
}

}  // namespace quillrun::py
