// One step of a pipeline as the engine reads it: its dependencies, ports
// and function object, seen through the compact records of its node table.
#pragma once

#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dag/graph/names.hpp"
#include "dag/graph/value.hpp"

namespace quillrun {

class NodeTable;
class RunControl;
struct Node;

using NodeId = std::uint64_t;

using StringPairs = std::vector<std::pair<std::string, std::string>>;

// Pairs given in order, as a port map takes them: each key keeps its first
// place and its last value.
StringPairs make_port_map(StringPairs pairs);

// A port pair viewing texts its caller keeps alive.
using NamePair = std::pair<std::string_view, std::string_view>;

// make_port_map in place over views: pairs[0, returned count) are the map.
std::size_t compact_port_pairs(std::span<NamePair> pairs);

// One entry of a port map: key and value, as the name tables the node
// table keeps for them give their texts.
template <typename First, typename Second>
struct PortEntry {
    First first;
    Second second;
};

// Variable name to variable name, a view of a node's ports: entry i is
// (key_names[keys[i]], value_names[values[i]]). Each key occurs once. The
// maps are only ever walked, never searched; callers must not rely on their
// order.
template <typename KeyNames, typename ValueNames>
class BasicPortMap {
public:
    using Entry = PortEntry<typename KeyNames::Text, typename ValueNames::Text>;

    // Self-contained, so that it outlives the view it came from.
    class iterator {
    public:
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const KeyNames* key_names, const ValueNames* value_names, const Var* keys, const Var* values)
            : key_names_(key_names), value_names_(value_names), keys_(keys), values_(values) {}
        Entry operator*() const { return {(*key_names_)[*keys_], (*value_names_)[*values_]}; }
        iterator& operator++() {
            ++keys_;
            ++values_;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const iterator& other) const { return keys_ == other.keys_; }

    private:
        const KeyNames* key_names_ = nullptr;
        const ValueNames* value_names_ = nullptr;
        const Var* keys_ = nullptr;
        const Var* values_ = nullptr;
    };

    BasicPortMap() = default;
    BasicPortMap(const KeyNames* key_names, const ValueNames* value_names, const Var* keys, const Var* values,
                 std::size_t size)
        : key_names_(key_names), value_names_(value_names), keys_(keys), values_(values), size_(size) {}

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    Entry operator[](std::size_t i) const noexcept { return {(*key_names_)[keys_[i]], (*value_names_)[values_[i]]}; }
    iterator begin() const { return {key_names_, value_names_, keys_, values_}; }
    iterator end() const { return {key_names_, value_names_, keys_ + size_, values_ + size_}; }
    // The numbers of entry i's key and value among the names the table keeps
    // for them (context names, or parameter and result names).
    Var key(std::size_t i) const noexcept { return keys_[i]; }
    Var value(std::size_t i) const noexcept { return values_[i]; }

private:
    const KeyNames* key_names_ = nullptr;
    const ValueNames* value_names_ = nullptr;
    const Var* keys_ = nullptr;
    const Var* values_ = nullptr;
    std::size_t size_ = 0;
};

// A node's inputs: keyed by the context name (broadcast_var, a view), mapping
// to the function's parameter name (impl_var, a std::string).
using InputMap = BasicPortMap<PackedNames, Names>;
// A node's outputs: keyed by the function's result name (a std::string),
// mapping to the context name (a view).
using PortMap = BasicPortMap<Names, PackedNames>;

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
    // The node being called, for the function's own messages: its position
    // in the table the run reads (null: the call names no node). Read
    // through node_id() and node_label(), so that a call makes nothing of
    // its node that no message asks for.
    const NodeTable* nodes = nullptr;
    std::size_t position = 0;

    CallStatus status = CallStatus::ok;
    // The host's description of a failure or interrupt, when there is one.
    std::optional<ObjectRef> error;
    // When the call's work was done, if the function read the clock then
    // anyway (for Python: to know whether to keep the GIL); a timed call
    // ends there instead of reading the clock once more.
    std::chrono::steady_clock::time_point returned{};

    // The called node's id (0 when the call names no node) and label
    // (nullptr when it has none).
    NodeId node_id() const noexcept;
    const std::string* node_label() const noexcept;
};

// One input of a call: the function's parameter name, the value the context
// holds under the variable mapped to it, and the entry of the node's input
// mapping it comes from (so that a function can keep what it needs per entry,
// made once, and find it by number).
struct NodeInput {
    const std::string* parameter;
    const ContextValue* value;
    std::uint32_t entry;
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

// A node, as its table shows it: made on the fly from the table's compact
// records, and valid as long as the table is unchanged.
struct Node {
    NodeId id;
    const NodeFunctionPtr& function;
    InputMap input_mapping;
    PortMap output_mapping;
    std::span<const NodeId> dependencies;
    bool branch_entry;
    // How many of the first input-mapping entries the function cannot do
    // without (a function node lists its required parameters first); every
    // other read is optional: a variable the context lacks is left out.
    std::size_t required_inputs;
    const std::string* label;  // nullptr when the node has none
    // No operation fills a node's variant parameters, so every node refers to
    // one empty map that lives as long as the process, not a map of its own.
    const ValueMap* variant_params;
};

// A node described field by field, to be added to a table as it is (for
// node lists made outside the graph builder).
struct NodeSpec {
    NodeId id = 0;
    NodeFunctionPtr function;  // null: the no-op function
    StringPairs input_mapping;
    StringPairs output_mapping;
    std::vector<NodeId> dependencies;
    bool branch_entry = false;
    std::size_t required_inputs = 0;
    std::optional<std::string> label;
};

}  // namespace quillrun
