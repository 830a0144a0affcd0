// The parallel run level by level: a level's nodes on fresh threads, their
// outputs merged once the last of them has ended.
#include "dag/run/level_run.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dag/order/id_index.hpp"
#include "dag/run/node_call.hpp"
#include "dag/run/thread_setup.hpp"

namespace quillrun {

namespace {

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
    try {
        if (!level->control->stopping()) {
            CallBuffers buffers;
            CallStart since{};
            const CallStatus status =
                call_node(*level->dag, position, *level->context, *level->control, buffers, since);
            outputs.reserve(buffers.outputs);
            route_results(buffers, [&](Slot slot, std::optional<ContextValue>& result) {
                outputs.emplace_back(slot, std::move(*result));
            });
            ran = status != CallStatus::not_started;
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
// at a time, then merges their outputs in the order they were appended. Every
// node reads
// the context as it stood when the level began: nothing writes to it until the
// last worker has ended, so it serves as the level's snapshot without a copy.
void run_level(const Dag& dag, const std::vector<std::size_t>& members, const RunOptions& options,
               const std::shared_ptr<ExecutionContext>& context) {
    auto level = std::make_shared<LevelState>();
    level->dag = &dag;
    level->context = context;
    level->control = options.control;
    level->keepalive = options.keepalive;
    level->outputs.reserve(members.size());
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
}

}  // namespace

ExecutionContext run_parallel(const Dag& dag, ExecutionContext start, const RunOptions& options) {
    auto context = std::make_shared<ExecutionContext>(std::move(start));
    RunControl& control = *options.control;
    CallBuffers buffers;
    std::vector<std::size_t> members;
    for (std::span<const NodeId> level : dag.levels) {
        if (control.stopping()) break;
        // Every dependency of a level's node is in an earlier level, settled.
        members.clear();
        for (NodeId id : level) {
            const std::size_t at = dag.index.find(id);
            if (at != IdIndex::npos) members.push_back(at);
        }
        CallStart since{};  // a level of several nodes comes between two of one
        if (members.size() == 1) run_in_place(dag, members.front(), *context, control, buffers, since);
        else if (!members.empty()) run_level(dag, members, options, context);
    }
    if (control.abandoned()) throw RunAbandoned{};
    // Every worker has been joined, so nothing else holds the context.
    return std::move(*context);
}

}  // namespace quillrun
