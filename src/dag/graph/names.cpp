// Interning names.
#include "dag/graph/names.hpp"

#include <limits>
#include <stdexcept>

#include "dag/graph/value.hpp"

namespace quillrun {

namespace {

constexpr std::size_t max_names = std::numeric_limits<std::uint32_t>::max() - 1;

// The smallest power of two of at least twice `count` buckets (16 at least).
std::size_t buckets_for(std::size_t count) {
    std::size_t buckets = 16;
    while (buckets < 2 * count) buckets *= 2;
    return buckets;
}

}  // namespace

std::size_t Names::bucket_of(std::string_view name, std::size_t hash) const noexcept {
    const std::size_t mask = table_.size() - 1;
    std::size_t bucket = hash & mask;
    while (table_[bucket] != 0 && texts_[table_[bucket] - 1] != name) bucket = (bucket + 1) & mask;
    return bucket;
}

std::optional<Var> Names::find(std::string_view name) const noexcept {
    if (table_.empty()) return std::nullopt;
    const std::uint32_t entry = table_[bucket_of(name, hash_name(name))];
    if (entry == 0) return std::nullopt;
    return entry - 1;
}

Var Names::intern(std::string_view name) {
    if (table_.empty()) rehash(16);
    const std::size_t hash = hash_name(name);
    std::size_t bucket = bucket_of(name, hash);
    if (table_[bucket] != 0) return table_[bucket] - 1;
    if (texts_.size() >= max_names) throw std::length_error("too many names to number");
    if (2 * (texts_.size() + 1) > table_.size()) {
        rehash(table_.size() * 2);
        bucket = bucket_of(name, hash);
    }
    texts_.emplace_back(name);
    const Var v = static_cast<Var>(texts_.size() - 1);
    table_[bucket] = v + 1;
    return v;
}

void Names::reserve(std::size_t count) {
    texts_.reserve(count);
    if (table_.size() < buckets_for(count)) rehash(buckets_for(count));
}

void Names::shrink_to_fit() {
    texts_.shrink_to_fit();
    if (table_.size() > buckets_for(texts_.size())) rehash(buckets_for(texts_.size()));
}

void Names::rehash(std::size_t buckets) {
    std::vector<std::uint32_t> table(buckets, 0);
    const std::size_t mask = buckets - 1;
    for (std::size_t v = 0; v < texts_.size(); ++v) {
        std::size_t bucket = hash_name(texts_[v]) & mask;
        while (table[bucket] != 0) bucket = (bucket + 1) & mask;
        table[bucket] = static_cast<std::uint32_t>(v + 1);
    }
    table_ = std::move(table);
}

}  // namespace quillrun
