// The hook of a run given a cache: which nodes it loads, calls or leaves
// out, and the node function that loads or stores a node's outputs.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dag/order/dag.hpp"
#include "dag/run/control.hpp"
#include "python_bindings/runtime/ref.hpp"

namespace quillrun::py {

// What a run with a cache runs: a copy of the DAG whose cached nodes load
// their outputs instead of calling their function and whose stored nodes
// hand their outputs to the cache as they return, and the scope of the nodes
// it calls or loads.
struct CachedRun {
    std::shared_ptr<const Dag> dag;
    std::shared_ptr<const RunScope> scope;  // null: every node of the run
    std::vector<bool> loaded;               // by position: the node's outputs come from the cache
};

// Asks `cache` (a quillrun.Cache) what becomes of each node of the run of
// `dag_object` (whose Dag is `dag`) with `inputs` (None or a mapping) and
// `overrides` (null or a mapping), within `scope` (null: every node) and its
// `results`, and prepares the run. `slots`: the number of slots of the DAG's
// plan. GIL held; throws PyError (TypeError when `cache` is no cache).
CachedRun start_cached_run(PyObject* dag_object, const Dag& dag, PyObject* cache, PyObject* inputs,
                           PyObject* overrides, bool parallel, const RunScope* scope,
                           const std::optional<std::vector<std::string>>& results, std::size_t slots);

}  // namespace quillrun::py
