// The node function that calls a user's Python callable.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dag/graph/node.hpp"
#include "dag/run/control.hpp"
#include "python_bindings/runtime/ref.hpp"

namespace quillrun::py {

// Says in `call` that it did not start: its run is stopping.
[[gnu::cold]] bool refuse_start(NodeCall& call) noexcept;
// Says in `call` that it was interrupted by the exception a signal handler
// just raised. GIL held.
[[gnu::cold]] bool refuse_interrupted(NodeCall& call);

// GIL held, just before a node's callable starts: whether it may. It may not
// once its run is stopping (the call then did not start), nor when a signal
// handler raised on the way in (the call is then interrupted with that
// exception, which ends the run).
inline bool may_start(NodeCall& call) {
    if (call.run && call.run->stopping()) return refuse_start(call);
    // A signal seen between two nodes on the main thread ends the run before
    // the next one starts (elsewhere this does nothing).
    if (PyErr_CheckSignals() != 0) return refuse_interrupted(call);
    return true;
}

// The str keys of a node's calls, made and interned once: the parameter name
// of each input-mapping entry, then the result name of each output-mapping
// entry. Nodes whose ports name the same parameters and results share one.
class PortKeys {
public:
    // Keys for port maps as a node keeps them (make_port_map()). GIL held;
    // throws PyError.
    static std::shared_ptr<const PortKeys> of(const StringPairs& input_mapping, const StringPairs& output_mapping);

    PortKeys(std::vector<Ref> keys, std::size_t inputs) : keys_(std::move(keys)), inputs_(inputs) {}

    std::size_t inputs() const noexcept { return inputs_; }
    std::size_t outputs() const noexcept { return keys_.size() - inputs_; }
    // The key of input-mapping entry `entry` (< inputs()), borrowed.
    PyObject* input(std::size_t entry) const noexcept { return keys_[entry].get(); }
    // The key of output-mapping entry `entry` (< outputs()), borrowed.
    PyObject* output(std::size_t entry) const noexcept { return keys_[inputs_ + entry].get(); }

private:
    bool names(const StringPairs& input_mapping, const StringPairs& output_mapping) const noexcept;

    std::vector<Ref> keys_;
    std::size_t inputs_;
};

// Calls the callable with (inputs dict, variant-parameters dict) under the
// GIL and takes the items of the returned dict whose keys are str and name a
// result of the output mapping. A failure leaves no results and is settled
// as failures.hpp tells. A call does not start once its run is stopping (see
// may_start).
class PythonCallableNode final : public NodeFunction {
public:
    // Takes a new reference to `callable`; the keys of each call are made
    // for it. GIL held.
    explicit PythonCallableNode(PyObject* callable) : callable_(Ref::borrow(callable)) {}
    // The function of the one node whose port maps (make_port_map()) these
    // are: keys made once, looked up by entry. Only that node may call it.
    // GIL held; throws PyError.
    PythonCallableNode(PyObject* callable, const StringPairs& input_mapping, const StringPairs& output_mapping)
        : callable_(Ref::borrow(callable)), keys_(PortKeys::of(input_mapping, output_mapping)) {}

    void call(const NodePorts& ports, const ValueMap& variant_params, NodeCall& call) const override;

    // The user's callable (borrowed).
    void* held_object() const noexcept override { return callable_.get(); }

private:
    // The call itself, GIL held. Throws CallFailure.
    void invoke(const NodePorts& ports, const ValueMap& variant_params, const void* host_state) const;

    Ref callable_;
    std::shared_ptr<const PortKeys> keys_;  // null: made per call
};

// The function of a node about to be added with `inputs` and `outputs`,
// which become its port maps first (make_port_map(), in place), so that the
// keys made for them match the node's entries. GIL held; throws PyError.
NodeFunctionPtr callable_node_for(PyObject* callable, StringPairs& inputs, StringPairs& outputs);

// On a worker thread, a Python call runs in a fresh copy of the contextvars
// context the run gave its workers (`host_state`: the caller's, as the level
// started; a fresh thread state has none). The driving thread keeps its own.
// GIL held; throws PyError when it cannot be entered.
class EnteredContextVars {
public:
    explicit EnteredContextVars(const void* host_state) {
        if (host_state) enter(host_state);
    }
    ~EnteredContextVars() {
        if (vars_) exit();
    }
    EnteredContextVars(const EnteredContextVars&) = delete;
    EnteredContextVars& operator=(const EnteredContextVars&) = delete;

private:
    void enter(const void* host_state);
    void exit() noexcept;

    Ref vars_;
};

// Takes the items of the dict a callable returned whose keys are str with
// the text of a result name the output mapping names; of several keys with
// one text (str subclasses), the last one in the dict's order. A key that is
// the very object `keys` holds for a result is that result's at once; any
// other key is compared by text. A key whose text cannot be encoded is
// skipped. No other key is converted, however many there are. `keys`, when
// given, holds the keys of the output mapping's entries. GIL held; never
// fails.
void results_from_dict(PyObject* dict, const NodePorts& ports, const PortKeys* keys = nullptr);

// Marks `result`, a value a node will not keep, as done with when it is a
// coroutine no one will await, so that its end warns of nothing (the node
// fails and says why instead). GIL held; leaves no error set.
void close_unawaited(PyObject* result) noexcept;

}  // namespace quillrun::py
