// Execution order and execution levels of a node list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include "dag/order/id_index.hpp"
#include "dag/graph/node.hpp"

namespace quillrun {

// Node ids in a row, read like a const vector of them and held by every
// copy at once: the execution order and the levels laid out flat are the
// same ids whenever the order takes the levels one after the other (as it
// does but where ids repeat), and are then kept once.
class SharedIds {
public:
    using const_iterator = const NodeId*;
    using const_reverse_iterator = std::reverse_iterator<const NodeId*>;

    SharedIds() = default;
    explicit SharedIds(std::vector<NodeId> ids) {
        if (ids.empty()) return;
        auto owner = std::make_shared<const std::vector<NodeId>>(std::move(ids));
        data_ = owner->data();
        size_ = owner->size();
        owner_ = std::move(owner);
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const NodeId* data() const noexcept { return data_; }
    const NodeId* begin() const noexcept { return data_; }
    const NodeId* end() const noexcept { return data_ + size_; }
    const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
    NodeId front() const noexcept { return data_[0]; }
    NodeId operator[](std::size_t i) const noexcept { return data_[i]; }
    operator std::span<const NodeId>() const noexcept { return {data_, size_}; }
    // Whether both hold the very same ids (not merely equal ones).
    bool shares(const SharedIds& other) const noexcept { return owner_ == other.owner_; }

private:
    const NodeId* data_ = nullptr;
    std::size_t size_ = 0;
    std::shared_ptr<const std::vector<NodeId>> owner_;
};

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
    Levels(SharedIds ids, std::vector<std::uint32_t> starts) : ids_(std::move(ids)), starts_(std::move(starts)) {}

    std::size_t size() const noexcept { return starts_.empty() ? 0 : starts_.size() - 1; }
    bool empty() const noexcept { return size() == 0; }
    std::span<const NodeId> operator[](std::size_t k) const {
        return {ids_.data() + starts_[k], starts_[k + 1] - starts_[k]};
    }
    // All levels' ids, level after level.
    const SharedIds& ids() const noexcept { return ids_; }
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size()}; }

private:
    SharedIds ids_;
    std::vector<std::uint32_t> starts_;
};

struct Schedule {
    SharedIds execution_order;
    Levels levels;
};

// Kahn's algorithm over the nodes' dependency lists, then levels by longest
// dependency chain. Nodes on a cycle or depending on an id that no node has
// (directly or not) are left out of both results. Roots come in node-list
// order; the levels share the order's ids when they lie in the same order.
// `index` finds `nodes` by id. O(nodes + dependency entries), reading
// the nodes themselves once.
Schedule compute_schedule(const NodeTable& nodes, const IdIndex& index);

}  // namespace quillrun
