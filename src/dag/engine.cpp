// The sequential run, the parallel level run and the node-run rule.
#include "dag/engine.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "dag/id_index.hpp"

namespace quillrun {

void RunControl::finished(const Node&, NodeCall&, double) {}

namespace {

// Moves each result the output mapping names into `outputs` under its
// context name. Each result name occurs once in the mapping, so results are
// moved rather than copied: the result map is discarded anyway.
void route_outputs(const Node& node, ValueMap&& results, ValueMap& outputs) {
    for (const auto& [impl_var, broadcast_var] : node.output_mapping) {
        auto found = results.find(impl_var);
        if (found != results.end()) outputs.insert_or_assign(broadcast_var, std::move(found->second));
    }
}

using Clock = std::chrono::steady_clock;

// Calls the node's function against `context` and tells the control. The
// results are kept only when the call neither was interrupted nor belongs to
// an abandoned run.
ValueMap call_node(const Node& node, const ExecutionContext& context, RunControl& control) {
    NodeCall call;
    call.capture = control.capture;
    call.host_state = control.host_state;
    if (!control.timed) {
        ValueMap results = node.function->call(context, node.input_mapping, *node.variant_params, call);
        control.finished(node, call, 0.0);
        if (call.status == CallStatus::interrupted) results.clear();
        return results;
    }
    const Clock::time_point start = Clock::now();
    ValueMap results = node.function->call(context, node.input_mapping, *node.variant_params, call);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    control.finished(node, call, seconds);
    if (call.status == CallStatus::interrupted) results.clear();
    return results;
}

}  // namespace

ValueMap execute_node(const Node& node, const ExecutionContext& context, NodeCall& call) {
    ValueMap results = node.function->call(context, node.input_mapping, *node.variant_params, call);
    ValueMap outputs;
    outputs.reserve(node.output_mapping.size());
    route_outputs(node, std::move(results), outputs);
    return outputs;
}

namespace {

std::string what_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// Runs one node against the context itself and merges its outputs.
void run_in_place(const Node& node, ExecutionContext& context, RunControl& control) {
    ValueMap results = call_node(node, context, control);
    if (!control.abandoned()) route_outputs(node, std::move(results), context);
}

ExecutionContext run_sequential(const Dag& dag, RunOptions& options) {
    ExecutionContext context = std::move(options.initial);
    RunControl& control = *options.control;
    for (NodeId id : dag.execution_order) {
        if (control.stopping()) break;
        const std::size_t at = dag.index.find(id);
        if (at != IdIndex::npos) run_in_place(dag.nodes[at], context, control);
    }
    if (control.abandoned()) throw RunAbandoned{};
    return context;
}

// What a level's workers share with the driving thread. Workers hold it by
// count, so that workers left running by an abandoned run keep the context
// they read, the control and (through `keepalive`) the Dag alive.
struct LevelState {
    std::shared_ptr<const ExecutionContext> context;
    std::shared_ptr<RunControl> control;
    std::shared_ptr<const void> keepalive;
    std::mutex mutex;
    std::condition_variable done;
    std::vector<ValueMap> outputs;  // in the order the workers appended them
    std::size_t running = 0;        // workers of the current batch not yet done
    bool panicked = false;
};

// The body of one worker: runs its node against the context as the level
// began, unless the run is stopping, and appends the outputs.
void run_worker(const Node* node, std::shared_ptr<LevelState> level) noexcept {
    bool panicked = false;
    ValueMap outputs;
    bool ran = false;
    try {
        if (!level->control->stopping()) {
            ValueMap results = call_node(*node, *level->context, *level->control);
            outputs.reserve(node->output_mapping.size());
            route_outputs(*node, std::move(results), outputs);
            ran = true;
        }
    } catch (...) {
        panicked = true;
    }
    {
        std::lock_guard<std::mutex> lock(level->mutex);
        if (ran) {
            try {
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

// Waits until every worker of the batch is done, polling the control
// meanwhile. Returns false when the run was abandoned first.
bool wait_for_batch(LevelState& level) {
    std::unique_lock<std::mutex> lock(level.mutex);
    RunControl& control = *level.control;
    while (level.running > 0 && !control.abandoned()) {
        if (level.done.wait_for(lock, std::chrono::milliseconds(poll_interval_ms)) == std::cv_status::timeout) {
            lock.unlock();
            control.poll();
            lock.lock();
        }
    }
    return level.running == 0 || !control.abandoned();
}

// Runs a level of several nodes on fresh threads, `max_threads` at a time,
// then merges their outputs in the order they were appended. Every node reads
// the context as it stood when the level began: nothing writes to it until the
// last worker has ended, so it serves as the level's snapshot without a copy.
void run_level(const Dag& dag, std::span<const NodeId> level_ids, const RunOptions& options,
               const std::shared_ptr<ExecutionContext>& context) {
    auto level = std::make_shared<LevelState>();
    level->context = context;
    level->control = options.control;
    level->keepalive = options.keepalive;
    std::vector<const Node*> members;
    members.reserve(level_ids.size());
    for (NodeId id : level_ids) {
        const std::size_t at = dag.index.find(id);
        if (at != IdIndex::npos) members.push_back(&dag.nodes[at]);
    }
    level->outputs.reserve(members.size());
    const std::uint64_t batch =
        options.max_threads ? std::max<std::uint64_t>(*options.max_threads, 1) : members.size();
    RunControl& control = *options.control;

    for (std::size_t begin = 0; begin < members.size() && !control.stopping(); begin += batch) {
        const std::size_t end = std::min<std::size_t>(members.size(), begin + batch);
        std::vector<std::thread> workers;
        workers.reserve(end - begin);
        std::string spawn_error;
        for (std::size_t i = begin; i < end && spawn_error.empty(); ++i) {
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
        if (!wait_for_batch(*level)) {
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
    for (ValueMap& outputs : level->outputs) merge_into(*context, std::move(outputs));
}

ExecutionContext run_parallel(const Dag& dag, RunOptions& options) {
    auto context = std::make_shared<ExecutionContext>(std::move(options.initial));
    RunControl& control = *options.control;
    for (std::span<const NodeId> level : dag.levels) {
        if (control.stopping()) break;
        if (level.size() == 1) {
            const std::size_t at = dag.index.find(level.front());
            if (at != IdIndex::npos) run_in_place(dag.nodes[at], *context, control);
            continue;
        }
        run_level(dag, level, options, context);
    }
    if (control.abandoned()) throw RunAbandoned{};
    // Every worker has been joined, so nothing else holds the context.
    return std::move(*context);
}

}  // namespace

ExecutionContext execute(const Dag& dag, RunOptions options) {
    if (!options.control) options.control = std::make_shared<RunControl>();
    try {
        return options.parallel ? run_parallel(dag, options) : run_sequential(dag, options);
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
