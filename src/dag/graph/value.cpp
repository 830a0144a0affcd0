// Deep copies of nested maps and the merge rule of value maps.
#include "dag/graph/value.hpp"

#include <sys/auxv.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quillrun {

MapBox::MapBox() : map_(std::make_unique<ValueMap>()) {}
MapBox::MapBox(ValueMap map) : map_(std::make_unique<ValueMap>(std::move(map))) {}
MapBox::MapBox(const MapBox& other) : map_(std::make_unique<ValueMap>(*other.map_)) {}
MapBox& MapBox::operator=(const MapBox& other) {
    if (this != &other) map_ = std::make_unique<ValueMap>(*other.map_);
    return *this;
}
MapBox::~MapBox() = default;

namespace {

// Maps up to this size are searched linearly and have no index.
constexpr std::size_t linear_limit = 8;

// A multiply-mix hash: variable names are short, and this takes far fewer
// instructions than the standard library's byte hash on them. Names come from
// the caller, so the seed is secret: drawn from the random bytes the kernel
// gives each process (AT_RANDOM), not from the code, so that names chosen to
// collide cannot make the tables' probing quadratic. Every copy of this
// library in a process (the test-only module links one too) reads the same
// bytes and hashes a name alike, as it must: maps pass between them.
std::uint64_t process_seed() noexcept {
    std::uint64_t seed = 0x2D358DCCAA6C78A5ULL;  // no AT_RANDOM: a fixed seed still hashes well
    if (const auto* random = reinterpret_cast<const unsigned char*>(getauxval(AT_RANDOM))) {
        std::uint64_t drawn;
        std::memcpy(&drawn, random + 8, sizeof drawn);  // the first half seeds the C library's stack guard
        seed ^= drawn;
    }
    return seed;
}

const std::uint64_t hash_seed = process_seed();

inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) noexcept {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

}  // namespace

std::size_t hash_name(std::string_view key) noexcept {
    std::uint64_t h = hash_seed ^ key.size();
    const char* p = key.data();
    std::size_t n = key.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        h = mix(h ^ word, 0x9E3779B97F4A7C15ULL);
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, p, n);
    return mix(h ^ tail, 0xBF58476D1CE4E5B9ULL);
}

const ContextValue& ValueMap::at(std::string_view key) const {
    const std::size_t position = find_position(key);
    if (position == entries_.size()) throw std::out_of_range("ValueMap::at");
    return entries_[position].second;
}

namespace {

std::uint64_t bucket_entry(std::size_t hash, std::size_t position) noexcept {
    return (static_cast<std::uint64_t>(hash) & 0xFFFFFFFF00000000ULL) | static_cast<std::uint64_t>(position + 1);
}

bool same_hash(std::uint64_t entry, std::size_t hash) noexcept {
    return ((entry ^ static_cast<std::uint64_t>(hash)) & 0xFFFFFFFF00000000ULL) == 0;
}

}  // namespace

ValueMap::Probe ValueMap::locate(std::string_view key) const noexcept {
    if (index_.empty()) {
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].first == key) return {i, 0, 0};
        return {entries_.size(), 0, 0};
    }
    const std::size_t hash = hash_name(key);
    const std::size_t mask = index_.size() - 1;
    for (std::size_t bucket = hash & mask;; bucket = (bucket + 1) & mask) {
        const std::uint64_t entry = index_[bucket];
        if (entry == 0) return {entries_.size(), hash, bucket};
        const std::size_t position = static_cast<std::uint32_t>(entry) - 1;
        if (same_hash(entry, hash) && entries_[position].first == key) return {position, hash, bucket};
    }
}

void ValueMap::index_new_entry(const Probe& probe) {
    const std::size_t n = entries_.size();
    if (n <= linear_limit) return;
    if (index_.empty() || index_.size() < 2 * n) {
        rebuild_index(std::max<std::size_t>(32, index_.size() * 2));
        return;
    }
    index_[probe.bucket] = bucket_entry(probe.hash, n - 1);
}

void ValueMap::rebuild_index(std::size_t buckets) {
    while (buckets < 2 * entries_.size()) buckets *= 2;
    index_.assign(buckets, 0);
    const std::size_t mask = buckets - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const std::size_t hash = hash_name(entries_[i].first);
        std::size_t bucket = hash & mask;
        while (index_[bucket] != 0) bucket = (bucket + 1) & mask;
        index_[bucket] = bucket_entry(hash, i);
    }
}

void merge_into(ValueMap& into, ValueMap&& from) {
    for (auto& [name, value] : from) into.insert_or_assign(std::move(name), std::move(value));
}

}  // namespace quillrun
