// Finding the frames of signal handlers in a traceback.
#include "python_bindings/bridge/signals.hpp"

#include <algorithm>
#include <vector>

#include "python_bindings/runtime/ref.hpp"

namespace quillrun::py {

namespace {

bool on_main_thread() {
    Ref threading = Ref::checked(PyImport_ImportModule("threading"));
    Ref main = Ref::checked(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    Ref ident = Ref::checked(PyObject_GetAttrString(main.get(), "ident"));
    return ident.get() != Py_None && PyLong_AsUnsignedLong(ident.get()) == PyThread_get_thread_ident();
}

// The code object CPython runs when it calls `handler`, or none.
Ref code_of(Ref handler) {
    for (int depth = 0; depth < 4 && handler; ++depth) {
        PyObject* h = handler.get();
        if (PyFunction_Check(h)) return Ref::borrow(PyFunction_GetCode(h));
        if (PyMethod_Check(h)) {
            handler = Ref::borrow(PyMethod_GET_FUNCTION(h));
            continue;
        }
        // functools.partial keeps its function as `func`; other objects are
        // called through __call__.
        Ref inner = Ref::steal(PyObject_GetAttrString(h, "func"));
        if (!inner) {
            PyErr_Clear();
            inner = Ref::steal(PyObject_GetAttrString(h, "__call__"));
            PyErr_Clear();
        }
        handler = std::move(inner);
    }
    return Ref();
}

// The code objects of the Python handlers installed for any signal.
std::vector<Ref> handler_codes() {
    std::vector<Ref> codes;
    Ref signal = Ref::checked(PyImport_ImportModule("signal"));
    Ref numbers = Ref::checked(PyObject_CallMethod(signal.get(), "valid_signals", nullptr));
    Ref iterator = Ref::checked(PyObject_GetIter(numbers.get()));
    while (Ref number = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref handler = Ref::steal(PyObject_CallMethod(signal.get(), "getsignal", "O", number.get()));
        if (!handler) {
            PyErr_Clear();
            continue;
        }
        if (Ref code = code_of(std::move(handler))) codes.push_back(std::move(code));
    }
    if (PyErr_Occurred()) throw PyError{};
    return codes;
}

bool passes_a_handler(PyObject* exception) {
    Ref traceback = Ref::steal(PyException_GetTraceback(exception));
    if (!traceback || !PyTraceBack_Check(traceback.get()) || !on_main_thread()) return false;
    const std::vector<Ref> codes = handler_codes();
    if (codes.empty()) return false;
    for (auto* tb = reinterpret_cast<PyTracebackObject*>(traceback.get()); tb; tb = tb->tb_next) {
        Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(tb->tb_frame)));
        if (std::any_of(codes.begin(), codes.end(), [&](const Ref& c) { return c.get() == code.get(); })) return true;
    }
    return false;
}

}  // namespace

bool raised_by_signal_handler(PyObject* exception) noexcept {
    PyObject* pending = PyErr_GetRaisedException();
    bool found = false;
    try {
        found = passes_a_handler(exception);
    } catch (...) {
        // A failure to look (no memory) counts as no handler.
    }
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
    return found;
}

}  // namespace quillrun::py
