// The pending reference-changes pool.
//
// A thread that does not hold the GIL records its reference-count changes in
// a buffer of its own. The buffer is applied the next time that thread takes
// the GIL through the module (each call of a Python callable, the end of a
// run), or handed to the process-wide pool when the thread ends or waits for
// work (the engine's workers). Whoever applies changes applies every increment before any
// decrement, so an object is never freed while a recorded copy still needs it.
#include "python_bindings/runtime/refpool.hpp"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "python_bindings/runtime/gil.hpp"
#include "python_bindings/runtime/ref.hpp"

namespace quillrun::py {

namespace {

struct Changes {
    std::vector<PyObject*> increments;
    std::vector<PyObject*> decrements;
};

struct SharedChanges {
    std::mutex mutex;
    Changes changes;
};

// Whether the pool holds changes: asked at every call into Python, so kept
// where reading it needs no initialisation check.
std::atomic<bool> pool_dirty{false};

// Never destroyed: threads may still hand over changes while the process
// shuts down.
SharedChanges& shared() {
    static SharedChanges* pool = new SharedChanges;
    return *pool;
}

void hand_over(Changes& changes) noexcept {
    if (changes.increments.empty() && changes.decrements.empty()) return;
    SharedChanges& pool = shared();
    std::lock_guard<std::mutex> lock(pool.mutex);
    try {
        pool.changes.increments.insert(pool.changes.increments.end(), changes.increments.begin(),
                                       changes.increments.end());
    } catch (const std::bad_alloc&) {
        // Out of memory: the increments are lost, so the decrements must be
        // too, or objects would be freed while still held.
        return;
    }
    try {
        pool.changes.decrements.insert(pool.changes.decrements.end(), changes.decrements.begin(),
                                       changes.decrements.end());
    } catch (const std::bad_alloc&) {
        // The objects stay alive for good rather than being freed early.
    }
    changes.increments.clear();
    changes.decrements.clear();
    pool_dirty.store(true, std::memory_order_release);
}

// This thread's buffer, made on first use and handed over when the thread
// ends by a pthread key's destructor: registering that needs no memory,
// unlike a thread_local with a destructor, so a thread started under memory
// pressure cannot abort on it.
thread_local Changes* local_changes __attribute__((tls_model("initial-exec"))) = nullptr;

void hand_over_at_exit(void* changes) {
    auto* mine = static_cast<Changes*>(changes);
    hand_over(*mine);
    local_changes = nullptr;
    delete mine;
}

pthread_key_t changes_key() {
    static const pthread_key_t key = [] {
        pthread_key_t made{};
        if (pthread_key_create(&made, hand_over_at_exit) != 0) throw std::bad_alloc();
        return made;
    }();
    return key;
}

// This thread's buffer; throws std::bad_alloc if it cannot be made.
Changes& local() {
    if (local_changes) return *local_changes;
    const pthread_key_t key = changes_key();
    auto made = std::make_unique<Changes>();
    if (pthread_setspecific(key, made.get()) != 0) throw std::bad_alloc();
    local_changes = made.release();
    return *local_changes;
}

void retain(void* object) {
    if (holds_gil())
        Py_INCREF(static_cast<PyObject*>(object));
    else
        local().increments.push_back(static_cast<PyObject*>(object));  // out of memory: the copy fails
}

void release(void* object) { release_reference(static_cast<PyObject*>(object)); }

}  // namespace

void release_reference(PyObject* object) noexcept {
    if (!holds_gil()) {
        try {
            local().decrements.push_back(object);
        } catch (const std::bad_alloc&) {
            // Out of memory: the object stays alive for good rather than
            // being freed without the GIL.
        }
        return;
    }
    release_reference_holding_gil(object);
}

void hand_over_pending() noexcept {
    if (local_changes) hand_over(*local_changes);
}

void reset_pool_after_fork() noexcept {
    // Other threads' changes already handed over stay; the lock may have
    // been held by a thread the child does not have.
    SharedChanges& pool = shared();
    new (&pool.mutex) std::mutex;
}

const ObjectOps python_object_ops{retain, release};

namespace {

[[gnu::noinline]] void apply_changes() {
    Changes mine;
    Changes theirs;
    Changes empty;
    Changes& own = local_changes ? *local_changes : empty;
    if (!own.increments.empty() || !own.decrements.empty()) {
        mine.increments.swap(own.increments);
        mine.decrements.swap(own.decrements);
    }
    SharedChanges& pool = shared();
    if (pool_dirty.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(pool.mutex);
        theirs.increments.swap(pool.changes.increments);
        theirs.decrements.swap(pool.changes.decrements);
        pool_dirty.store(false, std::memory_order_relaxed);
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

}  // namespace

void apply_pending_changes() {
    // The common case, on every call into Python: nothing is pending.
    const Changes* own = local_changes;
    const bool own_pending = own && (!own->increments.empty() || !own->decrements.empty());
    if (!own_pending && !pool_dirty.load(std::memory_order_acquire)) return;
    apply_changes();
}

std::pair<std::size_t, std::size_t> pending_change_counts() {
    SharedChanges& pool = shared();
    std::lock_guard<std::mutex> lock(pool.mutex);
    const std::size_t own_increments = local_changes ? local_changes->increments.size() : 0;
    const std::size_t own_decrements = local_changes ? local_changes->decrements.size() : 0;
    return {pool.changes.increments.size() + own_increments, pool.changes.decrements.size() + own_decrements};
}

}  // namespace quillrun::py
