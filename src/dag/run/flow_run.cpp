// Workers kept for a run, a ready list, and versions made known as their
// writers finish.
#include "dag/run/flow_run.hpp"

#include <sched.h>
#include <semaphore.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "dag/run/flow_book.hpp"
#include "dag/run/invariant.hpp"
#include "dag/run/node_call.hpp"
#include "dag/run/thread_setup.hpp"

namespace quillrun {

namespace {

// How often the driving thread polls the control (see Wake), and how soon
// it looks again after it grew the pool or found it stalled (see grow_pool).
constexpr int flow_poll_interval_ms = 5;
constexpr int growing_poll_interval_ms = 1;
// How long a pool that may grow waits with no call returning, while nodes
// are ready and its calls hold the host, before it adds one worker anyway:
// calls that wait for a node still to start without letting go of the host
// (spinning on a flag) would otherwise wait for good.
constexpr auto starved_after = std::chrono::seconds(1);

// The cores this thread may run on: those of its affinity mask where the
// system says (a container or `taskset` may allow fewer than the machine
// has), else the machine's; 0 when unknown.
std::size_t usable_cores() noexcept {
#if defined(CPU_COUNT)
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) == 0) return static_cast<std::size_t>(CPU_COUNT(&cores));
#endif
    return std::thread::hardware_concurrency();
}

// What the driving thread waits on: posted when the run may be over. A
// semaphore rather than a condition variable, because a wait on it ends when
// a signal handler runs on the waiting thread: the driving thread then polls
// the control at once. Workers kept for the run start a trivial node every
// few microseconds, and nothing paces them as starting a thread per node
// paces a level: a signal seen only at the next poll interval would let
// thousands more start first.
class Wake {
public:
    Wake() noexcept { sem_init(&sem_, 0, 0); }
    ~Wake() { sem_destroy(&sem_); }
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    void post() noexcept { sem_post(&sem_); }
    // Whether it was posted within `ms` (false: the time ran out, or a
    // signal handler ran on this thread).
    bool wait(int ms) noexcept {
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += static_cast<long>(ms) * 1'000'000;
        until.tv_sec += until.tv_nsec / 1'000'000'000;
        until.tv_nsec %= 1'000'000'000;
        return sem_clockwait(&sem_, CLOCK_MONOTONIC, &until) == 0;
    }

private:
    sem_t sem_;
};

// What the driving thread and the workers share. Workers hold it by count, so
// that workers left running by an abandoned run keep what they use alive.
struct FlowState {
    std::shared_ptr<RunControl> control;
    std::shared_ptr<const void> keepalive;

    // Everything below is guarded by `mutex`, which is taken for short
    // bookkeeping only: nobody calls a node, a hook or the host under it,
    // lets a value go (which may run the host's code), or starts a thread.
    std::mutex mutex;
    std::condition_variable work;   // idle workers wait here for a token
    Wake ended;                     // the driving thread waits here
    FlowBook book;
    // The workers started, for the driving thread to join; room for `limit`
    // is made up front, so that adding one cannot fail.
    std::vector<std::thread> threads;
    bool detached = false;      // the driving thread joins none any more: workers started late detach themselves
    std::size_t limit = 0;      // most workers
    std::size_t pool = 0;       // most workers for now: `limit`, or fewer while the pool may grow (grow_pool)
    std::uint64_t returned = 0; // calls that returned
    std::size_t workers = 0;    // workers started or about to be (reserved)
    std::size_t starting = 0;   // reserved workers whose thread is not in `threads` yet
    std::size_t running = 0;    // nodes being run
    std::size_t idle = 0;       // workers waiting without a token
    std::size_t tokens = 0;     // wake-ups handed to idle workers, not yet taken
    std::size_t coming = 0;     // workers woken or reserved that have not looked at `ready` yet
    bool over = false;
    std::exception_ptr fault;
};

