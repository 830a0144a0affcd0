// Reading a plain function's parameters, and calling it as a node.
#include "python_bindings/bridge/function_node.hpp"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "python_bindings/bridge/args.hpp"
#include "python_bindings/bridge/callable_node.hpp"
#include "python_bindings/bridge/convert.hpp"
#include "python_bindings/bridge/failures.hpp"
#include "python_bindings/runtime/gil.hpp"

namespace quillrun::py {

namespace {

// inspect.Parameter kinds.
enum ParameterKind : long { positional_only = 0, positional_or_keyword = 1, var_positional = 2, keyword_only = 3, var_keyword = 4 };

// One inspect.Parameter: `kind` is its ParameterKind value, `required` is true when its default is
// Parameter.empty.
struct Parameter {
    std::string name;
    long kind;
    bool required;
};

// Sets the Python error first, then throws PyError so the exception travels with the C++
// unwinding.
[[noreturn]] void raise_format(PyObject* type, const char* format, auto... args) {
    PyErr_Format(type, format, args...);
    throw PyError{};
}

// The parameters of inspect.signature(function), in order.
std::vector<Parameter> signature_of(PyObject* function, const char* where) {
    Ref inspect = Ref::checked(PyImport_ImportModule("inspect"));
    Ref signature = Ref::steal(PyObject_CallMethod(inspect.get(), "signature", "O", function));
    if (!signature) {
        // Only the ValueError or TypeError inspect.signature raises for a callable it cannot read
        // is rewritten, as a TypeError prefixed with `where` whose __cause__ is the original; any
        // other error propagates unchanged.
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) throw PyError{};
        Ref cause = Ref::steal(PyErr_GetRaisedException());
        PyErr_Format(PyExc_TypeError, "%s: cannot read the parameters of %R: %S", where, function, cause.get());
        Ref error = Ref::steal(PyErr_GetRaisedException());
        // PyException_SetCause takes over the reference to `cause`, hence release().
        PyException_SetCause(error.get(), cause.release());
        PyErr_SetRaisedException(error.release());
        throw PyError{};
    }
    Ref parameter_type = Ref::checked(PyObject_GetAttrString(inspect.get(), "Parameter"));
    Ref empty = Ref::checked(PyObject_GetAttrString(parameter_type.get(), "empty"));
    Ref mapping = Ref::checked(PyObject_GetAttrString(signature.get(), "parameters"));
    // PyMapping_Values returns a list, which is why the loop uses the unchecked PyList_GET_SIZE
    // and PyList_GET_ITEM.
    Ref values = Ref::checked(PyMapping_Values(mapping.get()));
    std::vector<Parameter> parameters;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
        PyObject* parameter = PyList_GET_ITEM(values.get(), i);
        Ref name = Ref::checked(PyObject_GetAttrString(parameter, "name"));
        Ref kind = Ref::checked(PyObject_GetAttrString(parameter, "kind"));
        Ref fallback = Ref::checked(PyObject_GetAttrString(parameter, "default"));
        // Parameter.kind is an int enum, so PyLong_AsLong yields the ParameterKind values above;
        // -1 with an error set means the conversion failed.
        const long kind_value = PyLong_AsLong(kind.get());
        if (kind_value == -1 && PyErr_Occurred()) throw PyError{};
        parameters.push_back({to_utf8(name.get()), kind_value, fallback.get() == empty.get()});
    }
    return parameters;
}

// A coroutine function's calls only make coroutines (an async generator
// function's, async generators), which no node awaits: refused.
void refuse_async(PyObject* function, const char* where) {
    Ref inspect = Ref::checked(PyImport_ImportModule("inspect"));
    constexpr std::pair<const char*, const char*> kinds[] = {
        {"iscoroutinefunction", "a coroutine function"},
        {"isasyncgenfunction", "an async generator function"},
    };
    for (const auto& [test, kind] : kinds) {
        Ref answer = Ref::checked(PyObject_CallMethod(inspect.get(), test, "O", function));
        // check() throws when truth testing returns -1.
        const int is = PyObject_IsTrue(answer.get());
        check(is);
        if (is)
            raise_format(PyExc_TypeError,
                         "%s: %R is %s (async def): nodes do not await what they call; run it from a plain "
                         "function (asyncio.run)",
                         where, function, kind);
    }
}

