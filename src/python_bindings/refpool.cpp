// The pending reference-changes pool.
#include "python_bindings/refpool.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace quillrun::py {

namespace {

struct PendingChanges {
    std::mutex mutex;
    std::vector<PyObject*> increments;
    std::vector<PyObject*> decrements;
    std::atomic<bool> dirty{false};
};

// Never destroyed: worker threads may still queue changes while the process
// shuts down.
PendingChanges& pool() {
    static PendingChanges* changes = new PendingChanges;
    return *changes;
}

void queue(PyObject* object, bool increment) {
    PendingChanges& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    (increment ? p.increments : p.decrements).push_back(object);
    p.dirty.store(true, std::memory_order_release);
}

void retain(void* object) {
    if (PyGILState_Check())
        Py_INCREF(static_cast<PyObject*>(object));
    else
        queue(static_cast<PyObject*>(object), true);
}

void release(void* object) {
    if (PyGILState_Check())
        Py_DECREF(static_cast<PyObject*>(object));
    else
        queue(static_cast<PyObject*>(object), false);
}

}  // namespace

const ObjectOps python_object_ops{retain, release};

void apply_pending_changes() {
    PendingChanges& p = pool();
    if (!p.dirty.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> increments;
    std::vector<PyObject*> decrements;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        increments.swap(p.increments);
        decrements.swap(p.decrements);
        p.dirty.store(false, std::memory_order_relaxed);
    }
    for (PyObject* object : increments) Py_INCREF(object);
    // A decrement may run arbitrary finalizers, which may queue more changes;
    // those wait for the next application.
    for (PyObject* object : decrements) Py_DECREF(object);
}

std::pair<std::size_t, std::size_t> pending_change_counts() {
    PendingChanges& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    return {p.increments.size(), p.decrements.size()};
}

}  // namespace quillrun::py
