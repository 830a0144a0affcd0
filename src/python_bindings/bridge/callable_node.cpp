// Calling a user's Python callable from the engine.
#include "python_bindings/bridge/callable_node.hpp"

#include "dag/run/control.hpp"
#include "python_bindings/bridge/convert.hpp"
#include "python_bindings/bridge/failures.hpp"
#include "python_bindings/runtime/gil.hpp"
#include "python_bindings/runtime/python_version.hpp"
#include "python_bindings/bridge/signals.hpp"

namespace quillrun::py {

bool may_start(NodeCall& call) {
    if (call.run && call.run->stopping()) {
        call.status = CallStatus::not_started;
        return false;
    }
    // A signal seen between two nodes on the main thread ends the run before
    // the next one starts (elsewhere this does nothing).
    if (PyErr_CheckSignals() == 0) return true;
    call.status = CallStatus::interrupted;
    call.error = from_python_owned(Ref::steal(PyErr_GetRaisedException()));
    return false;
}

namespace {

// Takes the error the failed call set.
[[noreturn]] void fail(CallFailure::Kind kind, std::string detail = {}) {
    throw CallFailure{kind, std::move(detail), kind == CallFailure::not_a_dict ? Ref() : PyError().take()};
}

}  // namespace

void results_from_dict(PyObject* dict, const NodePorts& ports) {
    const PortMap& names = ports.output_mapping;
    if (names.empty()) return;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) continue;
        Py_ssize_t size = 0;
        const char* text;
        if (PyUnicode_IS_COMPACT_ASCII(key)) {  // its characters are its UTF-8
            text = static_cast<const char*>(PyUnicode_DATA(key));
            size = PyUnicode_GET_LENGTH(key);
        } else if (!(text = PyUnicode_AsUTF8AndSize(key, &size))) {
            PyErr_Clear();
            continue;
        }
        const std::string_view name(text, static_cast<std::size_t>(size));
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i].first == name) {
                ports.results[i] = from_python(value);
                break;
            }
        }
    }
}

namespace {

// A node is called with the same few parameter names every time.
constexpr std::size_t cached_keys_limit = 16;

}  // namespace

EnteredContextVars::EnteredContextVars(const void* host_state) {
    if (!host_state || ReleasedGil::current()) return;
    vars_ = Ref::steal(PyContext_Copy(static_cast<PyObject*>(const_cast<void*>(host_state))));
    if (!vars_ || PyContext_Enter(vars_.get()) < 0) throw PyError{};
}

EnteredContextVars::~EnteredContextVars() {
    if (!vars_ || !holds_gil()) return;  // no GIL: the thread is being ended, see gil.hpp
    if (PyContext_Exit(vars_.get()) < 0) PyErr_Clear();  // the call's own error travels in a PyError
}

namespace {

// Parameter names are short: compared inline rather than through memcmp.
bool same_text(const std::string& a, const std::string& b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.size() > 16) return a == b;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace

Borrowed PythonCallableNode::key_for(const std::string& name, Ref& made) const {
    for (const CachedKey& cached : keys_)
        if (same_text(cached.text, name)) return cached.key;
    Ref key = make_str(name);
    if (keys_.size() < cached_keys_limit) {
        keys_.push_back({name, std::move(key)});
        return keys_.back().key;
    }
    made = std::move(key);
    return made;
}

void close_unawaited(PyObject* result) noexcept {
    if (!PyCoro_CheckExact(result)) return;
    Ref closed = Ref::steal(PyObject_CallMethod(result, "close", nullptr));
    if (!closed) PyErr_Clear();
}

void PythonCallableNode::invoke(const NodePorts& ports, const ValueMap& variant_params,
                                const void* host_state) const {
    // Owned by Ref like every reference: a thread that the finalizing
    // interpreter ends inside the call unwinds through these without the GIL.
    Ref inputs = Ref::steal(new_dict_sized(static_cast<Py_ssize_t>(ports.inputs.size())));
    if (!inputs) fail(CallFailure::raised);
    for (const NodeInput& input : ports.inputs) {
        try {
            Ref made;
            set_item(inputs.get(), key_for(*input.parameter, made).get(), *input.value);
        } catch (PyError& error) {
            throw CallFailure{CallFailure::input, *input.parameter, error.take()};
        }
    }
    Ref variant = Ref::steal(new_dict_sized(static_cast<Py_ssize_t>(variant_params.size())));
    if (!variant) fail(CallFailure::raised);
    for (const auto& [name, value] : variant_params) {
        try {
            Ref made;
            set_item(variant.get(), key_for(name, made).get(), value);
        } catch (PyError& error) {
            throw CallFailure{CallFailure::input, name, error.take()};
        }
    }
    std::optional<EnteredContextVars> entered;
    try {
        entered.emplace(host_state);
    } catch (PyError& error) {
        throw CallFailure{CallFailure::raised, {}, error.take()};
    }
    PyObject* args[] = {inputs.get(), variant.get()};
    Ref result = Ref::steal(PyObject_Vectorcall(callable_.get(), args, 2, nullptr));
    if (!result) fail(CallFailure::raised);
    if (!PyDict_Check(result.get())) {
        close_unawaited(result.get());
        fail(CallFailure::not_a_dict, not_a_dict_message(result.get()));
    }
    results_from_dict(result.get(), ports);  // the last step: it cannot fail
    entered.reset();
    result.drop_holding_gil();
    variant.drop_holding_gil();
    inputs.drop_holding_gil();
}

void PythonCallableNode::call(const NodePorts& ports, const ValueMap& variant_params, NodeCall& call) const {
    GilScope gil;  // parks this thread if the interpreter ends it inside the call
    if (!may_start(call)) {
        gil.leave();
        return;
    }
    try {
        invoke(ports, variant_params, call.host_state);
    } catch (CallFailure& failure) {
        settle(failure, call);
    }
    call.returned = gil.leave();
}

}  // namespace quillrun::py
