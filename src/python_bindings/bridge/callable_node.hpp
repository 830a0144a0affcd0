// The node function that calls a user's Python callable.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dag/graph/node.hpp"
#include "python_bindings/runtime/ref.hpp"

namespace quillrun::py {

// GIL held, just before a node's callable starts: whether it may. It may not
// once its run is stopping (the call then did not start), nor when a signal
// handler raised on the way in (the call is then interrupted with that
// exception, which ends the run).
bool may_start(NodeCall& call);

// Calls the callable with (inputs dict, variant-parameters dict) under the
// GIL and takes the items of the returned dict whose keys are str and name a
// result of the output mapping. A failure leaves no results and is settled
// as failures.hpp tells. A call does not start once its run is stopping (see
// may_start).
class PythonCallableNode final : public NodeFunction {
public:
    // Takes a new reference to `callable`. GIL held.
    explicit PythonCallableNode(PyObject* callable) : callable_(Ref::borrow(callable)) {}

    void call(const NodePorts& ports, const ValueMap& variant_params, NodeCall& call) const override;

    // The user's callable (borrowed).
    void* held_object() const noexcept override { return callable_.get(); }

private:
    // The call itself, GIL held. Throws CallFailure.
    void invoke(const NodePorts& ports, const ValueMap& variant_params, const void* host_state) const;
    // The str for `name`: borrowed from the cache, or else made into `made`.
    Borrowed key_for(const std::string& name, Ref& made) const;

    struct CachedKey {
        std::string text;
        Ref key;
    };

    Ref callable_;
    // The str objects of the parameter names this node has been called with.
    // Only touched with the GIL held.
    mutable std::vector<CachedKey> keys_;
};

// On a worker thread, a Python call runs in a fresh copy of the contextvars
// context the run gave its workers (`host_state`: the caller's, as the level
// started; a fresh thread state has none). The driving thread keeps its own.
// GIL held; throws PyError when it cannot be entered.
class EnteredContextVars {
public:
    explicit EnteredContextVars(const void* host_state);
    ~EnteredContextVars();
    EnteredContextVars(const EnteredContextVars&) = delete;
    EnteredContextVars& operator=(const EnteredContextVars&) = delete;

private:
    Ref vars_;
};

// Takes the items of the dict a callable returned whose keys are str with
// the text of a result name the output mapping names; of several keys with
// one text (str subclasses), the last one in the dict's order. A key whose
// text cannot be encoded is skipped. No other key is converted, however many
// there are. GIL held; never fails.
void results_from_dict(PyObject* dict, const NodePorts& ports);

// Marks `result`, a value a node will not keep, as done with when it is a
// coroutine no one will await, so that its end warns of nothing (the node
// fails and says why instead). GIL held; leaves no error set.
void close_unawaited(PyObject* result) noexcept;

}  // namespace quillrun::py
