// Variables by number: every name a Dag's port maps use gets a dense slot, so
// that a run keeps its context in a vector indexed by slot instead of a map
// searched by name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dag/graph/node_table.hpp"

namespace quillrun {

// A variable's slot is its number among the node table's context names.
using Slot = Var;

// The variables of a node list by number, so that a run keeps its context in
// a vector indexed by slot instead of a map searched by name. A view of the
// table, valid as long as the table is unchanged. Slots follow the order in
// which the nodes first name the variables when the table was made in node
// order (a built Dag's always is).
class SlotPlan {
public:
    explicit SlotPlan(const NodeTable& nodes) : nodes_(&nodes) {}

    std::size_t size() const noexcept { return nodes_->context_names().size(); }
    std::string_view name(Slot slot) const noexcept { return nodes_->context_names()[slot]; }
    // The slot of a variable some port names, if any.
    std::optional<Slot> find(std::string_view name) const noexcept { return nodes_->context_names().find(name); }

    // The slots of the node at `position`: one per input-mapping entry (its
    // context name), then one per output-mapping entry (its context name),
    // in the maps' order.
    std::span<const Slot> ports(std::size_t position) const noexcept { return nodes_->context_vars(position); }

private:
    const NodeTable* nodes_;
};

}  // namespace quillrun
