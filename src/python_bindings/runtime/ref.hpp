// Owned and borrowed Python references, and the exception that carries a
// Python error through C++.
//
// Ownership rules of the bindings:
//  1. A `Ref` owns exactly one strong reference, or none. It is made and
//     copied with the GIL held, but may be destroyed on any thread: its
//     destructor gives the reference up through release_reference(), at once
//     with the GIL, through the pending-changes pool without it (a worker's
//     values, or a thread that a finalizing interpreter is unwinding). There
//     is no other owning reference type.
//  2. `Ref::steal` takes over a reference the caller already owns (a "new
//     reference" returned by the C API); `Ref::borrow` takes a new one.
//  3. `release()` hands the reference to the caller, typically to return it
//     to CPython.
//  4. A reference the code does not own is a `Borrowed`: it lives no longer
//     than the owner it was read from and is never released.
//  5. A C API failure (NULL or -1 with an exception set) becomes a thrown
//     `PyError`, which takes the exception off the thread as it is made and
//     carries it. Whoever catches it either restores it (every function
//     CPython calls, at the boundary, returning NULL or -1) or takes it over;
//     the error indicator is clear while it travels, so code it passes needs
//     no save and restore of its own.
#pragma once

#include <Python.h>

#include <utility>

#include "python_bindings/runtime/gil.hpp"

namespace quillrun::py {

// Gives up one reference: at once with the GIL, through the pending pool
// without it. A finalizer it runs may find this thread ended by the
// interpreter: the thread is parked there (see gil.hpp).
void release_reference(PyObject* object) noexcept;

// Gives up one reference at once, on a thread known to hold the GIL: without
// asking CPython whether it does (a lookup of its thread-local state). A
// finalizer it runs may find this thread ended by the interpreter: the thread
// is parked there.
inline void release_reference_holding_gil(PyObject* object) noexcept {
    or_park([&] { Py_DECREF(object); });
}

class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* object) noexcept { return Ref(object); }
    static Ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Ref(object);
    }
    // Takes over a new reference, throwing PyError if it is NULL.
    static Ref checked(PyObject* object);

    Ref(const Ref& other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() {
        if (object_) release_reference(object_);
    }

    PyObject* get() const noexcept { return object_; }
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    // Gives the reference up now, where this thread is known to hold the GIL
    // (a call into Python that returned): what the destructor does, which
    // must also serve threads without the GIL, without asking which.
    void drop_holding_gil() noexcept {
        if (PyObject* object = std::exchange(object_, nullptr)) release_reference_holding_gil(object);
    }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

// A reference owned by someone else, valid while that owner holds it.
class Borrowed {
public:
    Borrowed() noexcept = default;
    Borrowed(PyObject* object) noexcept : object_(object) {}
    Borrowed(const Ref& owner) noexcept : object_(owner.get()) {}
    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // A reference of one's own to the same object.
    Ref own() const noexcept { return Ref::borrow(object_); }

private:
    PyObject* object_ = nullptr;
};

// A Python error in flight through C++ code.
class PyError {
public:
    // Takes the exception set on this thread by the call that failed.
    PyError() noexcept : error_(Ref::steal(PyErr_GetRaisedException())) {}
    // Carries `error` (an exception instance).
    explicit PyError(Ref error) noexcept : error_(std::move(error)) {}

    // The exception (borrowed), or nullptr when the failed call set none.
    PyObject* value() const noexcept { return error_.get(); }
    // Whether it is an instance of `type` (a class or a tuple of classes).
    bool matches(PyObject* type) const noexcept {
        return error_ && PyErr_GivenExceptionMatches(error_.get(), type);
    }
    // Hands the exception over; the PyError carries nothing afterwards.
    Ref take() noexcept { return std::move(error_); }
    // Sets the exception on this thread again (SystemError if there is
    // none), for a caller that returns NULL or -1 to CPython.
    void restore() noexcept {
        if (error_)
            PyErr_SetRaisedException(error_.release());
        else
            PyErr_SetString(PyExc_SystemError, "quillrun: a C API call failed without an exception");
    }

private:
    Ref error_;
};

inline Ref Ref::checked(PyObject* object) {
    if (!object) throw PyError();
    return Ref(object);
}

// Throws PyError when a C API call returning -1 failed.
inline void check(int status) {
    if (status < 0) throw PyError();
}

}  // namespace quillrun::py
