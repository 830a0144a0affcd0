// The sequential run, the parallel level run and the node-run rule.
#include "dag/run/engine.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory_resource>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "dag/run/flow_run.hpp"
#include "dag/order/id_index.hpp"
#include "dag/run/thread_setup.hpp"

namespace quillrun {

void RunControl::finished(const Node&, NodeCall&, double) {}
void RunControl::skipped(const Node&, NodeId) {}

namespace {

using Clock = std::chrono::steady_clock;

// What a node call needs beyond the node, reused from one call to the next
// by the thread making them. They start in storage of their own, so that a
// worker's call allocates nothing before its function runs: thousands of
// workers starting at once would otherwise all meet in the allocator (each
// thread's first allocation picks an arena for it) while the function
// serialises them anyway.
struct CallBuffers {
    std::array<std::byte, 512> storage;
    std::pmr::monotonic_buffer_resource arena{storage.data(), storage.size()};
    std::pmr::vector<NodeInput> inputs{&arena};
    std::pmr::vector<std::optional<ContextValue>> results{&arena};
};

}  // namespace

CallStatus call_function(const Node& node, const NodePorts& ports, RunControl& control) {
    NodeCall call;
    call.capture = control.capture;
    call.host_state = control.host_state;
    call.run = &control;
    double seconds = 0.0;
    if (control.timed) {
        const Clock::time_point start = Clock::now();
        node.function->call(ports, *node.variant_params, call);
        const Clock::time_point end = call.returned != Clock::time_point{} ? call.returned : Clock::now();
        seconds = std::chrono::duration<double>(end - start).count();
    } else {
        node.function->call(ports, *node.variant_params, call);
    }
    if (call.status == CallStatus::not_started) return call.status;
    if (control.every_node || call.status != CallStatus::ok) control.finished(node, call, seconds);
    return call.status;
}

namespace {

// Calls the node at `position` against `context` and tells the control. Its
// results are left in `buffers.results`, and none when the call was
// interrupted or did not start. Returns how the call went.
CallStatus call_node(const Dag& dag, std::size_t position, const ExecutionContext& context, RunControl& control,
               CallBuffers& buffers) {
    const Node& node = dag.nodes[position];
    const std::span<const Slot> slots = context.plan().ports(position).first(node.input_mapping.size());
    buffers.inputs.clear();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (const ContextValue* value = context.find(slots[i]))
            buffers.inputs.push_back({&node.input_mapping[i].second, value});
    }
    buffers.results.clear();
    buffers.results.resize(node.output_mapping.size());
    const NodePorts ports{buffers.inputs, node.output_mapping, buffers.results};
    const CallStatus status = call_function(node, ports, control);
    if (status == CallStatus::interrupted) buffers.results.clear();
    return status;
}

// Hands each result the call left in `buffers` to store(slot, value), in
// output-mapping order.
template <typename Store>
void route_results(const ExecutionContext& context, std::size_t position, CallBuffers& buffers, Store store) {
    const std::span<const Slot> slots = context.plan().ports(position).last(buffers.results.size());
    for (std::size_t i = 0; i < buffers.results.size(); ++i)
        if (buffers.results[i]) store(slots[i], std::move(*buffers.results[i]));
}

// The outputs of one node, by slot, in output-mapping order.
using SlotValues = std::vector<std::pair<Slot, ContextValue>>;

std::string what_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// Runs one node against the context itself and stores its outputs.
CallStatus run_in_place(const Dag& dag, std::size_t position, ExecutionContext& context, RunControl& control,
                        CallBuffers& buffers) {
    const CallStatus status = call_node(dag, position, context, control, buffers);
    if (control.abandoned()) return status;
    route_results(context, position, buffers,
                  [&](Slot slot, ContextValue&& value) { context.assign(slot, std::move(value)); });
    return status;
}

// What a run with skipping or a scope keeps track of besides the context:
// which failure keeps which node from running, and how many uses each
// variable has left. Used from the driving thread only.
class RunTracker {
public:
    RunTracker(const Dag& dag, const RunOptions& options, ExecutionContext& context)
        : dag_(dag), context_(context), skip_(options.skip_dependents), scope_(options.scope) {
        if (skip_) causes_.emplace(dag.nodes.size());
        if (scope_) {
            releases_.emplace(dag, context.plan(), scope_->needed, scope_->kept);
            for (Slot slot : releases_->unused()) context.release(slot);
        }
    }

    // Whether the node at `position` is to be started: it belongs to the
    // run and, when skipping, no failure keeps it from running (else the
    // control hears that it is skipped, and it counts as done).
    bool starts(std::size_t position, RunControl& control) {
        if (scope_ && !scope_->needed[position]) return false;
        if (!causes_) return true;
        const std::optional<NodeId> cause = skip_cause(dag_, position, *causes_);
        if (!cause) return true;
        causes_->cause[position] = *cause;
        control.skipped(dag_.nodes[position], *cause);
        done(position);
        return false;
    }

