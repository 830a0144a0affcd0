// The private C API that the module exports as the capsule quillrun._C_API,
// so that native test code reaches this very module instance (its types, its
// pending-changes pool, its PanicException) instead of a copy of its own.
#pragma once

#include <Python.h>

#include <cstddef>

#include "dag/order/dag.hpp"
#include "dag/graph/node.hpp"
#include "dag/graph/value.hpp"

namespace quillrun::py {

struct CApi {
    unsigned version;  // c_api_version
    // Retains and releases Python objects held by context values.
    const ObjectOps* object_ops;
    // A new reference to the Python form of `value`, or NULL with an exception set. GIL held.
    PyObject* (*to_python)(const ContextValue& value);
    // A new PyDag owning `dag` (moved from), or NULL with an exception set. GIL held.
    PyObject* (*wrap_dag)(Dag& dag);
    // The function of a node that calls `callable`. GIL held.
    NodeFunctionPtr (*callable_node)(PyObject* callable);
    // Queued reference changes: their counts, and applying them (GIL held).
    void (*pending_counts)(std::size_t* increments, std::size_t* decrements);
    void (*apply_pending)();
    // quillrun.PanicException (borrowed).
    PyObject* panic_type;
    // A worker about to make a thread state waits this long first (0: not).
    void (*delay_thread_states)(double seconds);
};

inline constexpr unsigned c_api_version = 2;
inline constexpr const char* c_api_name = "quillrun._C_API";

// The capsule holding this module instance's CApi. GIL held.
PyObject* make_c_api_capsule();

}  // namespace quillrun::py
