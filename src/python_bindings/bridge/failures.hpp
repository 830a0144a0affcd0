// How a node's failure is told, for a run in process and for the Dask runner
// (through dask_support.hpp) alike:
//
// - An interrupt (KeyboardInterrupt, SystemExit, an exception a signal
//   handler raised) ends the run: execute() and run() raise it once the run
//   has ended; the Dask runner raises it on the client.
// - Any other failure fails its node, which writes nothing. What that does to
//   the run is on_error's (OnFailure): "raise" stops the run (no further node
//   starts; run() raises the NodeError of the first failure), "continue" goes
//   on, "skip" goes on without the node's dependents.
// - run() keeps the failure as data: the node's record holds the exception
//   (a TypeError naming the result's type for a callable that returned no
//   dict). execute(), and the Dask runner where the run goes on, report it on
//   sys.stderr instead (report_failure).
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "dag/graph/node.hpp"
#include "dag/run/control.hpp"
#include "python_bindings/runtime/ref.hpp"

namespace quillrun::py {

// Why a call failed, with the Python error it raised (none for `not_a_dict`).
struct CallFailure {
    enum Kind { raised, input, not_a_dict } kind;
    std::string detail;  // the input's parameter name, or the message of a result that is no dict
    Ref error;
};

// Whether `exception` ends a run instead of failing one node.
bool is_interrupt(PyObject* exception) noexcept;

// The rule of on_error="raise" | "continue" | "skip"; ValueError for any
// other str.
OnFailure on_error_arg(PyObject* arg);

// Settles a failed call in `call`: an interrupt says so and keeps the
// exception; any other failure fails the node, kept in `call` when the run
// captures failures, else reported (report_failure). GIL held.
void settle(CallFailure& failure, NodeCall& call);
// The same for a call that raised `error` (taken over).
void settle_raised(PyError& error, NodeCall& call);

// Writes on sys.stderr what execute() writes for a failure that is not an
// interrupt. GIL held; leaves no error set.
void report_failure(CallFailure& failure);

// Writes `message` with sys.stderr.write; any failure loses the message.
void report_to_stderr(const std::string& message);

// What execute() writes on sys.stderr for a callable that returned no dict.
inline constexpr std::string_view not_a_dict_report = "Error: Python function did not return a dict\n";

// The message of the TypeError kept for a callable that returned `result`,
// not a dict: it names the result's type ("?" where the name cannot be
// encoded). GIL held; leaves no error set.
std::string not_a_dict_message(PyObject* result);

}  // namespace quillrun::py
