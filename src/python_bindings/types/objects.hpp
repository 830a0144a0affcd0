// The PyGraph and PyDag objects, their borrow counters and type objects.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <vector>

#include "dag/order/dag.hpp"
#include "dag/order/data_graph.hpp"
#include "dag/plan/dataflow.hpp"
#include "dag/graph/graph.hpp"
#include "dag/plan/slots.hpp"
#include "python_bindings/runtime/ref.hpp"
#include "python_bindings/run/node_names.hpp"

namespace quillrun::py {

// Borrow counter: 0 free, -1 exclusively borrowed, n > 0 shared n times.
// Only changed with the GIL held.
struct PyGraphObject {
    PyObject_HEAD
    std::optional<Graph> graph;  // empty once built or attached as a branch
    Py_ssize_t borrow;
};

// The builder wired by data; the same borrow rule as PyGraph.
struct PyDataGraphObject {
    PyObject_HEAD
    std::optional<DataGraph> graph;  // empty once built
    Py_ssize_t borrow;
};

struct PyDagObject {
    PyObject_HEAD
    Dag dag;
    Py_ssize_t borrow;
    // Made by the first run and reused by every later one: the slot plan, and
    // per slot the str of its name once a run has returned that variable.
    std::shared_ptr<const SlotPlan> plan;
    std::vector<Ref> keys;
    // The id and label objects of its nodes' NodeRuns, made as runs need them.
    NodeNames names;
    // Made by the first run without level barriers (or the first look at
    // `prerequisites`) and reused by every later one.
    std::shared_ptr<const Dataflow> flow;
};

// The type objects of this module instance, set by create_types().
extern PyTypeObject* graph_type;
extern PyTypeObject* dag_type;
extern PyTypeObject* data_graph_type;

// Creates both type objects. Returns false with an exception set on failure.
bool create_types();

// An exclusive borrow of a PyGraph or PyDataGraph for one call;
// RuntimeError if taken.
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(PyGraphObject* object) : ExclusiveBorrow(object->borrow) {}
    explicit ExclusiveBorrow(PyDataGraphObject* object) : ExclusiveBorrow(object->borrow) {}
    ~ExclusiveBorrow() { *borrow_ = 0; }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    explicit ExclusiveBorrow(Py_ssize_t& borrow);
    Py_ssize_t* borrow_;
};

// A shared borrow of a PyDag for one call.
class SharedBorrow {
public:
    explicit SharedBorrow(PyDagObject* object) : object_(object) { ++object_->borrow; }
    ~SharedBorrow() { --object_->borrow; }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    PyDagObject* object_;
};

// A new PyDag owning `dag`.
Ref wrap_dag(Dag dag);

// The type slots of each class, defined beside its methods.
extern PyType_Spec graph_type_spec;
extern PyType_Spec dag_type_spec;
extern PyType_Spec data_graph_type_spec;

}  // namespace quillrun::py
