// Variables by number: every name a Dag's port maps use gets a dense slot, so
// that a run keeps its context in a vector indexed by slot instead of a map
// searched by name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dag/graph/node.hpp"

namespace quillrun {

using Slot = std::uint32_t;

// Made from a node list and valid as long as that list is unchanged: names
// view the nodes' own strings.
class SlotPlan {
public:
    explicit SlotPlan(const std::vector<Node>& nodes);

    std::size_t size() const noexcept { return names_.size(); }
    std::string_view name(Slot slot) const noexcept { return names_[slot]; }
    // The slot of a variable some port names, if any.
    std::optional<Slot> find(std::string_view name) const noexcept;

    // The slots of the node at `position`: one per input-mapping entry (its
    // context name), then one per output-mapping entry (its context name),
    // in the maps' order.
    std::span<const Slot> ports(std::size_t position) const noexcept {
        return {ports_.data() + first_[position], first_[position + 1] - first_[position]};
    }

private:
    // The bucket holding `name`, or the free one where it would go.
    std::size_t bucket_of(std::string_view name) const noexcept;
    Slot insert(std::string_view name);
    void grow_table();

    std::vector<std::string_view> names_;  // by slot
    std::vector<Slot> ports_;              // every node's slots, node after node
    std::vector<std::uint32_t> first_;     // per position, where its slots begin; one more entry marks the end
    std::vector<Slot> table_;              // open addressing by name hash: slot + 1, 0 when free
};

}  // namespace quillrun
