// Calling a user's Python callable from the engine.
#include "python_bindings/bridge/callable_node.hpp"

#include <string_view>

#include "python_bindings/bridge/convert.hpp"
#include "python_bindings/bridge/failures.hpp"
#include "python_bindings/runtime/gil.hpp"
#include "python_bindings/runtime/python_version.hpp"
#include "python_bindings/bridge/signals.hpp"

namespace quillrun::py {

bool refuse_start(NodeCall& call) noexcept {
    call.status = CallStatus::not_started;
    return false;
}

bool refuse_interrupted(NodeCall& call) {
    call.status = CallStatus::interrupted;
    call.error = from_python_owned(Ref::steal(PyErr_GetRaisedException()));
    return false;
}

namespace {

// Takes the error the failed call set.
[[noreturn]] void fail(CallFailure::Kind kind, std::string detail = {}) {
    throw CallFailure{kind, std::move(detail), kind == CallFailure::not_a_dict ? Ref() : PyError().take()};
}

// The UTF-8 text of `key`, a str, into `text`; false (no error set) when it
// cannot be encoded.
bool text_of(PyObject* key, std::string_view& text) noexcept {
    Py_ssize_t size = 0;
    const char* data;
    if (PyUnicode_IS_COMPACT_ASCII(key)) {  // its characters are its UTF-8
        data = static_cast<const char*>(PyUnicode_DATA(key));
        size = PyUnicode_GET_LENGTH(key);
    } else if (!(data = PyUnicode_AsUTF8AndSize(key, &size))) {
        PyErr_Clear();
        return false;
    }
    text = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

}  // namespace

std::shared_ptr<const PortKeys> PortKeys::of(const StringPairs& input_mapping, const StringPairs& output_mapping) {
    // Nodes added one after another mostly name the same parameters and
    // results (a chain, or one function over many variables): a node shares
    // the keys of the node made before it when it can. Only touched with the
    // GIL held.
    static std::weak_ptr<const PortKeys> last;
    if (std::shared_ptr<const PortKeys> shared = last.lock(); shared && shared->names(input_mapping, output_mapping))
        return shared;
    std::vector<Ref> keys;
    keys.reserve(input_mapping.size() + output_mapping.size());
    // Interned, as the str constants of Python code are: the result keys of a
    // returned dict are then most often these very objects.
    const auto add = [&](const std::string& name) {
        PyObject* key = make_str(name).release();
        PyUnicode_InternInPlace(&key);
        keys.push_back(Ref::steal(key));
    };
    for (const auto& [context, parameter] : input_mapping) add(parameter);
    for (const auto& [result, context] : output_mapping) add(result);
    auto made = std::make_shared<const PortKeys>(std::move(keys), input_mapping.size());
    last = made;
    return made;
}

bool PortKeys::names(const StringPairs& input_mapping, const StringPairs& output_mapping) const noexcept {
    if (input_mapping.size() != inputs() || output_mapping.size() != outputs()) return false;
    const auto same = [](PyObject* key, const std::string& name) {
        std::string_view text;
        return text_of(key, text) && text == name;
    };
    for (std::size_t i = 0; i < input_mapping.size(); ++i)
        if (!same(input(i), input_mapping[i].second)) return false;
    for (std::size_t i = 0; i < output_mapping.size(); ++i)
        if (!same(output(i), output_mapping[i].first)) return false;
    return true;
}

NodeFunctionPtr callable_node_for(PyObject* callable, StringPairs& inputs, StringPairs& outputs) {
    inputs = make_port_map(std::move(inputs));
    outputs = make_port_map(std::move(outputs));
    return std::make_shared<const PythonCallableNode>(callable, inputs, outputs);
}

namespace {

// results_from_dict(), made inline where a node's call takes its results.
[[gnu::always_inline]] inline void take_dict_results(PyObject* dict, const NodePorts& ports, const PortKeys* keys) {
    const PortMap& names = ports.output_mapping;
    const std::size_t count = names.size();
    if (count == 0) return;
    if (keys && keys->outputs() != count) keys = nullptr;  // not made for these ports
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    // Nothing here runs Python code (a result replaced by a later key of the
    // same text is still held by the dict), so the dict keeps its size: the
    // walk stops at its last item instead of asking past it.
    for (Py_ssize_t left = PyDict_GET_SIZE(dict); left > 0 && PyDict_Next(dict, &pos, &key, &value); --left) {
        std::size_t i = 0;
        if (keys) {
            while (i < count && key != keys->output(i)) ++i;
        } else {
            i = count;
        }
        if (i == count) {  // not one of the keys: by its text, if it is a str
            std::string_view text;
            if (!PyUnicode_Check(key) || !text_of(key, text)) continue;
            i = 0;
            while (i < count && names[i].first != text) ++i;
            if (i == count) continue;
        }
        ports.results[i].emplace(std::in_place_type<ObjectRef>,
                                 ObjectRef::steal(Py_NewRef(value), &python_object_ops));
    }
}

}  // namespace

void results_from_dict(PyObject* dict, const NodePorts& ports, const PortKeys* keys) {
    take_dict_results(dict, ports, keys);
}

void EnteredContextVars::enter(const void* host_state) {
    if (ReleasedGil::current()) return;
    vars_ = Ref::steal(PyContext_Copy(static_cast<PyObject*>(const_cast<void*>(host_state))));
    if (!vars_ || PyContext_Enter(vars_.get()) < 0) throw PyError{};
}

void EnteredContextVars::exit() noexcept {
    if (!holds_gil()) return;  // no GIL: the thread is being ended, see gil.hpp
    if (PyContext_Exit(vars_.get()) < 0) PyErr_Clear();  // the call's own error travels in a PyError
}

void close_unawaited(PyObject* result) noexcept {
    if (!PyCoro_CheckExact(result)) return;
    Ref closed = Ref::steal(PyObject_CallMethod(result, "close", nullptr));
    if (!closed) PyErr_Clear();
}

[[gnu::always_inline]] inline void PythonCallableNode::invoke(const NodePorts& ports, const ValueMap& variant_params,
                                                              const void* host_state) const {
    // Owned by Ref like every reference: a thread that the finalizing
    // interpreter ends inside the call unwinds through these without the GIL.
    Ref inputs = Ref::steal(new_dict_sized(static_cast<Py_ssize_t>(ports.inputs.size())));
    if (!inputs) fail(CallFailure::raised);
    const PortKeys* keys = keys_.get();
    for (const NodeInput& input : ports.inputs) {
        try {
            if (keys && input.entry < keys->inputs()) {
                set_item(inputs.get(), keys->input(input.entry), *input.value);
            } else {
                set_item(inputs.get(), make_str(*input.parameter).get(), *input.value);
            }
        } catch (PyError& error) {
            throw CallFailure{CallFailure::input, *input.parameter, error.take()};
        }
    }
    Ref variant = Ref::steal(new_dict_sized(static_cast<Py_ssize_t>(variant_params.size())));
    if (!variant) fail(CallFailure::raised);
    for (const auto& [name, value] : variant_params) {
        try {
            set_item(variant.get(), make_str(name).get(), value);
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
    take_dict_results(result.get(), ports, keys);  // the last step: it cannot fail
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
