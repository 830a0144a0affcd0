// The sequential run, the parallel level run and the node-run rule.
#include "dag/engine.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "dag/id_index.hpp"

namespace quillrun {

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

}  // namespace

ValueMap execute_node(const Node& node, const ExecutionContext& context) {
    ValueMap results = node.function->call_in(context, node.input_mapping, *node.variant_params);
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

// Runs one node against the context itself and merges its outputs: the
// same as merging execute_node's result, without building the outputs map.
void run_in_place(const Node& node, ExecutionContext& context) {
    ValueMap results = node.function->call_in(context, node.input_mapping, *node.variant_params);
    route_outputs(node, std::move(results), context);
}

ExecutionContext run_sequential(const Dag& dag, const IdIndex& index) {
    ExecutionContext context;
    for (NodeId id : dag.execution_order) {
        const std::size_t at = index.find(id);
        if (at != IdIndex::npos) run_in_place(dag.nodes[at], context);
    }
    return context;
}

struct ResultList {
    std::mutex mutex;
    std::vector<ValueMap> outputs;
};

// The body of one worker: runs its node against the level's snapshot and
// appends the outputs. Reports an abnormal end through `failed`.
void run_worker(const Node* node, const ExecutionContext* snapshot, ResultList* results,
                std::atomic<bool>* failed) noexcept {
    try {
        ValueMap outputs = execute_node(*node, *snapshot);
        std::lock_guard<std::mutex> lock(results->mutex);
        results->outputs.push_back(std::move(outputs));
    } catch (...) {
        failed->store(true);
    }
}

// Runs a level of several nodes on fresh threads, `max_threads` at a time,
// then merges their outputs in the order they were appended. Every node reads
// the context as it stood when the level began: nothing writes to it until the
// last worker has ended, so it serves as the level's snapshot without a copy.
void run_level(const Dag& dag, const IdIndex& index, std::span<const NodeId> level,
               std::optional<std::uint64_t> max_threads, ExecutionContext& context) {
    const ExecutionContext* snapshot = &context;
    std::vector<const Node*> members;
    members.reserve(level.size());
    for (NodeId id : level) {
        const std::size_t at = index.find(id);
        if (at != IdIndex::npos) members.push_back(&dag.nodes[at]);
    }
    ResultList results;
    results.outputs.reserve(members.size());
    const std::uint64_t batch = max_threads ? std::max<std::uint64_t>(*max_threads, 1) : members.size();
    std::atomic<bool> failed{false};

    for (std::size_t begin = 0; begin < members.size(); begin += batch) {
        const std::size_t end = std::min<std::size_t>(members.size(), begin + batch);
        std::vector<std::thread> workers;
        workers.reserve(end - begin);
        std::string spawn_error;
        for (std::size_t i = begin; i < end && spawn_error.empty(); ++i) {
            try {
                workers.emplace_back(run_worker, members[i], snapshot, &results, &failed);
            } catch (const std::exception& e) {
                spawn_error = std::string("failed to spawn thread: ") + e.what();
            }
        }
        // Every started worker is joined before any failure is reported.
        for (std::thread& worker : workers) worker.join();
        if (!spawn_error.empty()) throw EngineFault(spawn_error);
        if (failed.load()) throw EngineFault("a scoped thread panicked");
    }

    std::lock_guard<std::mutex> lock(results.mutex);
    for (ValueMap& outputs : results.outputs) merge_into(context, std::move(outputs));
}

ExecutionContext run_parallel(const Dag& dag, const IdIndex& index, std::optional<std::uint64_t> max_threads) {
    ExecutionContext context;
    for (std::span<const NodeId> level : dag.levels) {
        if (level.size() == 1) {
            const std::size_t at = index.find(level.front());
            if (at != IdIndex::npos) run_in_place(dag.nodes[at], context);
            continue;
        }
        run_level(dag, index, level, max_threads, context);
    }
    return context;
}

}  // namespace

ExecutionContext execute(const Dag& dag, bool parallel, std::optional<std::uint64_t> max_threads) {
    try {
        const IdIndex& index = dag.index;
        return parallel ? run_parallel(dag, index, max_threads) : run_sequential(dag, index);
    } catch (const EngineFault&) {
        throw;
    } catch (...) {
        // Any other failure escaping a node run (allocation, an internal error)
        // aborts the run with its own message.
        throw EngineFault(what_of(std::current_exception()));
    }
}

}  // namespace quillrun
