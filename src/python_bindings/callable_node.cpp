// Calling a user's Python callable from the engine.
#include "python_bindings/callable_node.hpp"

#include "python_bindings/convert.hpp"
#include "python_bindings/gil.hpp"
#include "python_bindings/refpool.hpp"

namespace quillrun::py {

namespace {

// "<type qualname>: <str(exception)>", with unencodable characters replaced.
std::string exception_text(PyObject* exception) {
    std::string text;
    if (PyObject* qualname = PyType_GetQualName(Py_TYPE(exception))) {
        if (const char* name = PyUnicode_AsUTF8(qualname)) text = name;
        Py_DECREF(qualname);
    }
    // Clears whatever the type-name lookup left pending, so a failure there only falls back to the
    // placeholder name.
    PyErr_Clear();
    if (text.empty()) text = "<unknown exception type>";
    PyObject* str = PyObject_Str(exception);
    if (!str) {
        PyErr_Clear();
        return text + ": <exception str() failed>";
    }
    // The replace handler turns characters that UTF-8 cannot hold, such as lone surrogates, into
    // '?', so only a failing str() loses the message text.
    PyObject* bytes = PyUnicode_AsEncodedString(str, "utf-8", "replace");
    Py_DECREF(str);
    if (!bytes) {
        PyErr_Clear();
        return text + ": <exception str() failed>";
    }
    text += ": ";
    text.append(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return text;
}

// A node is called with the same few parameter names every time.
constexpr std::size_t cached_keys_limit = 16;

}  // namespace

// A hit returns a new reference to the cached str. A miss makes the str and, while fewer than 16
// are cached, gives the cache its own reference, so the seventeenth and later distinct names are
// made afresh on each call.
Ref PythonCallableNode::key_for(const std::string& name) const {
    for (const auto& [text, key] : keys_)
        if (text == name) return Ref::borrow(key);
    Ref key = make_str(name);
    if (keys_.size() < cached_keys_limit) keys_.emplace_back(name, Ref(key).release());
    return key;
}

PyObject* PythonCallableNode::new_dict(std::size_t size) const {
    PyObject* dict = _PyDict_NewPresized(static_cast<Py_ssize_t>(size));
    // PyErr_PrintEx(0) prints and clears the error without setting the sys.last_* variables, so
    // the caller sees only nullptr.
    if (!dict) PyErr_PrintEx(0);
    return dict;
}

bool PythonCallableNode::set_input(PyObject* dict, const std::string& name, const ContextValue& value) const {
    // Stays -1 when key_for or to_python throws, so a thrown PyError and a failing PyDict_SetItem
    // both reach the report below with their Python error set.
    int status = -1;
    try {
        Ref key = key_for(name);
        Ref item = to_python(value);
        status = PyDict_SetItem(dict, key.get(), item.get());
    } catch (const PyError&) {
    }
    if (status == 0) return true;
    // Taking the raised exception also clears it, so once the failure is reported no error is left
    // pending.
    PyObject* error = PyErr_GetRaisedException();
    std::string message = "Error setting input '" + name + "': ";
    message += error ? exception_text(error) : std::string("<unknown error>");
    Py_XDECREF(error);
    report_to_stderr(message + "\n");
    return false;
}

PyObject* PythonCallableNode::to_dict(const ValueMap& map) const {
    Ref dict = Ref::steal(new_dict(map.size()));
    if (!dict) return nullptr;
    for (const auto& [name, value] : map)
        if (!set_input(dict.get(), name, value)) return nullptr;
    return dict.release();
}

PyObject* PythonCallableNode::to_dict(const ValueMap& context, const PortMap& input_mapping) const {
    Ref dict = Ref::steal(new_dict(input_mapping.size()));
    if (!dict) return nullptr;
    for (const auto& [broadcast_var, impl_var] : input_mapping) {
        auto found = context.find(broadcast_var);
        // A mapped variable that is absent from the context is left out rather than refused; two
        // mappings to one parameter leave the later value.
        if (found != context.end() && !set_input(dict.get(), impl_var, found->second)) return nullptr;
    }
    return dict.release();
}

namespace {

ValueMap outputs_from_dict(PyObject* dict) {
    ValueMap outputs;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        // Non-str keys, and str keys that cannot be encoded as UTF-8, are skipped silently; for
        // example, {'y': 2, 3: 4} gives outputs holding only 'y'.
        if (!PyUnicode_Check(key)) continue;
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key, &size);
        if (!text) {
            PyErr_Clear();
            continue;
        }
        outputs.insert_or_assign(std::string(text, static_cast<std::size_t>(size)), from_python(value));
    }
    return outputs;
}

}  // namespace

PythonCallableNode::PythonCallableNode(PyObject* callable) : callable_(callable) { Py_INCREF(callable); }

PythonCallableNode::~PythonCallableNode() {
    // The cache owns one reference per key, and each is released here the same way as the
    // callable's.
    for (auto& entry : keys_) python_object_ops.release(entry.second);
    python_object_ops.release(callable_);
}

void report_to_stderr(const std::string& message) {
    PyObject* sys = PyImport_ImportModule("sys");
    PyObject* stream = sys ? PyObject_GetAttrString(sys, "stderr") : nullptr;
    PyObject* text = stream ? PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()))
                            : nullptr;
    // Each step runs only if the one before it succeeded, and a single PyErr_Clear covers a
    // failure at any of them.
    PyObject* written = text ? PyObject_CallMethod(stream, "write", "O", text) : nullptr;
    if (!written) PyErr_Clear();
    Py_XDECREF(written);
    Py_XDECREF(text);
    Py_XDECREF(stream);
    Py_XDECREF(sys);
}

ValueMap PythonCallableNode::call(const ValueMap& inputs, const ValueMap& variant_params) const {
    GilScope gil;
    try {
        return call_with(Ref::steal(to_dict(inputs)), variant_params);
    } catch (ThreadEnded&) {
        park_thread();
    }
}

ValueMap PythonCallableNode::call_in(const ValueMap& context, const PortMap& input_mapping,
                                     const ValueMap& variant_params) const {
    GilScope gil;
    try {
        return call_with(Ref::steal(to_dict(context, input_mapping)), variant_params);
    } catch (ThreadEnded&) {
        park_thread();
    }
}

ValueMap PythonCallableNode::call_with(Ref input_dict, const ValueMap& variant_params) const {
    ValueMap outputs;
    // A nullptr input dict means the failure has already been reported, so the node yields an
    // empty map.
    if (!input_dict) return outputs;
    Ref variant_dict = Ref::steal(to_dict(variant_params));
    if (!variant_dict) return outputs;
    PyObject* call_args[] = {input_dict.get(), variant_dict.get()};
    // The two dicts are passed positionally, with no keyword names.
    Ref result = Ref::steal(PyObject_Vectorcall(callable_, call_args, 2, nullptr));
    if (!result)
        PyErr_PrintEx(0);
    else if (!PyDict_Check(result.get()))
        report_to_stderr("Error: Python function did not return a dict\n");
    else
        outputs = outputs_from_dict(result.get());
    return outputs;
}

}  // namespace quillrun::py