// Fills the output pairs and sets `tuple`: returns=None gives none and tuple false; returns="y"
// gives ("return", "y") and tuple false; returns=("a", "b") gives ("return[0]", "a"),
// ("return[1]", "b") and tuple true.
StringPairs outputs_of(PyObject* returns, bool& tuple, const char* where) {
    StringPairs outputs;
    tuple = false;
    if (!returns || returns == Py_None) return outputs;
    if (PyUnicode_Check(returns)) {
        if (PyUnicode_GET_LENGTH(returns) == 0) raise_format(PyExc_ValueError, "%s: returns names an empty name", where);
        outputs.emplace_back("return", to_utf8(returns));
        return outputs;
    }
    if (!PyTuple_Check(returns)) {
        Ref qualname = Ref::checked(PyType_GetQualName(Py_TYPE(returns)));
        raise_format(PyExc_TypeError, "%s: returns must be None, a str or a tuple of str, not '%U'", where,
                     qualname.get());
    }
    const Py_ssize_t size = PyTuple_GET_SIZE(returns);
    // An empty tuple is refused rather than read as no results, which is returns=None's job.
    if (size == 0) raise_format(PyExc_ValueError, "%s: returns=() names no result: pass returns=None", where);
    tuple = true;
    std::unordered_set<std::string> seen;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* item = PyTuple_GET_ITEM(returns, i);
        if (!PyUnicode_Check(item)) {
            Ref qualname = Ref::checked(PyType_GetQualName(Py_TYPE(item)));
            raise_format(PyExc_TypeError, "%s: returns must be None, a str or a tuple of str, not a tuple holding '%U'",
                         where, qualname.get());
        }
        std::string name = to_utf8(item);
        if (name.empty()) raise_format(PyExc_ValueError, "%s: returns names an empty name", where);
        // A name given twice is refused at its second occurrence.
        if (!seen.insert(name).second)
            raise_format(PyExc_ValueError, "%s: returns names '%s' twice", where, name.c_str());
        outputs.emplace_back("return[" + std::to_string(i) + "]", std::move(name));
    }
    return outputs;
}

}  // namespace

FunctionShape read_function_shape(PyObject* function, const StringPairs& renames, PyObject* returns,
                                  const char* where) {
    FunctionShape shape;
    // returns= is checked first, so a bad returns fails before the function itself is inspected.
    shape.outputs = outputs_of(returns, shape.tuple, where);
    refuse_async(function, where);
    const std::vector<Parameter> parameters = signature_of(function, where);

    // Parameter name to the context name it reads, and back; a repeated
    // context name keeps its last pair, as add()'s ports do.
    const StringPairs kept = make_port_map(renames);
    // Each parameter may be fed from one context name only: with pairs ("a", "p") and ("b", "p")
    // the second raises, naming 'a' and 'b'.
    std::unordered_map<std::string_view, std::string_view> context_of;
    for (const auto& [context, parameter] : kept) {
        if (auto taken = context_of.find(parameter); taken != context_of.end())
            raise_format(PyExc_ValueError, "%s: inputs names two context variables for parameter '%s' ('%s' and '%s')",
                         where, parameter.c_str(), std::string(taken->second).c_str(), context.c_str());
        context_of.emplace(parameter, context);
    }

    bool takes_any_keyword = false;
    std::unordered_set<std::string_view> named;
    for (const Parameter& parameter : parameters) {
        if (parameter.kind == var_keyword) takes_any_keyword = true;
        // A positional-only parameter with a default is allowed but never passed, since it is left
        // out of `named`; a required one could never be filled by keyword.
        if (parameter.kind == positional_only && parameter.required) {
            raise_format(PyExc_TypeError,
                         "%s: parameter '%s' of %R is positional-only; a function node passes context variables "
                         "by keyword",
                         where, parameter.name.c_str(), function);
        }
        if (parameter.kind == positional_or_keyword || parameter.kind == keyword_only) named.insert(parameter.name);
    }
    // A rename to a name that is no keyword-capable parameter is allowed only when the function
    // takes **kwargs; such renames are read last, below.
    for (const auto& [parameter, context] : context_of)
        if (!named.contains(parameter) && !takes_any_keyword)
            raise_format(PyExc_ValueError, "%s: inputs maps '%s' to '%s', which is not a parameter of %R", where,
                         std::string(context).c_str(), std::string(parameter).c_str(), function);

    // Required parameters first, then optional ones, then renames into **kwargs.
    std::unordered_map<std::string_view, std::string_view> reader;  // context name -> parameter
    // `reader` keeps each context name to one parameter: in def f(a, b) with inputs mapping
    // context 'a' to parameter 'b', both parameters would read 'a' and the second raises.
    auto read = [&](const std::string& parameter, std::string_view context) {
        auto [at, fresh] = reader.emplace(context, parameter);
        if (!fresh)
            raise_format(PyExc_ValueError, "%s: context variable '%s' would be read by both parameters '%s' and '%s'",
                         where, std::string(context).c_str(), std::string(at->second).c_str(), parameter.c_str());
        shape.inputs.emplace_back(std::string(context), parameter);
    };
    // Worked through for def f(a, b=1, *, c): the required pass reads a and c, so shape.required
    // is 2; the optional pass then adds b.
    for (const bool required : {true, false}) {
        for (const Parameter& parameter : parameters) {
            if (parameter.required != required) continue;
            if (parameter.kind != positional_or_keyword && parameter.kind != keyword_only) continue;
            const auto renamed = context_of.find(parameter.name);
            read(parameter.name, renamed == context_of.end() ? std::string_view(parameter.name) : renamed->second);
        }
        if (required) shape.required = shape.inputs.size();
    }
    // Renames whose parameter is not named by the signature go to **kwargs, in `kept`'s order,
    // after every named parameter.
    for (const auto& [context, parameter] : kept)
        if (!named.contains(parameter)) read(parameter, context);
    return shape;
}

