// Appending nodes to a table and viewing them.
#include "dag/graph/node_table.hpp"

#include <algorithm>
#include <stdexcept>

namespace quillrun {

namespace {

// Marks a number in a NameMap that has not yet been interned in this table.
constexpr std::uint32_t unmapped = std::numeric_limits<std::uint32_t>::max();
// Keeps the counts that a row's 32-bit fields hold representable.
constexpr std::size_t max_entries = std::numeric_limits<std::uint32_t>::max() - 1;
constexpr std::size_t max_required = (std::uint32_t{1} << 31) - 1;

// Room for `extra` more elements, growing geometrically. Throws
// std::length_error when the count would no longer fit a row's 32 bits.
template <typename T>
void grow(std::vector<T>& items, std::size_t extra) {
    // The limit is checked before reserving, so a throw leaves the vector unchanged.
    if (items.size() + extra > max_entries) throw std::length_error("too many nodes, ports or dependencies");
    if (items.size() + extra <= items.capacity()) return;
    items.reserve(std::max(items.capacity() * 2, items.size() + extra));
}

}  // namespace

// A fresh table holds only the end marker, whose positions are those of the empty port and
// dependency arrays. functions_[0] is the shared no-op function, which rows refer to by number 0.
NodeTable::NodeTable() : rows_{Row{0, 0, 0, 0, 0, 0, no_label}}, functions_{noop_function()} {}

void NodeTable::make_room(std::size_t ports, std::size_t dependencies, bool function) {
    // A moved-from table has lost its end marker. Restoring it lets the appends below work.
    if (rows_.empty()) *this = NodeTable();  // moved from: start afresh
    // Every array is reserved before anything is written. After this, only interning names can
    // throw, so only names need undoing.
    grow(rows_, 1);
    grow(context_, ports);
    grow(parameters_, ports);
    grow(deps_, dependencies);
    if (function) grow(functions_, 1);
    // ids_ stays empty while every id equals its position, and it then needs no room.
    if (!ids_.empty()) grow(ids_, 1);
}

void NodeTable::close_row(std::uint32_t inputs, std::size_t required, std::uint32_t function, std::uint32_t label,
                          bool branch_entry) noexcept {
    Row& row = rows_.back();  // the end marker becomes the node's row
    row.inputs = inputs;
    // The required count is clamped to the inputs and to max_required: required 5 with 3 inputs
    // stores 3.
    row.required = static_cast<std::uint32_t>(std::min<std::size_t>({required, inputs, max_required}));
    row.branch_entry = branch_entry ? 1 : 0;
    row.function = function;
    row.label = label;
    // A new end marker records where the next node's ports and dependencies begin.
    rows_.push_back(Row{static_cast<std::uint32_t>(context_.size()), static_cast<std::uint32_t>(deps_.size()), 0, 0,
                        0, 0, no_label});
}

template <typename Pair>
void NodeTable::append_ports(NodeId id, std::span<const Pair> inputs, std::span<const Pair> outputs,
                             std::size_t required, NodeFunctionPtr function, std::optional<std::string_view> label,
                             std::span<const NodeId> dependencies, bool branch_entry) {
    // The first id that is not its position: from then on ids are kept.
    std::vector<NodeId> ids;
    // Example: nodes 0, 1 and 2 are in the table and id 7 arrives. ids is filled with 0, 1, 2, and
    // 7 is added after it. ids_ takes it over only once nothing more can throw.
    const bool first_other_id = id != size() && ids_.empty();
    if (first_other_id) {
        ids.reserve(size() + 1);
        for (std::size_t p = 0; p < size(); ++p) ids.push_back(p);
    }
    make_room(inputs.size() + outputs.size(), dependencies.size(), function != nullptr);
    // A failure takes back the names interned for the node, so that the
    // context names stay numbered as the nodes first name them.
    const std::size_t first_port = context_.size();
    const std::size_t context_count = context_names_.size();
    const std::size_t parameter_count = parameter_names_.size();
    const std::size_t label_count = labels_.size();
    std::uint32_t label_number = no_label;
    // The node before, whose ports a pipeline's next node often repeats, and
    // whose outputs it often reads in their order: a name the node before
    // has at the same place (or as the output read at the same place) is
    // known by comparing texts, without hashing it.
    const std::size_t before_first = size() == 0 ? 0 : rows_[size() - 1].first_port;
    const std::size_t before_ports = first_port - before_first;
    // The node before keeps its outputs after its inputs, so they are the last before_outputs
    // entries before first_port.
    const std::size_t before_outputs = size() == 0 ? 0 : before_ports - rows_[size() - 1].inputs;
    // Entry j of the node before is tried first, and intern runs only when the texts differ.
    auto number = [&](auto& names, const std::vector<Var>& numbers, std::size_t j, std::string_view text) {
        if (j < before_ports) {
            const Var before = numbers[before_first + j];
            if (names[before] == text) return before;
        }
        return names.intern(text);
    };
    // Input i is compared with the node before's output i, then with its port i. For example, a
    // node writes "x" and "y", and the next node reads "x" and "y".
    auto read_number = [&](std::size_t i, std::string_view text) {
        if (i < before_outputs) {
            const Var written = context_[first_port - before_outputs + i];
            if (context_names_[written] == text) return written;
        }
        return number(context_names_, context_, i, text);
    };
    try {
        if (label) label_number = labels_.intern(*label);
        std::size_t j = 0;
        for (const auto& [context_name, parameter] : inputs) {
            context_.push_back(read_number(j, context_name));
            parameters_.push_back(number(parameter_names_, parameters_, j, parameter));
            ++j;
        }
        for (const auto& [result, context_name] : outputs) {
            context_.push_back(number(context_names_, context_, j, context_name));
            parameters_.push_back(number(parameter_names_, parameters_, j, result));
            ++j;
        }
    } catch (...) {
        context_.resize(first_port);
        parameters_.resize(first_port);
        context_names_.truncate(context_count);
        parameter_names_.truncate(parameter_count);
        labels_.truncate(label_count);
        throw;
    }
    deps_.insert(deps_.end(), dependencies.begin(), dependencies.end());
    std::uint32_t function_number = 0;
    // A function equal to the stored no-op pointer is recorded as number 0, like a null one. Any
    // other function gets a slot of its own, even if it is repeated.
    if (function && function != functions_.front()) {
        functions_.push_back(std::move(function));
        function_number = static_cast<std::uint32_t>(functions_.size() - 1);
    }
    if (first_other_id) ids_ = std::move(ids);
    if (first_other_id || !ids_.empty()) ids_.push_back(id);
    close_row(static_cast<std::uint32_t>(inputs.size()), required, function_number, label_number, branch_entry);
}

void NodeTable::append(NodeId id, const StringPairs& inputs, const StringPairs& outputs, std::size_t required,
                       NodeFunctionPtr function, const std::optional<std::string>& label,
                       std::span<const NodeId> dependencies, bool branch_entry) {
    // The element type is given explicitly because StringPairs converts to a span only once Pair
    // is known.
    append_ports<StringPairs::value_type>(id, inputs, outputs, required, std::move(function),
                                          label ? std::optional<std::string_view>(*label) : std::nullopt,
                                          dependencies, branch_entry);
}

void NodeTable::append(NodeId id, std::span<const NamePair> inputs, std::span<const NamePair> outputs,
                       std::size_t required, NodeFunctionPtr function, std::optional<std::string_view> label,
                       std::span<const NodeId> dependencies, bool branch_entry) {
    append_ports(id, inputs, outputs, required, std::move(function), label, dependencies, branch_entry);
}

void NodeTable::append(NodeSpec spec) {
    // make_port_map removes repeated keys, so each key occurs once in the row.
    const StringPairs inputs = make_port_map(std::move(spec.input_mapping));
    const StringPairs outputs = make_port_map(std::move(spec.output_mapping));
    append(spec.id, inputs, outputs, spec.required_inputs, std::move(spec.function), spec.label, spec.dependencies,
           spec.branch_entry);
}

// Every name of `from` starts unmapped, so each is interned at most once across all the nodes
// copied with this map.
NodeTable::NameMap::NameMap(const NodeTable& from)
    : context(from.context_names_.size(), unmapped),
      parameters(from.parameter_names_.size(), unmapped),
      labels(from.labels_.size(), unmapped) {}

// The node's function is moved out of `from`, so `from` must not be called with that row
// afterwards.
void NodeTable::append_from(NodeTable& from, std::size_t p, std::span<const NodeId> dependencies, NameMap& map) {
    const Row& row = from.rows_[p];
    const std::size_t ports = from.port_count(p);
    make_room(ports, dependencies.size(), row.function != 0);
    // mapped interns a source name once and remembers its number in `numbers` for later ports.
    auto mapped = [](std::vector<Var>& numbers, Var v, const auto& from_names, auto& to_names) {
        if (numbers[v] == unmapped) numbers[v] = to_names.intern(from_names[v]);
        return numbers[v];
    };
    const std::uint32_t label =
        row.label == no_label ? no_label : mapped(map.labels, row.label, from.labels_, labels_);
    // A failure leaves names no port uses: the build it is part of fails
    // with it.
    const std::size_t first_port = context_.size();
    // A failure only cuts the port arrays back; names already interned stay.
    try {
        for (std::size_t j = row.first_port; j < row.first_port + ports; ++j) {
            context_.push_back(mapped(map.context, from.context_[j], from.context_names_, context_names_));
            parameters_.push_back(mapped(map.parameters, from.parameters_[j], from.parameter_names_, parameter_names_));
        }
    } catch (...) {
        context_.resize(first_port);
        parameters_.resize(first_port);
        throw;
    }
    deps_.insert(deps_.end(), dependencies.begin(), dependencies.end());
    std::uint32_t function = 0;
    if (row.function != 0) {
        // Number 0 means the no-op function, so only other functions need a slot here.
        functions_.push_back(std::move(from.functions_[row.function]));
        function = static_cast<std::uint32_t>(functions_.size() - 1);
    }
    // Once ids_ is kept, the copied node is numbered by its position here, not by its id in
    // `from`.
    if (!ids_.empty()) ids_.push_back(size());
    close_row(row.inputs, row.required, function, label, row.branch_entry != 0);
}

void NodeTable::set_dependencies(std::vector<NodeId> entries, std::span<const std::uint32_t> first) noexcept {
    // `first` needs one entry per row, end marker included, and positions into `entries`.
    for (std::size_t p = 0; p < rows_.size(); ++p) rows_[p].first_dep = first[p];
    deps_ = std::move(entries);
}

// Reserving skips grow's limit check, and append still checks the limits.
void NodeTable::reserve(std::size_t nodes, std::size_t ports, std::size_t dependencies) {
    rows_.reserve(rows_.size() + nodes);
    context_.reserve(context_.size() + ports);
    parameters_.reserve(parameters_.size() + ports);
    deps_.reserve(deps_.size() + dependencies);
}

// Each array and name table gives back its unused room, and the name tables may also rehash to
// fewer buckets.
void NodeTable::shrink_to_fit() {
    rows_.shrink_to_fit();
    context_.shrink_to_fit();
    parameters_.shrink_to_fit();
    deps_.shrink_to_fit();
    ids_.shrink_to_fit();
    functions_.shrink_to_fit();
    context_names_.shrink_to_fit();
    parameter_names_.shrink_to_fit();
    labels_.shrink_to_fit();
}

}  // namespace quillrun
