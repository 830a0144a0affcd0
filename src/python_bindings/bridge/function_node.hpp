// Plain Python functions as nodes: reading a function's parameters, and the
// node function that calls it with context variables as keyword arguments.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dag/graph/node.hpp"
#include "python_bindings/runtime/ref.hpp"

namespace quillrun::py {

// What a function node reads and returns, as PyGraph.add_function() settles
// it from the function's signature, the renames and `returns`.
struct FunctionShape {
    // Context name to parameter name, the required parameters first, each
    // part in signature order; renames into **kwargs come last.
    StringPairs inputs;
    std::size_t required = 0;  // how many of `inputs` have no default
    // Result name to context name: ("return", name) for one result,
    // ("return[i]", name) per item of a tuple, none for returns=None.
    StringPairs outputs;
    bool tuple = false;  // whether the function returns a tuple of `outputs.size()` results
};

// The shape of a node calling `function`: its keyword-passable parameters
// read context variables of the same name unless `renames` (context name to
// parameter name, a repeated context name keeping its last pair) says
// otherwise; `returns` is None, a str or a tuple of str. Raises TypeError for
// a function without a readable signature, with a required positional-only
// parameter, or a bad `returns`; ValueError for a rename to no parameter,
// two context names for one parameter, one context name for two parameters,
// or a repeated result name. Messages start with `where`, the method asking.
// Throws PyError.
FunctionShape read_function_shape(PyObject* function, const StringPairs& renames, PyObject* returns,
                                  const char* where = "PyGraph.add_function()");

// The function's __name__ when it has one that is a str. Throws PyError
// for an error other than AttributeError.
std::optional<std::string> function_name(PyObject* function);

// Calls the function with the context variables it reads as keyword
// arguments (vectorcall, names prepared once) under the GIL, and takes its
// return value as the node's one result or, for a tuple, one result per item.
// Failures are settled as for any Python callable (see callable_node.hpp).
class PythonFunctionNode final : public NodeFunction {
public:
    // `shape` as read for `function`. GIL held; throws PyError.
    PythonFunctionNode(PyObject* function, const FunctionShape& shape);

    void call(const NodePorts& ports, const ValueMap& variant_params, NodeCall& call) const override;

    void* held_object() const noexcept override { return function_.get(); }

    // How many results `returns` names, and whether they come as a tuple.
    std::size_t results() const noexcept { return results_; }
    bool returns_tuple() const noexcept { return tuple_; }

private:
    // The call, GIL held; throws PyError.
    void invoke(const NodePorts& ports, const NodeCall& call) const;
    // Takes over `result`, a return value other than one plain result: an
    // awaitable (refused), a tuple of results, or nothing kept. GIL held;
    // throws PyError.
    void take_other_result(PyObject* result, const NodePorts& ports, const NodeCall& call) const;
    // Calls the function with any inputs, by their names: those the context
    // lacks left out, values that are not Python objects yet converted. A
    // new reference, or nullptr with an exception set.
    PyObject* call_converting(const NodePorts& ports) const;

    Ref function_;
    // The interned str of each parameter, in input-mapping order: the names
    // of a call with every parameter.
    Ref all_names_;
    std::size_t results_ = 0;
    bool tuple_ = false;
};

// "node 3 (load)", or "node 3" when `label` is None: a node as messages
// name it. GIL held; throws PyError.
Ref node_name(std::uint64_t id, PyObject* label);

// Raises the error of the function node named `node` (a str, node_name())
// whose `result` is not a tuple of `results` items: TypeError, or ValueError
// for a tuple of another length. Throws PyError.
[[noreturn]] void raise_not_a_tuple(PyObject* node, PyObject* result, std::size_t results);

// Whether a function node's `result` is an awaitable: a callable object whose
// __call__ is async, or a plain function handing back a coroutine, slips past
// the refusal at add time, and the node fails rather than keep what should
// have been awaited.
bool is_awaitable(PyObject* result);

// Raises the TypeError of the function node named `node` (node_name()) that
// returned the awaitable `result`, closing a coroutine first so that it warns
// of nothing. Throws PyError.
[[noreturn]] void raise_awaitable(PyObject* node, PyObject* result);

}  // namespace quillrun::py