std::optional<std::string> function_name(PyObject* function) {
    Ref name = Ref::steal(PyObject_GetAttrString(function, "__name__"));
    if (!name) {
        // Only a missing __name__ yields no name; any other error from the lookup propagates, and
        // a non-str __name__ also yields none.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
        PyErr_Clear();
        return std::nullopt;
    }
    if (!PyUnicode_Check(name.get())) return std::nullopt;
    return to_utf8(name.get());
}

PythonFunctionNode::PythonFunctionNode(PyObject* function, const FunctionShape& shape)
    : function_(Ref::borrow(function)), results_(shape.outputs.size()), tuple_(shape.tuple) {
    all_names_ = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(shape.inputs.size())));
    Py_ssize_t i = 0;
    for (const auto& [context, parameter] : shape.inputs) {
        // Interned, as the function's own parameter names are: CPython matches
        // keyword arguments by identity first.
        PyObject* key = make_str(parameter).release();
        // InternInPlace may swap `key` for the already interned str, moving the reference;
        // PyTuple_SET_ITEM then steals that reference.
        PyUnicode_InternInPlace(&key);
        PyTuple_SET_ITEM(all_names_.get(), i++, key);
    }
}

Ref node_name(std::uint64_t id, PyObject* label) {
    // Id 3 with no label gives "node 3"; with label "load" it gives "node 3 (load)".
    if (label == Py_None) return Ref::checked(PyUnicode_FromFormat("node %llu", static_cast<unsigned long long>(id)));
    return Ref::checked(PyUnicode_FromFormat("node %llu (%U)", static_cast<unsigned long long>(id), label));
}

void raise_not_a_tuple(PyObject* node, PyObject* result, std::size_t results) {
    Ref qualname = Ref::checked(PyType_GetQualName(Py_TYPE(result)));
    // A tuple of the wrong length is a ValueError ("returned a tuple of 3 items where returns
    // names 2"); any other type is a TypeError naming it.
    if (PyTuple_Check(result))
        raise_format(PyExc_ValueError, "%U returned a tuple of %zd items where returns names %zu", node,
                     PyTuple_GET_SIZE(result), results);
    raise_format(PyExc_TypeError, "%U returned '%U' where returns names a tuple of %zu", node, qualname.get(),
                 results);
}

bool is_awaitable(PyObject* result) {
    // Any type with an am_await slot counts, coroutines and other awaitables alike.
    const PyAsyncMethods* async = Py_TYPE(result)->tp_as_async;
    return async && async->am_await;
}

void raise_awaitable(PyObject* node, PyObject* result) {
    close_unawaited(result);
    Ref qualname = Ref::checked(PyType_GetQualName(Py_TYPE(result)));
    raise_format(PyExc_TypeError, "%U returned an awaitable ('%U'), which nodes do not await", node, qualname.get());
}

namespace {

// The called node as messages name it.
Ref name_of(const NodeCall& call) {
    // A node without a label passes None, giving "node <id>".
    const std::string* label = call.node_label();
    Ref text = label ? make_str(*label) : Ref::borrow(Py_None);
    return node_name(call.node_id(), text.get());
}

// The most arguments a call takes on the stack: more go in a vector.
constexpr std::size_t stack_arguments = 8;

}  // namespace

