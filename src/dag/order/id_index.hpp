// Finds the first node with a given id in a node list, in O(1).
#pragma once

#include <cstddef>
#include <limits>
#include <unordered_map>
#include <vector>

#include "dag/graph/node_table.hpp"

namespace quillrun {

// A built Dag has ids equal to positions, so a lookup is an index. Any other
// node list (duplicate or sparse ids) falls back to a map from id to the
// position of its first node.
class IdIndex {
public:
    static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

    IdIndex() = default;
    explicit IdIndex(const NodeTable& nodes) : size_(nodes.size()) {
        if (nodes.ids_are_positions()) return;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (nodes.id(i) != i) {
                dense_ = false;
                break;
            }
        }
        if (dense_) return;
        first_.reserve(nodes.size());
        for (std::size_t i = 0; i < nodes.size(); ++i) first_.try_emplace(nodes.id(i), i);
    }

    // Position of the first node with `id`, or npos.
    std::size_t find(NodeId id) const {
        if (dense_) return id < size_ ? static_cast<std::size_t>(id) : npos;
        auto it = first_.find(id);
        return it == first_.end() ? npos : it->second;
    }

    bool dense() const noexcept { return dense_; }

private:
    std::size_t size_ = 0;
    bool dense_ = true;
    std::unordered_map<NodeId, std::size_t> first_;
};

}  // namespace quillrun
