// execute(): the run's start, the schedule it asks for, and the faults that
// end it.
#include "dag/run/engine.hpp"

#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "dag/plan/dataflow.hpp"
#include "dag/run/flow_run.hpp"
#include "dag/run/level_run.hpp"
#include "dag/run/node_call.hpp"
#include "dag/run/sequential_run.hpp"
#include "dag/run/thread_setup.hpp"

namespace quillrun {

ExecutionContext execute(const Dag& dag, RunOptions options) {
    prepare_thread_for_throws();
    if (!options.control) options.control = std::make_shared<RunControl>();
    try {
        if (!options.plan) options.plan = std::make_shared<const SlotPlan>(dag.nodes);
        ExecutionContext context(options.plan);
        for (auto& [name, value] : options.initial) context.seed(std::move(name), std::move(value));
        switch (options.scheduler) {
            case Scheduler::sequential:
                return run_sequential(dag, std::move(context), options);
            case Scheduler::levels:
                if (options.scope || options.control->on_failure == OnFailure::skip_dependents)
                    throw EngineFault("the level run neither scopes nor skips");
                return run_parallel(dag, std::move(context), options);
            case Scheduler::dataflow:
                if (!options.dataflow)
                    options.dataflow = std::make_shared<const Dataflow>(compute_dataflow(dag, *options.plan));
                return run_dataflow(dag, std::move(context), options);
        }
        throw EngineFault("unknown scheduler");
    } catch (const EngineFault&) {
        throw;
    } catch (const RunAbandoned&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;  // memory ran out, the engine did not fail: the caller raises MemoryError
    } catch (...) {
        // Any other failure escaping a node run (an internal error) aborts the
        // run with its own message.
        throw EngineFault(what_of(std::current_exception()));
    }
}

}  // namespace quillrun
