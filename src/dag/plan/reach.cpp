// The reachability index: a tree cover numbered in pre-order, plus range lists.
#include "dag/plan/reach.hpp"

#include <algorithm>

namespace quillrun {

namespace {

// Compressed adjacency: the neighbours of p are items[first[p] .. first[p + 1]).
struct Adjacency {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> items;
};

}  // namespace

ReachIndex::ReachIndex(const Dag& dag) {
    const std::size_t n = dag.nodes.size();
    rank_.assign(n, unscheduled);
    std::vector<std::size_t>& order = order_;
    order.reserve(dag.execution_order.size());
    for (NodeId id : dag.execution_order) {
        const std::size_t at = dag.index.find(id);
        if (at == IdIndex::npos || rank_[at] != unscheduled) continue;
        rank_[at] = order.size();
        order.push_back(at);
    }

    // The forest: a node's first scheduled dependency is its parent. And
    // every node's successors, for the merge below.
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::vector<std::size_t> parent(n, none);
    Adjacency children{std::vector<std::uint32_t>(n + 1, 0), {}};
    Adjacency successors{std::vector<std::uint32_t>(n + 1, 0), {}};
    for (std::size_t p : order) {
        for_each_dependency(dag, p, [&](std::size_t d) {
            if (rank_[d] == unscheduled) return;
            if (parent[p] == none) {
                parent[p] = d;
                ++children.first[d + 1];
            }
            ++successors.first[d + 1];
        });
    }
    for (std::size_t p = 0; p < n; ++p) {
        children.first[p + 1] += children.first[p];
        successors.first[p + 1] += successors.first[p];
    }
    children.items.resize(children.first[n]);
    successors.items.resize(successors.first[n]);
    {
        std::vector<std::uint32_t> child_fill(children.first.begin(), children.first.end() - 1);
        std::vector<std::uint32_t> successor_fill(successors.first.begin(), successors.first.end() - 1);
        for (std::size_t p : order) {
            if (parent[p] != none) children.items[child_fill[parent[p]]++] = static_cast<std::uint32_t>(p);
            for_each_dependency(dag, p, [&](std::size_t d) {
                if (rank_[d] != unscheduled) successors.items[successor_fill[d]++] = static_cast<std::uint32_t>(p);
            });
        }
    }

    // Pre-order numbers and the last number of each subtree, without recursion.
    number_.assign(n, 0);
    std::vector<std::uint32_t> subtree_last(n, 0);
    std::uint32_t next = 0;
    std::vector<std::pair<std::size_t, std::uint32_t>> stack;  // node, next child slot
    for (std::size_t root : order) {
        if (parent[root] != none) continue;
        number_[root] = next++;
        stack.push_back({root, children.first[root]});
        while (!stack.empty()) {
            auto& [p, slot] = stack.back();
            if (slot == children.first[p + 1]) {
                subtree_last[p] = next - 1;
                stack.pop_back();
                continue;
            }
            const std::size_t child = children.items[slot++];
            number_[child] = next++;
            stack.push_back({child, children.first[child]});
        }
    }

    // Range lists in reverse execution order: a node's own subtree, merged
    // with the lists of its successors (made before it), appended to one array.
    begin_.assign(n, 0);
    end_.assign(n, 0);
    std::vector<Range> gathered;
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const std::size_t p = *it;
        gathered.clear();
        gathered.push_back({number_[p], subtree_last[p]});
        for (std::uint32_t k = successors.first[p]; k < successors.first[p + 1]; ++k) {
            const std::uint32_t s = successors.items[k];
            for (std::size_t r = begin_[s]; r < end_[s]; ++r) {
                const Range range = ranges_[r];
                if (range.first < number_[p] || range.last > subtree_last[p]) gathered.push_back(range);
            }
        }
        if (gathered.size() > 1)
            std::sort(gathered.begin(), gathered.end(), [](Range a, Range b) { return a.first < b.first; });
        begin_[p] = ranges_.size();
        for (const Range& range : gathered) {
            if (ranges_.size() > begin_[p] && range.first <= ranges_.back().last + 1) {
                ranges_.back().last = std::max(ranges_.back().last, range.last);
            } else {
                ranges_.push_back(range);
            }
        }
        end_[p] = ranges_.size();
    }
}

bool ReachIndex::reaches(std::size_t from, std::size_t to) const noexcept {
    if (from == to) return false;
    const std::uint32_t target = number_[to];
    const Range* first = ranges_.data() + begin_[from];
    const Range* last = ranges_.data() + end_[from];
    // The last range starting at or before the target.
    const Range* at = std::upper_bound(first, last, target, [](std::uint32_t t, Range r) { return t < r.first; });
    return at != first && target <= (at - 1)->last;
}

}  // namespace quillrun
