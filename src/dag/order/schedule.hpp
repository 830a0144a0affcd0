// Execution order and execution levels of a node list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dag/order/id_index.hpp"
#include "dag/graph/node.hpp"

namespace quillrun {

// Node ids grouped by level, stored flat: level k holds ids[starts[k]] up to
// ids[starts[k + 1]], in execution order. Read as a sequence of levels.
class Levels {
public:
    class iterator {
    public:
        iterator(const Levels* levels, std::size_t k) : levels_(levels), k_(k) {}
        std::span<const NodeId> operator*() const { return (*levels_)[k_]; }
        iterator& operator++() {
            ++k_;
            return *this;
        }
        bool operator==(const iterator& other) const { return k_ == other.k_; }

    private:
        const Levels* levels_;
        std::size_t k_;
    };

    Levels() = default;
    Levels(std::vector<NodeId> ids, std::vector<std::uint32_t> starts) : ids_(std::move(ids)), starts_(std::move(starts)) {}

    std::size_t size() const noexcept { return starts_.empty() ? 0 : starts_.size() - 1; }
    bool empty() const noexcept { return size() == 0; }
    std::span<const NodeId> operator[](std::size_t k) const {
        return {ids_.data() + starts_[k], starts_[k + 1] - starts_[k]};
    }
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size()}; }

private:
    std::vector<NodeId> ids_;
    std::vector<std::uint32_t> starts_;
};

struct Schedule {
    std::vector<NodeId> execution_order;
    Levels levels;
};

// Kahn's algorithm over the nodes' dependency lists, then levels by longest
// dependency chain. Nodes on a cycle or depending on an id that no node has
// (directly or not) are left out of both results. Roots come in node-list
// order. `index` finds `nodes` by id. O(nodes + dependency entries), reading
// the nodes themselves once.
Schedule compute_schedule(const NodeTable& nodes, const IdIndex& index);

}  // namespace quillrun
