// Numbering the variables of a node list.
#include "dag/plan/slots.hpp"

#include <limits>
#include <stdexcept>

namespace quillrun {

namespace {

// Stops one short of the uint32 maximum, so slot + 1, the form the table stores, still fits.
std::uint32_t narrow(std::size_t n) {
    if (n >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("too many ports to number");
    return static_cast<std::uint32_t>(n);
}

}  // namespace

// first_ holds one offset per node plus a closing one, so node p's slots are ports_[first_[p] ..
// first_[p + 1]).
SlotPlan::SlotPlan(const std::vector<Node>& nodes) {
    std::size_t port_count = 0;
    for (const Node& node : nodes) port_count += node.input_mapping.size() + node.output_mapping.size();
    ports_.reserve(port_count);
    first_.reserve(nodes.size() + 1);
    // The table size stays a power of two (16, then doubled), which is what lets `& mask` stand
    // for a modulo.
    table_.assign(16, 0);
    for (const Node& node : nodes) {
        first_.push_back(narrow(ports_.size()));
        for (const auto& [context_name, parameter] : node.input_mapping) ports_.push_back(insert(context_name));
        for (const auto& [result, context_name] : node.output_mapping) ports_.push_back(insert(context_name));
    }
    first_.push_back(narrow(ports_.size()));
    names_.shrink_to_fit();
}

// Linear probing over entries that hold slot + 1, with 0 meaning empty: stops at an empty bucket
// or at the bucket of a matching name. The table is kept at most half full, so an empty bucket
// always ends the loop.
std::size_t SlotPlan::bucket_of(std::string_view name) const noexcept {
    const std::size_t mask = table_.size() - 1;
    std::size_t bucket = hash_name(name) & mask;
    while (table_[bucket] != 0 && names_[table_[bucket] - 1] != name) bucket = (bucket + 1) & mask;
    return bucket;
}

std::optional<Slot> SlotPlan::find(std::string_view name) const noexcept {
    const Slot entry = table_[bucket_of(name)];
    if (entry == 0) return std::nullopt;
    return entry - 1;
}

Slot SlotPlan::insert(std::string_view name) {
    const std::size_t bucket = bucket_of(name);
    if (table_[bucket] != 0) return table_[bucket] - 1;
    const Slot slot = narrow(names_.size());
    names_.push_back(name);
    table_[bucket] = slot + 1;
    // Grows when names pass half the buckets: the 9th name in 16 buckets doubles the table to 32.
    if (2 * names_.size() > table_.size()) grow_table();
    return slot;
}

void SlotPlan::grow_table() {
    table_.assign(2 * table_.size(), 0);
    const std::size_t mask = table_.size() - 1;
    // Names are distinct, so rehashing needs no comparison: each slot takes the first empty bucket
    // from its hash.
    for (Slot slot = 0; slot < names_.size(); ++slot) {
        std::size_t bucket = hash_name(names_[slot]) & mask;
        while (table_[bucket] != 0) bucket = (bucket + 1) & mask;
        table_[bucket] = slot + 1;
    }
}

}  // namespace quillrun