// A worker counted in `workers` is, whenever the lock is free, in one phase
// at most: reserved and not yet looking at `ready` (counted in `coming`),
// idle without a token (`idle`), woken with a token it has not taken yet
// (`tokens` and `coming`), or running a node (`running`); it looks at
// `ready`, counted in none, only under the lock. A woken worker may take any
// token: tokens are counted, not addressed. Hence, checked after every change
// (debug and sanitizer builds):
void check_counts(const FlowState& s) noexcept {
    QUILLRUN_INVARIANT(s.workers <= s.pool && s.pool <= s.limit);
    QUILLRUN_INVARIANT(s.starting <= s.workers);
    QUILLRUN_INVARIANT(s.tokens <= s.coming);
    QUILLRUN_INVARIANT(s.idle + s.running + s.coming <= s.workers);
    // Room for every worker was made up front: adding one cannot fail.
    QUILLRUN_INVARIANT(s.threads.size() + s.starting <= s.workers);
    static_cast<void>(s);
}

void end_run(FlowState& s) {
    s.over = true;
    s.work.notify_all();
    s.ended.post();
}

// After `ready` grew: wakes idle workers, or reserves new ones up to the
// limit (`may_start`), for the ready nodes nobody is coming for (`taking`:
// the caller takes one). Returns how many workers it reserved: the caller
// starts them once it has unlocked (start_workers).
std::size_t call_workers(FlowState& s, std::size_t taking, bool may_start = true) {
    // A stopping run starts no node.
    if (s.control->stopping()) return 0;
    std::size_t unserved = s.book.ready.size();
    unserved = unserved > s.coming + taking ? unserved - s.coming - taking : 0;
    std::size_t reserved = 0;
    for (; unserved > 0; --unserved) {
        if (s.idle > 0) {
            --s.idle;
            ++s.tokens;
            ++s.coming;
            s.work.notify_one();
        } else if (may_start && s.workers < s.pool) {
            ++s.workers;
            ++s.starting;
            ++s.coming;
            ++reserved;
        } else {
            break;
        }
    }
    check_counts(s);
    return reserved;
}

// `count` reserved workers will not start (`failure`: why, when the system
// could not start them). A run left without any worker ends: with a fault
// when it was not over. Lock held.
void unreserve(FlowState& s, std::size_t count, const std::string* failure) noexcept {
    s.workers -= count;
    s.starting -= count;
    s.coming -= count;
    if (s.workers == 0 && !s.over) {
        if (failure && !s.fault) {
            try {
                throw EngineFault("failed to spawn thread: " + *failure);
            } catch (...) {
                s.fault = std::current_exception();
            }
        }
        s.control->stop();
        end_run(s);
    } else if (!s.over) {
        call_workers(s, 0, false);  // the ready nodes they were for go to idle workers, if any
    }
    if (s.starting == 0) s.ended.post();
    check_counts(s);
}

void work(std::shared_ptr<FlowState> state, std::size_t handed) noexcept;

// Whether the pool may grow now: nodes are ready that no worker is coming
// for, and every worker is inside a call. Lock held.
bool stalled(const FlowState& s) {
    return s.pool < s.limit && !s.over && !s.control->stopping() && !s.book.ready.empty() && s.idle == 0 &&
           s.coming == 0 && s.starting == 0 && s.running == s.workers;
}

// Adds `more` workers, for the ready nodes, at most up to the limit: one per
// worker when every worker is inside a call that lets the host go on (a
// sleep, I/O), so that more of them overlap. Returns how many it reserved
// (see call_workers). Lock held.
std::size_t grow_pool(FlowState& s, std::size_t more) {
    s.pool = std::min(s.limit, s.pool + std::max<std::size_t>(more, 1));
    return call_workers(s, 0);
}

// Starts `count` reserved workers, one after the other, with the lock not
// held: the workers already started take nodes meanwhile, and finishing ones
// go on. The first is handed `handed` more reserved workers to start itself.
// Once the run is stopping, or the system cannot start a thread, the rest
// are not started.
void start_workers(const std::shared_ptr<FlowState>& shared, std::size_t count, std::size_t handed = 0) noexcept {
    FlowState& s = *shared;
    for (; count > 0; --count) {
        std::thread thread;
        std::string failure;
        if (!s.control->stopping()) {
            try {
                thread = std::thread(work, shared, handed);
            } catch (const std::exception& e) {
                try {
                    failure = e.what();
                } catch (...) {
                }
            } catch (...) {
            }
        }
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!thread.joinable()) {
            unreserve(s, count + handed, s.control->stopping() ? nullptr : &failure);
            return;
        }
        handed = 0;
        --s.starting;
        if (s.detached) thread.detach();
        else s.threads.push_back(std::move(thread));
        check_counts(s);
        if (s.starting == 0) s.ended.post();
    }
}

