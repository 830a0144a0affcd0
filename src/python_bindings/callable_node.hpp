// The node function that calls a user's Python callable.
#pragma once

#include <Python.h>

#include <string>
#include <utility>
#include <vector>

#include "dag/node.hpp"
#include "python_bindings/ref.hpp"

namespace quillrun::py {

// Calls the callable with (inputs dict, variant-parameters dict) under the
// GIL and turns the returned dict's str keys into outputs. Every failure is
// reported on sys.stderr and yields an empty map.
class PythonCallableNode final : public NodeFunction {
public:
    // Takes a new reference to `callable`. GIL held.
    explicit PythonCallableNode(PyObject* callable);
    // Gives the reference up, through the pending pool if the GIL is not held.
    ~PythonCallableNode() override;

    ValueMap call(const ValueMap& inputs, const ValueMap& variant_params) const override;

private:
    ValueMap call_holding_gil(const ValueMap& inputs, const ValueMap& variant_params) const;
    // A dict of name -> value for the callable: a new reference, or nullptr
    // after reporting a failure to store an item.
    PyObject* to_dict(const ValueMap& map) const;
    // A new reference to the str for `name`, from the cache when possible.
    Ref key_for(const std::string& name) const;

    PyObject* callable_;
    // The str objects of the parameter names this node has been called with.
    // Only touched with the GIL held.
    mutable std::vector<std::pair<std::string, PyObject*>> keys_;
};

// Writes `message` with sys.stderr.write; any failure loses the message.
void report_to_stderr(const std::string& message);

}  // namespace quillrun::py
