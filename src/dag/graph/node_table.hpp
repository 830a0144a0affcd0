// A list of nodes kept as compact records: one fixed-size row per node, and
// the ports, dependencies, functions and labels of all nodes in arrays the
// rows index, with every name interned once per table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dag/graph/names.hpp"
#include "dag/graph/node.hpp"

namespace quillrun {

class NodeTable {
public:
    class iterator {
    public:
        using value_type = Node;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const NodeTable* table, std::size_t p) : table_(table), p_(p) {}
        Node operator*() const { return (*table_)[p_]; }
        iterator& operator++() {
            ++p_;
            return *this;
        }
        bool operator==(const iterator& other) const { return p_ == other.p_; }

    private:
        const NodeTable* table_ = nullptr;
        std::size_t p_ = 0;
    };

    NodeTable();

    // A table moved from holds no row at all: it counts as empty.
    std::size_t size() const noexcept { return rows_.empty() ? 0 : rows_.size() - 1; }
    bool empty() const noexcept { return size() == 0; }
    // The node at position `p`, viewed. Inline, so that a caller reading a
    // few fields makes only those.
    Node operator[](std::size_t p) const noexcept;
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size()}; }

    // Read without making a whole view.
    NodeId id(std::size_t p) const noexcept { return ids_.empty() ? p : ids_[p]; }
    const NodeFunction& function(std::size_t p) const noexcept { return *functions_[rows_[p].function]; }
    InputMap input_mapping(std::size_t p) const noexcept {
        const std::size_t first = rows_[p].first_port;
        return {&context_names_, &parameter_names_, context_.data() + first, parameters_.data() + first,
                rows_[p].inputs};
    }
    PortMap output_mapping(std::size_t p) const noexcept {
        const std::size_t first = rows_[p].first_port + rows_[p].inputs;
        return {&parameter_names_, &context_names_, parameters_.data() + first, context_.data() + first,
                rows_[p + 1].first_port - first};
    }
    const ValueMap& variant_params() const noexcept { return *empty_params_; }
    // Whether every node's id is its position.
    bool ids_are_positions() const noexcept { return ids_.empty(); }
    // The number of node `p`'s label among the table's labels (equal labels
    // are kept once), if it has one.
    std::optional<Var> label_number(std::size_t p) const noexcept {
        if (rows_[p].label == no_label) return std::nullopt;
        return rows_[p].label;
    }
    std::size_t label_count() const noexcept { return labels_.size(); }
    const std::string& label_text(Var number) const noexcept { return labels_[number]; }
    std::span<const NodeId> dependencies(std::size_t p) const noexcept {
        return {deps_.data() + rows_[p].first_dep, rows_[p + 1].first_dep - rows_[p].first_dep};
    }
    std::size_t input_count(std::size_t p) const noexcept { return rows_[p].inputs; }
    std::size_t output_count(std::size_t p) const noexcept { return port_count(p) - rows_[p].inputs; }
    std::size_t port_count(std::size_t p) const noexcept { return rows_[p + 1].first_port - rows_[p].first_port; }
    // The context variables node `p` names: its inputs', then its outputs',
    // in the maps' order, as numbers of context_names().
    std::span<const Var> context_vars(std::size_t p) const noexcept {
        return {context_.data() + rows_[p].first_port, port_count(p)};
    }
    // The context variable names, numbered in the order the nodes first
    // name them (a node's inputs, then its outputs) when the table was made
    // in node order from others (see append_from) or from specs.
    const PackedNames& context_names() const noexcept { return context_names_; }
    // The functions the nodes hold besides the no-op function, each once.
    std::span<const NodeFunctionPtr> held_functions() const noexcept {
        if (functions_.empty()) return {};
        return {functions_.data() + 1, functions_.size() - 1};
    }

    // Appends a node. `inputs` and `outputs` are port maps (make_port_map);
    // `function` null means the no-op function; the first `required` inputs
    // are required. A failure (allocation, too many ports or names) leaves
    // the nodes as they were.
    void append(NodeId id, const StringPairs& inputs, const StringPairs& outputs, std::size_t required,
                NodeFunctionPtr function, const std::optional<std::string>& label,
                std::span<const NodeId> dependencies, bool branch_entry);
    // The same with the ports and label as views.
    void append(NodeId id, std::span<const NamePair> inputs, std::span<const NamePair> outputs, std::size_t required,
                NodeFunctionPtr function, std::optional<std::string_view> label, std::span<const NodeId> dependencies,
                bool branch_entry);
    void append(NodeSpec spec);
    void set_branch_entry(std::size_t p) noexcept { rows_[p].branch_entry = 1; }
    // Gives node `p` `function` in place of its own (in a copy of a table
    // made for one run: a cached run's loading and storing functions).
    void replace_function(std::size_t p, NodeFunctionPtr function) {
        functions_.push_back(std::move(function));
        rows_[p].function = static_cast<std::uint32_t>(functions_.size() - 1);
    }

    // Where the names of another table stand in this one, found as they are
    // first needed.
    struct NameMap {
        explicit NameMap(const NodeTable& from);
        std::vector<Var> context;
        std::vector<Var> parameters;
        std::vector<Var> labels;
    };
    // Appends node `p` of `from` with `dependencies` in place of its own,
    // taking its function (`from` is being consumed) and its id from this
    // table's size. `map` belongs to `from`.
    void append_from(NodeTable& from, std::size_t p, std::span<const NodeId> dependencies, NameMap& map);
    // Gives a table holding no dependency entries yet the dependencies of
    // all its nodes: node p's are entries[first[p]] up to entries[first[p +
    // 1]]; `first` has one entry per node and one more.
    void set_dependencies(std::vector<NodeId> entries, std::span<const std::uint32_t> first) noexcept;
    // Room for this many more nodes, ports and dependency entries.
    void reserve(std::size_t nodes, std::size_t ports, std::size_t dependencies);
    // Gives back the room no node uses.
    void shrink_to_fit();