// Calls the node at `position` (lock not held); its results land in its
// output entries, none when the call was interrupted. Returns how it went.
CallStatus call(FlowBook& book, std::uint32_t position, RunControl& control, std::vector<NodeInput>& inputs) {
    const Node view = book.dag->nodes[position];  // never leaves this frame: only what is read is made
    const InputMap input_mapping = view.input_mapping;
    const PortMap output_mapping = view.output_mapping;
    const std::uint32_t first = book.flow->first_port[position];
    const std::size_t input_count = input_mapping.size();
    inputs.clear();
    for (std::size_t i = 0; i < input_count; ++i) {
        if (const ContextValue* value = input_value(book, position, i))
            inputs.push_back({&input_mapping[i].second, value, static_cast<std::uint32_t>(i)});
    }
    const std::span<std::optional<ContextValue>> results(book.values.data() + first + input_count,
                                                         output_mapping.size());
    const NodePorts ports{inputs, output_mapping, results};
    CallStart since{};  // a worker may have waited, or called the host, since its last call
    NodeCall node_call;
    const CallStatus status = call_function(book.dag->nodes, position, *view.function, *view.variant_params, ports,
                                            control, since, node_call);
    if (status == CallStatus::interrupted)
        for (std::optional<ContextValue>& result : results) result.reset();
    return status;
}

// The body of a worker: starts the `handed` workers, then takes ready nodes until the run is over, going on
// with the nodes its own nodes make ready, and waits (holding nothing of the
// host's) while there are none. Whenever it unlocks to call a
// node or to wait, it first lets go of the values whose uses it ran out and
// starts the workers it reserved (holding nothing of the host's meanwhile).
void work(std::shared_ptr<FlowState> state, std::size_t handed) noexcept {
    prepare_thread_for_throws();
    FlowState& s = *state;
    FlowBook& book = s.book;
    RunControl& control = *s.control;
    control.worker_begin();
    std::vector<NodeInput> inputs;
    Drops drops;
    std::size_t reserved = handed;
    const auto chores = [&] {
        drop_values(book, drops);
        if (reserved == 0) return;
        control.worker_idle();
        start_workers(state, std::exchange(reserved, 0));
    };
    chores();
    std::unique_lock<std::mutex> lock(s.mutex);
    --s.coming;  // started, and looking
    while (!s.over) {
        check_counts(s);
        if (control.stopping() || book.ready.empty()) {
            if (s.running == 0) {
                end_run(s);  // nothing runs, so nothing becomes ready any more
                break;
            }
            ++s.idle;
            lock.unlock();
            chores();
            control.worker_idle();
            lock.lock();
            s.work.wait(lock, [&] { return s.tokens > 0 || s.over; });
            if (s.tokens > 0) {
                --s.tokens;
                --s.coming;
            } else {
                --s.idle;
            }
            continue;
        }
        const std::uint32_t position = book.ready.back();
        book.ready.pop_back();
        ++s.running;
        lock.unlock();
        chores();
        bool counted = false;
        // A failure the run does not keep is let go after the lock: whatever
        // it holds goes without the run's lock held.
        std::exception_ptr caught;
        try {
            const bool failed = call(book, position, control, inputs) == CallStatus::failed;
            lock.lock();
            --s.running;
            ++s.returned;
            counted = true;
            finish(book, position, failed, control, drops);
            reserved = call_workers(s, 1);
        } catch (...) {
            caught = std::current_exception();
            if (!lock.owns_lock()) lock.lock();
            if (!counted) --s.running;
            if (!s.fault) s.fault = std::move(caught);
            control.stop();  // no further node starts
        }
        if (caught) {
            lock.unlock();
            caught = nullptr;
            lock.lock();
        }
    }
    lock.unlock();
    chores();
    control.worker_end();
}

}  // namespace

