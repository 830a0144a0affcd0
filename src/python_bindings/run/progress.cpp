// Making, marking and closing the tqdm progress bar of a run.
#include "python_bindings/run/progress.hpp"

#include "python_bindings/runtime/gil.hpp"

namespace quillrun::py {

ProgressBar::ProgressBar(std::size_t total) {
    Ref tqdm = Ref::steal(PyImport_ImportModule("tqdm.auto"));
    if (!tqdm) {
        PyError missing;
        if (!missing.matches(PyExc_ImportError)) throw missing;
        PyErr_SetString(PyExc_ImportError,
                        "progress=True needs tqdm, which is not installed: pip install 'quillrun[progress]'");
        PyError error;
        if (error.value()) PyException_SetCause(error.value(), missing.take().release());  // steals the cause
        throw error;
    }
    Ref bar_type = Ref::checked(PyObject_GetAttrString(tqdm.get(), "tqdm"));
    Ref kwargs = Ref::checked(Py_BuildValue("{s:n,s:s,s:O}", "total", static_cast<Py_ssize_t>(total), "unit", "node",
                                            "dynamic_ncols", Py_True));
    Ref no_args = Ref::checked(PyTuple_New(0));
    bar_ = Ref::checked(PyObject_Call(bar_type.get(), no_args.get(), kwargs.get()));
}

ProgressBar::~ProgressBar() {
    // Passed by the unwind of a thread the finalizing interpreter ended (in
    // the bar's last update): nothing of Python may be touched any more, and
    // the bar's reference goes to the pending pool.
    if (!holds_gil()) return;
    // Drawing may release the GIL, and the interpreter may end this thread
    // before it gets it back: it is parked there.
    or_park([&] {
        // An error the run raises travels as a PyError, off the thread:
        // closing cannot clobber it.
        Ref closed = Ref::steal(PyObject_CallMethod(bar_.get(), "close", nullptr));
        if (!closed) PyErr_Clear();
    });
}

void show_failures(PyObject* bar, std::uint64_t failed, std::uint64_t skipped) {
    Ref text = failed && skipped ? Ref::checked(PyUnicode_FromFormat("%llu failed, %llu skipped",
                                                                      static_cast<unsigned long long>(failed),
                                                                      static_cast<unsigned long long>(skipped)))
               : failed ? Ref::checked(PyUnicode_FromFormat("%llu failed", static_cast<unsigned long long>(failed)))
                        : Ref::checked(PyUnicode_FromFormat("%llu skipped", static_cast<unsigned long long>(skipped)));
    Ref shown = Ref::checked(PyObject_CallMethod(bar, "set_postfix_str", "OO", text.get(), Py_False));
    if (failed) {
        Ref red = Ref::checked(PyUnicode_FromString("red"));
        check(PyObject_SetAttrString(bar, "colour", red.get()));
    }
}

}  // namespace quillrun::py
