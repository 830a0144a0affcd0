// Owned Python references and the "a Python error is already set" exception.
//
// Ownership rules of the bindings:
//  1. A `Ref` owns exactly one strong reference, or none; its destructor
//     releases it. It is only created, copied or destroyed with the GIL held.
//  2. `Ref::steal` takes over a reference the caller already owns (a "new
//     reference" returned by the C API); `Ref::borrow` takes a new one.
//  3. `release()` hands the reference to the caller, typically to return it
//     to CPython.
//  4. A C API failure (NULL or -1 with an exception set) becomes a thrown
//     `PyError`; every function CPython calls catches it at the boundary and
//     returns NULL or -1 with that exception still set.
#pragma once

#include <Python.h>

#include <utility>

namespace quillrun::py {

struct PyError {};

// Gives up one reference: at once with the GIL, through the pending pool
// without it.
void release_reference(PyObject* object) noexcept;

class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* object) noexcept { return Ref(object); }
    static Ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Ref(object);
    }
    // Takes over a new reference, throwing PyError if it is NULL.
    static Ref checked(PyObject* object) {
        if (!object) throw PyError{};
        return Ref(object);
    }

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
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

// An owned reference in code that holds the GIL from the reference's start
// to its end (the body of one call into Python, under a GilScope): the same
// policy as Ref, with the question "is the GIL held?" answered in advance.
class HeldRef {
public:
    HeldRef() noexcept = default;
    static HeldRef steal(PyObject* object) noexcept { return HeldRef(object); }
    static HeldRef borrow(PyObject* object) noexcept { return HeldRef(Py_XNewRef(object)); }
    HeldRef(HeldRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    HeldRef& operator=(HeldRef&& other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    HeldRef(const HeldRef&) = delete;
    HeldRef& operator=(const HeldRef&) = delete;
    ~HeldRef() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit HeldRef(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

// Throws PyError when a C API call returning -1 failed.
inline void check(int status) {
    if (status < 0) throw PyError{};
}

}  // namespace quillrun::py
