// Workers kept for a run, a ready list, and versions made known as their
// writers finish.
#include "dag/flow_run.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dag/flow_book.hpp"
#include "dag/thread_setup.hpp"

namespace quillrun {

namespace {

// What the driving thread and the workers share. Workers hold it by count, so
// that workers left running by an abandoned run keep what they use alive.
struct FlowState {
    std::shared_ptr<RunControl> control;
    std::shared_ptr<const void> keepalive;

    // Everything below is guarded by `mutex`, which is taken for short
    // bookkeeping only: nobody calls a node, a hook or the host under it, nor
    // lets a value go (which may run the host's code).
    std::mutex mutex;
    std::condition_variable work;   // idle workers wait here for a token
    std::condition_variable ended;  // the driving thread waits here
    FlowBook book;
    std::vector<std::thread> threads;
    std::size_t limit = 0;    // most workers
    std::size_t running = 0;  // nodes being run
    std::size_t idle = 0;     // workers waiting without a token
    std::size_t tokens = 0;   // wake-ups handed to idle workers, not yet taken
    std::size_t coming = 0;   // workers woken or started that have not looked at `ready` yet
    bool over = false;
    std::exception_ptr fault;
};

void end_run(FlowState& s) {
    s.over = true;
    s.work.notify_all();
    s.ended.notify_all();
}

void work(std::shared_ptr<FlowState> state) noexcept;

// Starts a worker; false when the system cannot. Lock held.
bool start_worker(FlowState& s, const std::shared_ptr<FlowState>& shared) {
    try {
        s.threads.emplace_back(work, shared);
    } catch (...) {
        return false;
    }
    ++s.coming;
    return true;
}

// After `ready` grew: wakes idle workers, or starts new ones up to the limit,
// for the ready nodes nobody is coming for (`taking`: the caller takes one).
void call_workers(FlowState& s, const std::shared_ptr<FlowState>& shared, std::size_t taking) {
    // A stopping run starts no node; and once abandoned, the driving thread
    // has let go of the workers it knew: no new one may appear.
    if (s.control->stopping()) return;
    std::size_t unserved = s.book.ready.size();
    unserved = unserved > s.coming + taking ? unserved - s.coming - taking : 0;
    for (; unserved > 0; --unserved) {
        if (s.idle > 0) {
            --s.idle;
            ++s.tokens;
            ++s.coming;
            s.work.notify_one();
        } else if (s.threads.size() >= s.limit || !start_worker(s, shared)) {
            return;
        }
    }
}

// Calls the node at `position` (lock not held); its results land in its
// output entries, none when the call was interrupted. Returns how it went.
CallStatus call(FlowBook& book, std::uint32_t position, RunControl& control, std::vector<NodeInput>& inputs) {
    const Node& node = book.dag->nodes[position];
    const std::uint32_t first = book.flow->first_port[position];
    const std::size_t input_count = node.input_mapping.size();
    inputs.clear();
    for (std::size_t i = 0; i < input_count; ++i) {
        if (const ContextValue* value = input_value(book, position, i))
            inputs.push_back({&node.input_mapping[i].second, value});
    }
    const std::span<std::optional<ContextValue>> results(book.values.data() + first + input_count,
                                                         node.output_mapping.size());
    const NodePorts ports{inputs, node.output_mapping, results};
    const CallStatus status = call_function(node, ports, control);
    if (status == CallStatus::interrupted)
        for (std::optional<ContextValue>& result : results) result.reset();
    return status;
}

// The body of a worker: takes ready nodes until the run is over, going on
// with the nodes its own nodes make ready, and waits (holding nothing of the
// host's) while there are none. Values whose uses it ran out it lets go
// before it calls another node or waits.
void work(std::shared_ptr<FlowState> state) noexcept {
    prepare_thread_for_throws();
    FlowState& s = *state;
    FlowBook& book = s.book;
    RunControl& control = *s.control;
    control.worker_begin();
    std::vector<NodeInput> inputs;
    Drops drops;
    std::unique_lock<std::mutex> lock(s.mutex);
    --s.coming;  // started, and looking
    while (!s.over) {
        if (control.stopping() || book.ready.empty()) {
            if (s.running == 0) {
                end_run(s);  // nothing runs, so nothing becomes ready any more
                break;
            }
            ++s.idle;
            lock.unlock();
            drop_values(book, drops);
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
        drop_values(book, drops);
        bool done = false;
        bool failed = false;
        try {
            failed = call(book, position, control, inputs) == CallStatus::failed;
            lock.lock();
            --s.running;
            finish(book, position, failed, control, drops);
            done = true;
            call_workers(s, state, 1);
        } catch (...) {
            if (!lock.owns_lock()) lock.lock();
            if (!done) --s.running;
            if (!s.fault) s.fault = std::current_exception();
            control.stop();  // no further node starts
        }
    }
    lock.unlock();
    drop_values(book, drops);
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
    s.limit = options.max_threads ? std::max<std::uint64_t>(*options.max_threads, 1) : nodes;
    RunControl& control = *s.control;

    std::unique_lock<std::mutex> lock(s.mutex);
    call_workers(s, shared, 0);
    if (s.threads.empty()) throw EngineFault("failed to spawn thread: no worker could be started");
    try {
        while (!s.over && !control.abandoned()) {
            if (s.ended.wait_for(lock, std::chrono::milliseconds(poll_interval_ms)) == std::cv_status::timeout) {
                lock.unlock();
                control.poll();
                lock.lock();
            }
        }
    } catch (...) {
        // Nothing more starts; the workers finish on their own.
        control.abandon();
        if (!lock.owns_lock()) lock.lock();
        for (std::thread& thread : s.threads) thread.detach();
        s.threads.clear();
        throw;
    }
    std::vector<std::thread> threads = std::move(s.threads);
    s.threads.clear();
    lock.unlock();
    if (!s.over) {
        // Abandoned: workers still running keep what they use alive themselves.
        for (std::thread& thread : threads) thread.detach();
        throw RunAbandoned{};
    }
    for (std::thread& thread : threads) thread.join();
    if (s.fault) std::rethrow_exception(s.fault);
    if (control.abandoned()) throw RunAbandoned{};
    return close_book(s.book);
}

}  // namespace quillrun
