// How a node's failure is told: interrupts told apart, failures kept or
// reported, on_error read.
#include "python_bindings/bridge/failures.hpp"

#include "python_bindings/bridge/args.hpp"
#include "python_bindings/bridge/convert.hpp"
#include "python_bindings/bridge/signals.hpp"

namespace quillrun::py {

namespace {

// "<type qualname>: <str(exception)>", with unencodable characters replaced.
std::string exception_text(PyObject* exception) {
    std::string text;
    if (Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(exception)))) {
        if (const char* name = PyUnicode_AsUTF8(qualname.get())) text = name;
    }
    // Clears whatever GetQualName or AsUTF8 may have set, on every path, so PyObject_Str below
    // starts with no error pending.
    PyErr_Clear();
    if (text.empty()) text = "<unknown exception type>";
    Ref str = Ref::steal(PyObject_Str(exception));
    // With the "replace" handler, characters UTF-8 cannot encode, such as lone surrogates, become
    // '?'; a failing str() and a failing encoding both end in the same fallback text.
    Ref bytes = str ? Ref::steal(PyUnicode_AsEncodedString(str.get(), "utf-8", "replace")) : Ref();
    if (!bytes) {
        PyErr_Clear();
        return text + ": <exception str() failed>";
    }
    text += ": ";
    text.append(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    return text;
}

}  // namespace

// GivenExceptionMatches also accepts subclasses, so an exception derived from KeyboardInterrupt or
// SystemExit is an interrupt as well.
bool is_interrupt(PyObject* exception) noexcept {
    return PyErr_GivenExceptionMatches(exception, PyExc_KeyboardInterrupt) ||
           PyErr_GivenExceptionMatches(exception, PyExc_SystemExit) || raised_by_signal_handler(exception);
}

OnFailure on_error_arg(PyObject* arg) {
    // An omitted on_error behaves as "raise".
    if (!arg) return OnFailure::stop;
    const std::string mode = convert_arg("on_error", [&] { return to_utf8(arg); });
    if (mode == "raise") return OnFailure::stop;
    if (mode == "continue") return OnFailure::go_on;
    if (mode == "skip") return OnFailure::skip_dependents;
    PyErr_Format(PyExc_ValueError, "on_error must be 'raise', 'continue' or 'skip', not %R", arg);
    throw PyError{};
}

void settle(CallFailure& failure, NodeCall& call) {
    // Interrupts are checked before capture, so even a run that reports failures keeps the
    // interrupt's exception on `call` rather than printing it.
    if (failure.error && is_interrupt(failure.error.get())) {
        call.status = CallStatus::interrupted;
        call.error = from_python_owned(std::move(failure.error));
        return;
    }
    call.status = CallStatus::failed;
    if (!call.capture) {
        report_failure(failure);
        return;
    }
    Ref error = std::move(failure.error);
    // A not_a_dict failure carries no exception: a TypeError is raised from `detail` and taken
    // straight back, so the record holds an exception like any other.
    if (failure.kind == CallFailure::not_a_dict) {
        PyErr_SetString(PyExc_TypeError, failure.detail.c_str());
        error = PyError().take();
    }
    // An input failure whose error is null leaves call.error as it was.
    if (error) call.error = from_python_owned(std::move(error));
}

void settle_raised(PyError& error, NodeCall& call) {
    // A raised failure has no detail; the exception's reference moves out of `error`.
    CallFailure failure{CallFailure::raised, {}, error.take()};
    settle(failure, call);
}

void report_failure(CallFailure& failure) {
    Ref error = std::move(failure.error);
    switch (failure.kind) {
        case CallFailure::raised:
            // SetRaisedException takes over the reference just released; PyErr_PrintEx(0) prints
            // it with its traceback and clears it without setting the sys.last_* variables.
            PyErr_SetRaisedException(error.release());
            PyErr_PrintEx(0);
            break;
        case CallFailure::input:
            report_to_stderr("Error setting input '" + failure.detail +
                             "': " + (error ? exception_text(error.get()) : std::string("<unknown error>")) + "\n");
            break;
        case CallFailure::not_a_dict:
            report_to_stderr(std::string(not_a_dict_report));
            break;
    }
}

void report_to_stderr(const std::string& message) {
    // Each step runs only when the previous one succeeded, so the one PyErr_Clear at the end
    // clears whichever step failed.
    Ref sys = Ref::steal(PyImport_ImportModule("sys"));
    Ref stream = sys ? Ref::steal(PyObject_GetAttrString(sys.get(), "stderr")) : Ref();
    Ref text = stream ? Ref::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())))
                      : Ref();
    Ref written = text ? Ref::steal(PyObject_CallMethod(stream.get(), "write", "O", text.get())) : Ref();
    if (!written) PyErr_Clear();
}

std::string not_a_dict_message(PyObject* result) {
    Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(result)));
    const char* name = qualname ? PyUnicode_AsUTF8(qualname.get()) : nullptr;
    if (!name) PyErr_Clear();
    return std::string("Python function did not return a dict (it returned '") + (name ? name : "?") + "')";
}

}  // namespace quillrun::py
