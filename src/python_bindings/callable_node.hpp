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
    // Builds the inputs dict straight from the context, without an inputs map.
    ValueMap call_in(const ValueMap& context, const PortMap& input_mapping,
                     const ValueMap& variant_params) const override;

private:
    // Calls the callable with `input_dict` (nullptr after a reported failure to
    // build it) and the variant parameters. GIL held.
    ValueMap call_with(Ref input_dict, const ValueMap& variant_params) const;
    // An empty dict sized for `size` items: a new reference, or nullptr after
    // reporting the failure.
    PyObject* new_dict(std::size_t size) const;
    // Stores `name` -> to_python(value); reports a failure and returns false.
    bool set_input(PyObject* dict, const std::string& name, const ContextValue& value) const;
    // A dict of name -> value for the callable: a new reference, or nullptr
    // after reporting a failure to store an item.
    PyObject* to_dict(const ValueMap& map) const;
    // The same, for the context variables that `input_mapping` names, under
    // their parameter names.
    PyObject* to_dict(const ValueMap& context, const PortMap& input_mapping) const;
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