private:
    static constexpr std::uint32_t no_label = std::numeric_limits<std::uint32_t>::max();

    struct Row {
        std::uint32_t first_port;  // its ports: [first_port, next row's first_port)
        std::uint32_t first_dep;   // its dependencies: [first_dep, next row's first_dep)
        std::uint32_t inputs;      // how many of its ports are inputs (they come first)
        std::uint32_t required : 31;
        std::uint32_t branch_entry : 1;
        std::uint32_t function;  // position in functions_ (0: the no-op function)
        std::uint32_t label;     // number in labels_, or no_label
    };

    // Makes room for one more node with these many ports and dependencies,
    // so that appending it cannot fail.
    void make_room(std::size_t ports, std::size_t dependencies, bool function);
    template <typename Pair>
    void append_ports(NodeId id, std::span<const Pair> inputs, std::span<const Pair> outputs, std::size_t required,
                      NodeFunctionPtr function, std::optional<std::string_view> label,
                      std::span<const NodeId> dependencies, bool branch_entry);
    // Appends the row of a node whose ports and dependencies are in place.
    void close_row(std::uint32_t inputs, std::size_t required, std::uint32_t function, std::uint32_t label,
                   bool branch_entry) noexcept;

    std::vector<Row> rows_;                   // one per node, then one whose firsts mark the ends
    std::vector<Var> context_;                // per port: its context variable
    std::vector<Var> parameters_;             // per port: its parameter or result name
    std::vector<NodeId> deps_;                // every node's dependencies, node after node
    std::vector<NodeId> ids_;                 // by position; empty while every id is its position
    std::vector<NodeFunctionPtr> functions_;  // the no-op function first
    PackedNames context_names_;
    Names parameter_names_;
    Names labels_;
    const ValueMap* empty_params_ = &empty_variant_params();
};

inline Node NodeTable::operator[](std::size_t p) const noexcept {
    const Row& row = rows_[p];
    const Row& next = rows_[p + 1];
    const Var* context = context_.data() + row.first_port;
    const Var* parameters = parameters_.data() + row.first_port;
    const std::size_t outputs = next.first_port - row.first_port - row.inputs;
    return Node{
        .id = id(p),
        .function = functions_[row.function],
        .input_mapping = InputMap(&context_names_, &parameter_names_, context, parameters, row.inputs),
        .output_mapping =
            PortMap(&parameter_names_, &context_names_, parameters + row.inputs, context + row.inputs, outputs),
        .dependencies = {deps_.data() + row.first_dep, next.first_dep - row.first_dep},
        .branch_entry = row.branch_entry != 0,
        .required_inputs = row.required,
        .label = row.label == no_label ? nullptr : &labels_[row.label],
        .variant_params = empty_params_,
    };
}

}  // namespace quillrun
