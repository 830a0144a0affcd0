// A list of node ids that keeps one id inline, the common case for a node's
// dependencies (added nodes and branch entries have at most one), so that
// reading them needs no second allocation.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quillrun {

using NodeId = std::uint64_t;

class IdList {
public:
    IdList() noexcept = default;
    IdList(const std::vector<NodeId>& ids) {  // converting, like the vector it stands for
        for (NodeId id : ids) push_back(id);
    }
    IdList(const IdList& other) {
        for (NodeId id : other) push_back(id);
    }
    IdList(IdList&& other) noexcept
        : heap_(std::exchange(other.heap_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 1)),
          single_(other.single_) {}
    IdList& operator=(IdList other) noexcept {
        std::swap(heap_, other.heap_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        std::swap(single_, other.single_);
        return *this;
    }
    ~IdList() { delete[] heap_; }

    void push_back(NodeId id) {
        if (size_ == capacity_) grow();
        data()[size_++] = id;
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    NodeId* begin() noexcept { return data(); }
    NodeId* end() noexcept { return data() + size_; }
    const NodeId* begin() const noexcept { return data(); }
    const NodeId* end() const noexcept { return data() + size_; }
    NodeId operator[](std::size_t k) const noexcept { return data()[k]; }

private:
    NodeId* data() noexcept { return heap_ ? heap_ : &single_; }
    const NodeId* data() const noexcept { return heap_ ? heap_ : &single_; }

    void grow() {
        const std::uint32_t capacity = capacity_ * 2;
        NodeId* bigger = new NodeId[capacity];
        std::copy(begin(), end(), bigger);
        delete[] heap_;
        heap_ = bigger;
        capacity_ = capacity;
    }

    NodeId* heap_ = nullptr;  // set once the list outgrows the inline id
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 1;
    NodeId single_ = 0;
};

}  // namespace quillrun
