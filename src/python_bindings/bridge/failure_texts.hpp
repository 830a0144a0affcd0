// The texts a node's failure is told with, written once for the engine and
// for the Dask runner (which reaches them through dask_support.hpp).
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "python_bindings/runtime/ref.hpp"

namespace quillrun::py {

// What execute() writes on sys.stderr for a callable that returned no dict.
inline constexpr std::string_view not_a_dict_report = "Error: Python function did not return a dict\n";

// The message of the TypeError kept for a callable that returned `result`,
// not a dict: it names the result's type ("?" where the name cannot be
// encoded). GIL held; leaves no error set.
std::string not_a_dict_message(PyObject* result);

}  // namespace quillrun::py
