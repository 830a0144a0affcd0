// Running a Dag: one node against a context, sequentially or level by level.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

#include "dag/dag.hpp"
#include "dag/value.hpp"

namespace quillrun {

using ExecutionContext = ValueMap;

// A fault inside the engine that aborts a whole run (a worker that could not
// be started or ended abnormally, or an internal failure of a node run).
class EngineFault : public std::runtime_error {
public:
    explicit EngineFault(const std::string& message, std::source_location where = std::source_location::current())
        : std::runtime_error(message),
          where_(std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
                 std::to_string(where.column())) {}

    // "file:line:column" of the place that raised the fault.
    const std::string& where() const noexcept { return where_; }

private:
    std::string where_;
};

// Gathers the node's inputs from `context` through its input mapping, calls
// its function and returns the results renamed through its output mapping.
// Never modifies `context`.
ValueMap execute_node(const Node& node, const ExecutionContext& context);

// Runs every node of the execution order (sequential) or of each level in
// turn, a multi-node level on fresh threads in batches of `max_threads`
// against a snapshot (parallel). Returns the final context; throws
// EngineFault on a fault.
ExecutionContext execute(const Dag& dag, bool parallel, std::optional<std::uint64_t> max_threads);

}  // namespace quillrun
