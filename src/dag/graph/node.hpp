// One step of a pipeline: its dependencies, ports and function object.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dag/graph/id_list.hpp"
#include "dag/graph/value.hpp"

namespace quillrun {

class RunControl;

using StringPairs = std::vector<std::pair<std::string, std::string>>;

// Variable name to variable name. `input_mapping` is keyed by the context name
// (broadcast_var) and maps to the function's parameter name (impl_var);
// `output_mapping` is keyed by the function's result name and maps to the
// context name. Each key occurs once. The maps are only ever walked, never
// searched, so they are kept as flat lists; callers must not rely on their order.
using PortMap = StringPairs;

// A port map from pairs given in order: a repeated key keeps its last value.
PortMap make_port_map(StringPairs pairs);

enum class CallStatus : std::uint8_t {
    ok,           // the function returned its results
    failed,       // the function failed; its node contributes nothing
    interrupted,  // the function was interrupted (for Python: KeyboardInterrupt, SystemExit): the run must end
    not_started,  // the run stopped while the function waited to start: it did nothing
};

// One call of a node function within a run: what the run tells the function,
// and what the function reports back besides its results.
struct NodeCall {
    // Keep failures as data (`error`) instead of reporting them where the
    // function reports them (for Python: sys.stderr).
    bool capture = false;
    // What the host gave the run for calls made on worker threads (for
    // Python: the contextvars context of the thread that started the run).
    const void* host_state = nullptr;
    // The control of the run the call belongs to. A function that waits
    // before it can start (for Python: for the GIL) asks it once more whether
    // the run is stopping, and does not start if so.
    const RunControl* run = nullptr;

    CallStatus status = CallStatus::ok;
    // The host's description of a failure or interrupt, when there is one.
    std::optional<ObjectRef> error;
    // When the call's work was done, if the function read the clock then
    // anyway (for Python: to know whether to keep the GIL); a timed call
    // ends there instead of reading the clock once more.
    std::chrono::steady_clock::time_point returned{};
};

// One input of a call: the function's parameter name and the value the
// context holds under the variable mapped to it.
struct NodeInput {
    const std::string* parameter;
    const ContextValue* value;
};

// What one call reads and where it leaves its results.
struct NodePorts {
    // In input-mapping order, leaving out variables the context does not
    // hold; a later input for the same parameter replaces an earlier one.
    std::span<const NodeInput> inputs;
    // Result name to context name.
    const PortMap& output_mapping;
    // results[i] receives the result named output_mapping[i].first, when the
    // function returns one. Empty on entry.
    std::span<std::optional<ContextValue>> results;
};

// The callable behind a node. Shared by every holder with an atomic count and
// called from any thread; a call says in `call` how it went, and leaves no
// results when it failed.
class NodeFunction {
public:
    virtual ~NodeFunction() = default;

    // Calls the function with `ports.inputs` and fills `ports.results`.
    virtual void call(const NodePorts& ports, const ValueMap& variant_params, NodeCall& call) const = 0;

    // The host object this function holds a reference to (for Python: the
    // callable), so that the host can account for it; nullptr if none.
    virtual void* held_object() const noexcept { return nullptr; }
};

// Stores the results in `all` that the output mapping names into
// `ports.results`, for functions that make all their results as one map.
void take_results(ValueMap&& all, const NodePorts& ports);

using NodeFunctionPtr = std::shared_ptr<const NodeFunction>;

// The function of a node added without a callable: returns an empty map.
// All such nodes share one instance.
NodeFunctionPtr noop_function();

// The empty map of variant parameters that every node refers to.
const ValueMap& empty_variant_params();

// Fields a run reads come first, so that they share the node's first cache lines.
struct Node {
    NodeId id = 0;
    NodeFunctionPtr function;
    PortMap input_mapping;
    PortMap output_mapping;
    IdList dependencies;
    bool branch_entry = false;
    // How many of the first input-mapping entries the function cannot do
    // without (a function node lists its required parameters first); every
    // other read is optional: a variable the context lacks is left out.
    std::size_t required_inputs = 0;
    std::optional<std::string> label;
    // No operation fills a node's variant parameters, so every node refers to
    // one empty map that lives as long as the process, not a map of its own.
    const ValueMap* variant_params = &empty_variant_params();
};

}  // namespace quillrun