    // The node at `position` ran (its outputs are in the context) with `status`.
    void ran(std::size_t position, CallStatus status) {
        if (causes_ && status == CallStatus::failed) causes_->cause[position] = dag_.nodes[position].id;
        done(position);
    }

private:
    void done(std::size_t position) {
        if (releases_) releases_->finished(context_.plan(), position, [&](Slot slot) { context_.release(slot); });
    }

    const Dag& dag_;
    ExecutionContext& context_;
    const bool skip_;
    const std::shared_ptr<const RunScope> scope_;
    std::optional<SkipCauses> causes_;
    std::optional<ReleaseCounts> releases_;
};

ExecutionContext run_sequential(const Dag& dag, ExecutionContext context, const RunOptions& options) {
    RunControl& control = *options.control;
    CallBuffers buffers;
    const bool tracked = options.skip_dependents || options.scope;
    std::optional<RunTracker> tracker;
    if (tracked) tracker.emplace(dag, options, context);
    for (NodeId id : dag.execution_order) {
        if (control.stopping()) break;
        const std::size_t at = dag.index.find(id);
        if (at == IdIndex::npos) continue;
        if (!tracked) {
            run_in_place(dag, at, context, control, buffers);
            continue;
        }
        if (!tracker->starts(at, control)) continue;
        const CallStatus status = run_in_place(dag, at, context, control, buffers);
        tracker->ran(at, status);
    }
    if (control.abandoned()) throw RunAbandoned{};
    return context;
}

// What a level's workers share with the driving thread. Workers hold it by
// count, so that workers left running by an abandoned run keep the context
// they read, the control and (through `keepalive`) the Dag alive.
struct LevelState {
    const Dag* dag = nullptr;
    std::shared_ptr<const ExecutionContext> context;
    std::shared_ptr<RunControl> control;
    std::shared_ptr<const void> keepalive;
    std::mutex mutex;
    std::condition_variable done;
    std::vector<SlotValues> outputs;  // in the order the workers appended them
    std::vector<std::pair<std::size_t, CallStatus>> statuses;  // position and status of each node that ran
    std::size_t running = 0;        // workers of the current batch not yet done
    bool panicked = false;
};

// The body of one worker: runs the node at `position` against the context as
// the level began, unless the run is stopping, and appends its outputs.
void run_worker(std::size_t position, std::shared_ptr<LevelState> level) noexcept {
    prepare_thread_for_throws();
    bool panicked = false;
    SlotValues outputs;
    bool ran = false;
    CallStatus status = CallStatus::ok;
    try {
        if (!level->control->stopping()) {
            CallBuffers buffers;
            status = call_node(*level->dag, position, *level->context, *level->control, buffers);
            outputs.reserve(buffers.results.size());
            route_results(*level->context, position, buffers,
                          [&](Slot slot, ContextValue&& value) { outputs.emplace_back(slot, std::move(value)); });
            ran = status != CallStatus::not_started;
        }
    } catch (...) {
        panicked = true;
    }
    {
        std::lock_guard<std::mutex> lock(level->mutex);
        if (ran) {
            try {
                level->statuses.emplace_back(position, status);
                level->outputs.push_back(std::move(outputs));
            } catch (...) {
                panicked = true;
            }
        }
        level->panicked = level->panicked || panicked;
        --level->running;
    }
    level->done.notify_all();
}

// Calls the control's poll when `next_poll` has come, and sets the next.
void poll_when_due(RunControl& control, Clock::time_point& next_poll) {
    if (Clock::now() < next_poll) return;
    control.poll();
    next_poll = Clock::now() + std::chrono::milliseconds(poll_interval_ms);
}

// Waits until every worker of the batch is done, polling the control when
// due meanwhile (however often workers end). Returns false when the run was
// abandoned first.
bool wait_for_batch(LevelState& level, Clock::time_point& next_poll) {
    std::unique_lock<std::mutex> lock(level.mutex);
    RunControl& control = *level.control;
    while (level.running > 0 && !control.abandoned()) {
        level.done.wait_until(lock, next_poll);
        if (Clock::now() < next_poll) continue;
        lock.unlock();
        poll_when_due(control, next_poll);
        lock.lock();
    }
    return level.running == 0 || !control.abandoned();
}

// Runs a level of several nodes (positions) on fresh threads, `max_threads`
// at a time, then merges their outputs in the order they were appended, and
// returns the position and status of each node that ran. Every node reads
// the context as it stood when the level began: nothing writes to it until the
// last worker has ended, so it serves as the level's snapshot without a copy.
std::vector<std::pair<std::size_t, CallStatus>> run_level(const Dag& dag, const std::vector<std::size_t>& members,
                                                          const RunOptions& options,
                                                          const std::shared_ptr<ExecutionContext>& context) {
    auto level = std::make_shared<LevelState>();
    level->dag = &dag;
    level->context = context;
    level->control = options.control;
    level->keepalive = options.keepalive;
    level->outputs.reserve(members.size());
    level->statuses.reserve(members.size());
    const std::uint64_t batch =
        options.max_threads ? std::max<std::uint64_t>(*options.max_threads, 1) : members.size();
    RunControl& control = *options.control;
    control.level_starts();

    // Starting thousands of threads takes a while: the control is polled
    // meanwhile too, and no worker starts once the run is stopping.
    Clock::time_point next_poll = Clock::now() + std::chrono::milliseconds(poll_interval_ms);
    for (std::size_t begin = 0; begin < members.size() && !control.stopping(); begin += batch) {
        const std::size_t end = std::min<std::size_t>(members.size(), begin + batch);
        std::vector<std::thread> workers;
        workers.reserve(end - begin);
        std::string spawn_error;
        for (std::size_t i = begin; i < end && spawn_error.empty(); ++i) {
            poll_when_due(control, next_poll);
            if (control.stopping()) break;
            {
                std::lock_guard<std::mutex> lock(level->mutex);
                ++level->running;
            }
            try {
                workers.emplace_back(run_worker, members[i], level);
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> lock(level->mutex);
                --level->running;
                spawn_error = std::string("failed to spawn thread: ") + e.what();
            }
        }
        if (!wait_for_batch(*level, next_poll)) {
            // Workers still running keep what they use alive themselves.
            for (std::thread& worker : workers) worker.detach();
            throw RunAbandoned{};
        }
        // Every started worker is joined before any failure is reported.
        for (std::thread& worker : workers) worker.join();
        if (!spawn_error.empty()) throw EngineFault(spawn_error);
        if (level->panicked) throw EngineFault("a scoped thread panicked");
    }
    if (control.abandoned()) throw RunAbandoned{};

    std::lock_guard<std::mutex> lock(level->mutex);
    for (SlotValues& outputs : level->outputs)
        for (auto& [slot, value] : outputs) context->assign(slot, std::move(value));
    return std::move(level->statuses);
}

ExecutionContext run_parallel(const Dag& dag, ExecutionContext start, const RunOptions& options) {
    auto context = std::make_shared<ExecutionContext>(std::move(start));
    RunControl& control = *options.control;
    CallBuffers buffers;
    std::optional<RunTracker> tracker;
    if (options.skip_dependents || options.scope) tracker.emplace(dag, options, *context);
    std::vector<std::size_t> members;
    for (std::span<const NodeId> level : dag.levels) {
        if (control.stopping()) break;
        // Every dependency of a level's node is in an earlier level, settled.
        members.clear();
        for (NodeId id : level) {
            const std::size_t at = dag.index.find(id);
            if (at != IdIndex::npos && (!tracker || tracker->starts(at, control))) members.push_back(at);
        }
        if (members.size() == 1) {
            const CallStatus status = run_in_place(dag, members.front(), *context, control, buffers);
            if (tracker) tracker->ran(members.front(), status);
            continue;
        }
        if (members.empty()) continue;
        const auto statuses = run_level(dag, members, options, context);
        if (tracker)
            for (const auto& [position, status] : statuses) tracker->ran(position, status);
    }
    if (control.abandoned()) throw RunAbandoned{};
    // Every worker has been joined, so nothing else holds the context.
    return std::move(*context);
}

}  // namespace

ExecutionContext execute(const Dag& dag, RunOptions options) {
    prepare_thread_for_throws();
    if (!options.control) options.control = std::make_shared<RunControl>();
    try {
        if (!options.plan) options.plan = std::make_shared<const SlotPlan>(dag.nodes);
        ExecutionContext context(options.plan);
        for (auto& [name, value] : options.initial) context.seed(std::move(name), std::move(value));
        if (!options.parallel) return run_sequential(dag, std::move(context), options);
        if (options.dataflow) return run_dataflow(dag, std::move(context), options);
        return run_parallel(dag, std::move(context), options);
    } catch (const EngineFault&) {
        throw;
    } catch (const RunAbandoned&) {
        throw;
    } catch (...) {
        // Any other failure escaping a node run (allocation, an internal error)
        // aborts the run with its own message.
        throw EngineFault(what_of(std::current_exception()));
    }
}

}  // namespace quillrun