ExecutionContext run_dataflow(const Dag& dag, ExecutionContext start, const RunOptions& options) {
    auto shared = std::make_shared<FlowState>();
    FlowState& s = *shared;
    s.control = options.control;
    s.keepalive = options.keepalive;
    Drops drops;
    s.book = open_book(dag, options, std::move(start), drops);
    drop_values(s.book, drops);
    if (s.book.ready.empty()) return close_book(s.book);
    const std::size_t nodes = s.book.flow->order.size();
    s.limit = options.max_threads ? std::min<std::uint64_t>(std::max<std::uint64_t>(*options.max_threads, 1), nodes)
                                  : nodes;
    s.pool = options.max_threads ? s.limit
                                 : std::min<std::size_t>(s.limit, std::max<std::size_t>(2, usable_cores()));
    s.threads.reserve(s.limit);
    RunControl& control = *s.control;

    std::unique_lock<std::mutex> lock(s.mutex);
    if (const std::size_t first = call_workers(s, 0); first > 0) {
        // The first worker starts the others: this thread goes on polling.
        lock.unlock();
        start_workers(shared, 1, first - 1);
        lock.lock();
    } else {
        end_run(s);  // stopping before it began
    }
    const auto detach_all = [&] {
        s.detached = true;
        for (std::thread& thread : s.threads) thread.detach();
        s.threads.clear();
    };
    try {
        std::uint64_t seen = 0;  // s.returned when this thread last looked
        Clock::time_point quiet_since = Clock::now();  // when it last saw `returned` change
        bool grew = false;
        bool was_stalled = false;  // whether the pool was stalled when this thread last looked
        bool was_free = false;     // whether the host went on at that look, the pool stalled with long calls
        while (!(s.over && s.starting == 0) && !control.abandoned()) {
            lock.unlock();
            const int interval_ms = grew || was_stalled ? growing_poll_interval_ms : flow_poll_interval_ms;
            const bool posted = s.ended.wait(interval_ms);
            grew = false;
            // The control first, before the lock that busy workers take
            // twice per node: a signal is seen without waiting for it.
            if (!posted) control.poll();
            lock.lock();
            const bool quiet = s.returned == seen;
            // Fewer calls returned since the last look than there are
            // workers, per growing poll interval: the workers' calls are
            // long, not a stream of short ones that keep the host busy.
            const bool long_calls =
                s.returned - seen < s.workers * static_cast<std::size_t>(interval_ms / growing_poll_interval_ms);
            if (!quiet) {
                seen = s.returned;
                quiet_since = Clock::now();
            }
            // The pool grows only when it was stalled at two looks in a row
            // (the second soon after the first), with long calls before
            // each: nodes waited while every worker was inside a call. A few
            // calls returning meanwhile (sleeps of uneven length) do not keep
            // it from growing; whether those calls let the host go on does
            // (poll_stalled), at both looks: a look may meet the moment the
            // host passes from one call that holds it to another, but two
            // looks a poll interval apart rarely both do.
            const bool now_stalled = !posted && stalled(s);
            const bool waited = now_stalled && long_calls;
            was_stalled = now_stalled;
            if (!waited) {
                was_free = false;
                continue;
            }
            const std::size_t workers = s.workers;
            lock.unlock();
            const bool free = control.poll_stalled(workers);
            const bool released = free && was_free;
            was_free = free;
            // Calls that hold the host: one more worker once no call returned
            // for a long while.
            const bool starved = quiet && Clock::now() - quiet_since >= starved_after;
            if (released || starved) {
                lock.lock();
                std::size_t reserved = 0;
                if (stalled(s) && (released || s.returned == seen)) {
                    reserved = grow_pool(s, released ? s.workers : 1);
                    if (!released) quiet_since = Clock::now();  // the next one a while later
                }
                lock.unlock();
                // As at the start: the first new worker starts the others.
                if (reserved > 0) start_workers(shared, 1, reserved - 1);
                grew = reserved > 0;
            }
            lock.lock();
        }
    } catch (...) {
        // Nothing more starts; the workers finish on their own.
        control.abandon();
        if (!lock.owns_lock()) lock.lock();
        detach_all();
        throw;
    }
    if (!s.over || s.starting > 0) {
        // Abandoned: workers still running keep what they use alive themselves.
        detach_all();
        throw RunAbandoned{};
    }
    std::vector<std::thread> threads = std::move(s.threads);
    lock.unlock();
    for (std::thread& thread : threads) thread.join();
    if (s.fault) std::rethrow_exception(s.fault);
    if (control.abandoned()) throw RunAbandoned{};
    return close_book(s.book);
}

}  // namespace quillrun
