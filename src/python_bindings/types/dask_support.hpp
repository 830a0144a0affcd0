// The module's private functions behind the Dask runner (python/quillrun_dask),
// so that it calls nodes and tells failures exactly as a run in process does.
#pragma once

#include <Python.h>

namespace quillrun::py {

// _node_failed(on_error, node_run, returned), _not_a_dict(result),
// _raise_wiring_error(problems), _node_calls(dag), _function_result(...).
extern PyMethodDef dask_support_functions[];

}  // namespace quillrun::py
