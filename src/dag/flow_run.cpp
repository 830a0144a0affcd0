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

#include "dag/thread_setup.hpp"

namespace quillrun {

namespace {


enum class Version : std::uint8_t {
    unknown,  // its node has not finished
    waiting,  // its node finished without a value for it; the previous version is not known yet
    known,
};

// What the driving thread and the workers share. Workers hold it by count, so
// that workers left running by an abandoned run keep what they use alive.
struct FlowState {
    const Dag* dag = nullptr;
    std::shared_ptr<const Dataflow> flow;
    std::shared_ptr<const SlotPlan> plan;
    std::shared_ptr<RunControl> control;
    std::shared_ptr<const void> keepalive;
    ExecutionContext seed;  // read only while the run goes on
    // Per port: a node's results, in its output ports. Written by the worker
    // running the node, then read only, once the node's finish is published.
    std::vector<std::optional<ContextValue>> results;

    // Everything below is guarded by `mutex`, which is taken for short
    // bookkeeping only: nobody calls a node, a hook or the host under it.
    std::mutex mutex;
    std::condition_variable work;   // idle workers wait here for a token
    std::condition_variable ended;  // the driving thread waits here
    std::vector<std::uint32_t> pending;  // per position: prerequisites not yet met
    std::vector<Version> version;        // per output port
    // Per known version: the port whose result is its value, or no_version
    // for the seed's value (which may be none).
    std::vector<std::uint32_t> holder;
    std::vector<std::uint32_t> ready;  // positions; taken from the back
    std::vector<std::thread> threads;
    std::size_t limit = 0;    // most workers
    std::size_t running = 0;  // nodes being run
    std::size_t idle = 0;     // workers waiting without a token
    std::size_t tokens = 0;   // wake-ups handed to idle workers, not yet taken
    std::size_t coming = 0;   // workers woken or started that have not looked at `ready` yet
    bool over = false;
    std::exception_ptr fault;
};

// The value an input port of a ready node reads, or nullptr when there is none.
const ContextValue* read_input(const FlowState& s, std::uint32_t port, Slot slot) {
    const std::uint32_t version = s.flow->link[port];
    const std::uint32_t holder = version == no_version ? no_version : s.holder[version];
    if (holder == no_version) return s.seed.find(slot);
    return &*s.results[holder];
}

void make_ready(FlowState& s, std::span<const std::uint32_t> told) {
    for (std::uint32_t position : told)
        if (--s.pending[position] == 0) s.ready.push_back(position);
}

// Makes `port` known with the value of `holder`, then every later version of
// its variable that was waiting for it.
void make_known(FlowState& s, std::uint32_t port, std::uint32_t holder) {
    for (;;) {
        s.version[port] = Version::known;
        s.holder[port] = holder;
        make_ready(s, s.flow->told_of_version(port));
        port = s.flow->next[port];
        if (port == no_version || s.version[port] != Version::waiting) return;
    }
}

// The node at `position` finished (its results, if any, are in place).
void publish(FlowState& s, std::uint32_t position) {
    const Dataflow& flow = *s.flow;
    make_ready(s, flow.told_of_node(position));
    const Node& node = s.dag->nodes[position];
    const std::uint32_t first = flow.first_port[position] + static_cast<std::uint32_t>(node.input_mapping.size());
    const std::uint32_t end = flow.first_port[position + 1];
    for (std::uint32_t port = first; port < end; ++port) {
        const std::uint32_t previous = flow.link[port];
        if (s.results[port]) {
            make_known(s, port, port);
        } else if (previous == no_version) {
            make_known(s, port, no_version);
        } else if (s.version[previous] == Version::known) {
            make_known(s, port, s.holder[previous]);
        } else {
            s.version[port] = Version::waiting;
        }
    }
}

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
    std::size_t unserved = s.ready.size();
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
// output ports, none when the call was interrupted.
void call(FlowState& s, std::uint32_t position, std::vector<NodeInput>& inputs) {
    const Node& node = s.dag->nodes[position];
    RunControl& control = *s.control;
    const std::uint32_t first = s.flow->first_port[position];
    const std::span<const Slot> slots = s.plan->ports(position);
    const std::size_t input_count = node.input_mapping.size();
    inputs.clear();
    for (std::size_t i = 0; i < input_count; ++i) {
        if (const ContextValue* value = read_input(s, first + static_cast<std::uint32_t>(i), slots[i]))
            inputs.push_back({&node.input_mapping[i].second, value});
    }
    const std::span<std::optional<ContextValue>> results(s.results.data() + first + input_count,
                                                         node.output_mapping.size());
    const NodePorts ports{inputs, node.output_mapping, results};
    if (call_function(node, ports, control) == CallStatus::interrupted)
        for (std::optional<ContextValue>& result : results) result.reset();
}

// The body of a worker: takes ready nodes until the run is over, going on
// with the nodes its own nodes make ready, and waits (holding nothing of the
// host's) while there are none.
void work(std::shared_ptr<FlowState> state) noexcept {
    prepare_thread_for_throws();
    FlowState& s = *state;
    RunControl& control = *s.control;
    control.worker_begin();
    std::vector<NodeInput> inputs;
    std::unique_lock<std::mutex> lock(s.mutex);
    --s.coming;  // started, and looking
    while (!s.over) {
        if (control.stopping() || s.ready.empty()) {
            if (s.running == 0) {
                end_run(s);  // nothing runs, so nothing becomes ready any more
                break;
            }
            ++s.idle;
            lock.unlock();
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
        const std::uint32_t position = s.ready.back();
        s.ready.pop_back();
        ++s.running;
        lock.unlock();
        bool failed = false;
        try {
            call(s, position, inputs);
        } catch (...) {
            failed = true;
            lock.lock();
            if (!s.fault) s.fault = std::current_exception();
            lock.unlock();
            control.stop();  // no further node starts
        }
        lock.lock();
        --s.running;
        if (!failed) publish(s, position);
        call_workers(s, state, 1);
    }
    lock.unlock();
    control.worker_end();
}

// The final context: the seeds, and for each variable the value after its
// last version whose node ran.
ExecutionContext final_context(FlowState& s) {
    ExecutionContext context = std::move(s.seed);
    const Dataflow& flow = *s.flow;
    for (Slot slot = 0; slot < flow.last.size(); ++slot) {
        std::uint32_t port = flow.last[slot];
        while (port != no_version && s.version[port] != Version::known) port = flow.link[port];
        if (port == no_version || s.holder[port] == no_version) continue;
        context.assign(slot, std::move(*s.results[s.holder[port]]));
    }
    return context;
}

}  // namespace

ExecutionContext run_dataflow(const Dag& dag, ExecutionContext start, const RunOptions& options) {
    auto shared = std::make_shared<FlowState>();
    FlowState& s = *shared;
    s.dag = &dag;
    s.flow = options.dataflow;
    s.plan = options.plan;
    s.control = options.control;
    s.keepalive = options.keepalive;
    s.seed = std::move(start);
    const Dataflow& flow = *s.flow;
    s.results.resize(flow.ports());
    s.pending = flow.waits;
    s.version.assign(flow.ports(), Version::unknown);
    s.holder.assign(flow.ports(), no_version);
    s.ready.reserve(flow.order.size());
    // Roots last-in-first-out: the first in level order is taken first.
    for (auto it = flow.order.rbegin(); it != flow.order.rend(); ++it)
        if (s.pending[*it] == 0) s.ready.push_back(*it);
    if (s.ready.empty()) return std::move(s.seed);
    s.limit = options.max_threads ? std::max<std::uint64_t>(*options.max_threads, 1) : flow.order.size();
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
    return final_context(s);
}

}  // namespace quillrun
