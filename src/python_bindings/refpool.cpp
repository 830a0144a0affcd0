// The pending reference-changes pool.
//
// A thread that does not hold the GIL records its reference-count changes in
// a buffer of its own. The buffer is applied the next time that thread takes
// the GIL through the module (each call of a Python callable, the end of a
// run), or handed to the process-wide pool when the thread ends (the engine's
// workers). Whoever applies changes applies every increment before any
// decrement, so an object is never freed while a recorded copy still needs it.
#include "python_bindings/refpool.hpp"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "python_bindings/gil.hpp"
#include "python_bindings/ref.hpp"

namespace quillrun::py {

namespace {

struct Changes {
    std::vector<PyObject*> increments;
    std::vector<PyObject*> decrements;
};

struct SharedChanges {
    std::mutex mutex;
    Changes changes;
    std::atomic<bool> dirty{false};
};

// Never destroyed: threads may still hand over changes while the process
// shuts down.
SharedChanges& shared() {
    static SharedChanges* pool = new SharedChanges;
    return *pool;
}

void hand_over(Changes& changes) {
    if (changes.increments.empty() && changes.decrements.empty()) return;
    SharedChanges& pool = shared();
    std::lock_guard<std::mutex> lock(pool.mutex);
    auto append = [](std::vector<PyObject*>& into, std::vector<PyObject*>& from) {
        into.insert(into.end(), from.begin(), from.end());
        from.clear();
    };
    append(pool.changes.increments, changes.increments);
    append(pool.changes.decrements, changes.decrements);
    pool.dirty.store(true, std::memory_order_release);
}

struct LocalChanges : Changes {
    ~LocalChanges() { hand_over(*this); }
};

thread_local LocalChanges local;

void retain(void* object) {
    if (holds_gil())
        Py_INCREF(static_cast<PyObject*>(object));
    else
        local.increments.push_back(static_cast<PyObject*>(object));
}

void release(void* object) { release_reference(static_cast<PyObject*>(object)); }

}  // namespace

void release_reference(PyObject* object) noexcept {
    if (!holds_gil()) {
        try {
            local.decrements.push_back(object);
        } catch (const std::bad_alloc&) {
            // Out of memory: the object stays alive for good rather than
            // being freed without the GIL.
        }
        return;
    }
    // A finalizer run here may find the interpreter ending this thread; this
    // is often called from destructors, which must not let that unwind pass.
    or_park([&] { Py_DECREF(object); });
}

void reset_pool_after_fork() noexcept {
    // Other threads' changes already handed over stay; the lock may have
    // been held by a thread the child does not have.
    SharedChanges& pool = shared();
    new (&pool.mutex) std::mutex;
}

const ObjectOps python_object_ops{retain, release};

void apply_pending_changes() {
    Changes mine;
    Changes theirs;
    LocalChanges& own = local;
    if (!own.increments.empty() || !own.decrements.empty()) {
        mine.increments.swap(own.increments);
        mine.decrements.swap(own.decrements);
    }
    SharedChanges& pool = shared();
    if (pool.dirty.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(pool.mutex);
        theirs.increments.swap(pool.changes.increments);
        theirs.decrements.swap(pool.changes.decrements);
        pool.dirty.store(false, std::memory_order_relaxed);
    }
    for (PyObject* object : theirs.increments) Py_INCREF(object);
    for (PyObject* object : mine.increments) Py_INCREF(object);
    // A decrement may run finalizers, which may record more changes; those
    // wait for the next application.
    for (PyObject* object : theirs.decrements) Py_DECREF(object);
    for (PyObject* object : mine.decrements) Py_DECREF(object);
    // Keep this thread's buffers' capacity for the next round.
    if (own.increments.empty() && own.decrements.empty()) {
        mine.increments.clear();
        mine.decrements.clear();
        own.increments.swap(mine.increments);
        own.decrements.swap(mine.decrements);
    }
}

std::pair<std::size_t, std::size_t> pending_change_counts() {
    SharedChanges& pool = shared();
    std::lock_guard<std::mutex> lock(pool.mutex);
    return {pool.changes.increments.size() + local.increments.size(),
            pool.changes.decrements.size() + local.decrements.size()};
}

}  // namespace quillrun::py
