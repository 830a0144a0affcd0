// Port maps, the routing of a node's results, the no-op function.
#include "dag/graph/node.hpp"

#include <memory>
#include <string_view>
#include <unordered_map>

namespace quillrun {

namespace {

struct NoopFunction final : NodeFunction {
    void call(const NodePorts&, const ValueMap&, NodeCall&) const override {}
};

// Up to this many pairs, repeated keys are found by a linear search.
constexpr std::size_t linear_limit = 16;

// Compacts pairs[0, size) in place: each key keeps its first place and last
// value. Returns how many pairs are kept.
template <typename Pairs>
std::size_t compact(Pairs& pairs) {
    std::size_t kept = 0;
    auto keep = [&](std::size_t from, std::size_t same) {
        if (same < kept) {
            pairs[same].second = std::move(pairs[from].second);
        } else {
            if (kept != from) pairs[kept] = std::move(pairs[from]);
            ++kept;
        }
    };
    if (pairs.size() <= linear_limit) {
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            std::size_t same = 0;
            while (same < kept && pairs[same].first != pairs[i].first) ++same;
            keep(i, same);
        }
    } else {
        // Views of kept keys stay valid: a kept pair is never moved again.
        std::unordered_map<std::string_view, std::size_t> position;
        position.reserve(pairs.size());
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            auto found = position.find(pairs[i].first);
            const std::size_t same = found == position.end() ? kept : found->second;
            keep(i, same);
            if (found == position.end()) position.emplace(pairs[kept - 1].first, kept - 1);
        }
    }
    return kept;
}

}  // namespace

StringPairs make_port_map(StringPairs pairs) {
    pairs.resize(compact(pairs));
    return pairs;
}

std::size_t compact_port_pairs(std::span<NamePair> pairs) { return compact(pairs); }

void take_results(ValueMap&& all, const NodePorts& ports) {
    for (std::size_t i = 0; i < ports.output_mapping.size(); ++i) {
        auto found = all.find(ports.output_mapping[i].first);
        if (found != all.end()) ports.results[i] = std::move(found->second);
    }
}

const ValueMap& empty_variant_params() {
    static const ValueMap* empty = new ValueMap;  // never destroyed: nodes may outlive static destruction
    return *empty;
}

NodeFunctionPtr noop_function() {
    static const NodeFunctionPtr shared = std::make_shared<const NoopFunction>();
    return shared;
}

}  // namespace quillrun