PyObject* PythonFunctionNode::call_converting(const NodePorts& ports) const {
    // One free slot in front (PY_VECTORCALL_ARGUMENTS_OFFSET), then the values.
    const std::size_t count = ports.inputs.size();
    // stack[0] is the free slot PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee overwrite; values
    // start at stack[1]. `converted` owns the new references to_python makes, keeping them alive
    // through the call.
    std::vector<PyObject*> stack(count + 1);
    std::vector<Ref> converted;  // values that are not Python objects yet
    converted.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const ContextValue& value = *ports.inputs[i].value;
        if (const auto* object = std::get_if<ObjectRef>(&value)) {
            stack[i + 1] = static_cast<PyObject*>(object->get());
        } else {
            converted.push_back(to_python(value));
            stack[i + 1] = converted.back().get();
        }
    }
    PyObject* names = all_names_.get();
    Ref some_names;
    // The counts differ when the context lacked some mapped variables: each present input's name
    // is reused from all_names_ when its entry indexes it, or made afresh from its parameter name
    // otherwise.
    if (count != static_cast<std::size_t>(PyTuple_GET_SIZE(names))) {
        // Inputs come in input-mapping order, leaving out variables the
        // context lacks: then the call names only those it has.
        some_names = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(count)));
        for (std::size_t i = 0; i < count; ++i) {
            const NodeInput& input = ports.inputs[i];
            PyObject* name = input.entry < static_cast<std::size_t>(PyTuple_GET_SIZE(names))
                                 ? Py_NewRef(PyTuple_GET_ITEM(names, input.entry))
                                 : make_str(*input.parameter).release();
            PyTuple_SET_ITEM(some_names.get(), static_cast<Py_ssize_t>(i), name);
        }
        names = some_names.get();
    }
    // nargsf says no positional arguments: all `count` values are passed as keywords, named by
    // `names`.
    PyObject* result = PyObject_Vectorcall(function_.get(), stack.data() + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, names);
    // Borrowed context objects are not released; only the tuple and the converted values this call
    // made are dropped, still under the GIL call() holds.
    some_names.drop_holding_gil();
    for (Ref& value : converted) value.drop_holding_gil();
    return result;
}

void PythonFunctionNode::take_other_result(PyObject* result, const NodePorts& ports, const NodeCall& call) const {
    // `owned` takes the call's reference so every raise below releases the result; with
    // returns=None (no outputs, no tuple) the result is just dropped.
    Ref owned = Ref::steal(result);
    // One plain result never comes here (invoke keeps it): it was an awaitable.
    if (is_awaitable(result)) raise_awaitable(name_of(call).get(), result);
    if (tuple_) {
        if (!PyTuple_Check(result) || static_cast<std::size_t>(PyTuple_GET_SIZE(result)) != results_)
            raise_not_a_tuple(name_of(call).get(), result, results_);
        for (std::size_t i = 0; i < results_; ++i) {
            PyObject* item = PyTuple_GET_ITEM(result, static_cast<Py_ssize_t>(i));
            // Each item gets its own new reference, since the tuple itself is dropped at the end.
            ports.results[i].emplace(std::in_place_type<ObjectRef>, ObjectRef::steal(Py_NewRef(item), &python_object_ops));
        }
    }
    owned.drop_holding_gil();
}

[[gnu::always_inline]] inline void PythonFunctionNode::invoke(const NodePorts& ports, const NodeCall& call) const {
    // The usual call: every parameter read, each a Python object already,
    // passed straight from the context on the stack by the names made once.
    const std::size_t count = ports.inputs.size();
    PyObject* stack[stack_arguments + 1];
    // The direct path needs at most eight inputs, every mapped input present, and each already an
    // ObjectRef; otherwise call_converting builds the stack and names.
    bool direct = count <= stack_arguments && count == static_cast<std::size_t>(PyTuple_GET_SIZE(all_names_.get()));
    for (std::size_t i = 0; direct && i < count; ++i) {
        const auto* object = std::get_if<ObjectRef>(ports.inputs[i].value);
        direct = object != nullptr;
        if (direct) stack[i + 1] = static_cast<PyObject*>(object->get());
    }
    EnteredContextVars entered(call.host_state);
    PyObject* result = direct ? PyObject_Vectorcall(function_.get(), stack + 1, PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                    all_names_.get())
                              : call_converting(ports);
    // A null result means the callable raised; PyError carries that exception to call()'s catch.
    if (!result) throw PyError{};
    // One result that is no awaitable, the usual return: kept as it is.
    if (results_ == 1 && !tuple_ && !is_awaitable(result)) [[likely]] {
        // The ObjectRef takes over the call's new reference without an extra increment.
        ports.results[0].emplace(std::in_place_type<ObjectRef>, ObjectRef::steal(result, &python_object_ops));
        return;
    }
    take_other_result(result, ports, call);
}

void PythonFunctionNode::call(const NodePorts& ports, const ValueMap&, NodeCall& call) const {
    GilScope gil;  // parks this thread if the interpreter ends it inside the call
    // When the node may not start, the GIL is left and the callable is never invoked;
    // call.returned is not set on this path.
    if (!may_start(call)) [[unlikely]] {
        gil.leave();
        return;
    }
    try {
        invoke(ports, call);
    } catch (PyError& error) {
        // Any Python error from invoke, including a bad result shape or an awaitable, is settled
        // here as a raised failure.
        settle_raised(error, call);
    }
    // call.returned is set on both the success and the settled-failure paths.
    call.returned = gil.leave();
}

}  // namespace quillrun::py
