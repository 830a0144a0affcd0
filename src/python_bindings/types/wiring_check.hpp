// PyDag.check() and run(check=True): the wiring problems of a DAG as
// WiringProblem records, and the WiringError that lists them.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "python_bindings/types/objects.hpp"
#include "python_bindings/runtime/ref.hpp"

namespace quillrun::py {

// Created by create_wiring_types(); owned by this module instance.
extern PyTypeObject* wiring_problem_type;
extern PyObject* wiring_error_type;

// Creates the types above. Returns false with an exception set on failure.
bool create_wiring_types();

// The wiring problems of `dag` (a tuple of WiringProblem) for a run seeded
// with variables named `seeds`. Reads each add() node's callable's signature
// (a function's code directly, anything else through inspect.signature);
// callables without one pass. GIL held; throws PyError.
Ref check_dag(PyDagObject* py_dag, const std::vector<std::string>& seeds);

// Why `callable` cannot be called as callable(inputs, variant), or "" when
// it can or its signature is unknown. GIL held; throws PyError.
std::string call_problem(PyObject* callable);

// Raises WiringError listing `problems` (a non-empty tuple of records).
[[noreturn]] void raise_wiring_error(PyObject* problems);

}  // namespace quillrun::py
