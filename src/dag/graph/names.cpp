// Interning names.
#include "dag/graph/names.hpp"

#include <limits>
#include <stdexcept>

#include "dag/graph/value.hpp"

namespace quillrun {

namespace {

// Bucket numbers then fit the 32 hash bits kept per bucket.
constexpr std::size_t max_names = (std::size_t{1} << 31) - 1;

// The smallest power of two of at least twice `count` buckets (16 at least).
std::size_t buckets_for(std::size_t count) {
    // Starting at 16 and doubling keeps the count a power of two, so `size - 1` works as a mask;
    // for 10 names, 16 < 20 gives 32 buckets, leaving the table at most half full.
    std::size_t buckets = 16;
    while (buckets < 2 * count) buckets *= 2;
    return buckets;
}

// The number is stored plus one, so even name 0 makes a nonzero entry and 0 stays free to mark an
// empty bucket.
std::uint64_t entry_of(std::size_t hash, std::size_t v) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(hash)) << 32) | (v + 1);
}

}  // namespace

void PackedTexts::push_back(std::string_view text) {
    // The check comes before anything is appended, so every end fits 32 bits. chars_ never passes
    // that bound, so the subtraction cannot wrap.
    if (text.size() > std::numeric_limits<std::uint32_t>::max() - chars_.size())
        throw std::length_error("too much name text to pack");
    chars_.append(text);
    // If recording the end throws, the characters just appended are cut off again, so chars_ still
    // ends where the last text ends.
    try {
        ends_.push_back(static_cast<std::uint32_t>(chars_.size()));
    } catch (...) {
        chars_.resize(chars_.size() - text.size());
        throw;
    }
}

template <typename Texts>
std::size_t NameTable<Texts>::bucket_of(std::string_view name, std::size_t hash) const noexcept {
    // Callers make sure the table has buckets. It is never more than half full, so the probe
    // always reaches a free bucket and the loop ends.
    const std::size_t mask = table_.size() - 1;
    const std::uint32_t bits = static_cast<std::uint32_t>(hash);
    std::size_t bucket = hash & mask;
    for (;; bucket = (bucket + 1) & mask) {
        const std::uint64_t entry = table_[bucket];
        if (entry == 0) return bucket;
        // The stored hash bits are compared first, so the text is read only when they match.
        if (static_cast<std::uint32_t>(entry >> 32) == bits && texts_[static_cast<std::uint32_t>(entry) - 1] == name)
            return bucket;
    }
}

template <typename Texts>
std::optional<Var> NameTable<Texts>::find(std::string_view name) const noexcept {
    if (table_.empty()) return std::nullopt;
    const std::uint64_t entry = table_[bucket_of(name, hash_name(name))];
    if (entry == 0) return std::nullopt;
    return static_cast<Var>(static_cast<std::uint32_t>(entry) - 1);
}

template <typename Texts>
Var NameTable<Texts>::intern(std::string_view name) {
    // An empty table gets its first 16 buckets here.
    if (table_.empty()) rehash(16);
    const std::size_t hash = hash_name(name);
    std::size_t bucket = bucket_of(name, hash);
    if (table_[bucket] != 0) return static_cast<Var>(static_cast<std::uint32_t>(table_[bucket]) - 1);
    if (texts_.size() >= max_names) throw std::length_error("too many names to number");
    // With 16 buckets and 8 names, a ninth name gives 2*9 = 18 > 16, so the table grows to 32.
    // Entries move when it grows, so the bucket is found again.
    if (2 * (texts_.size() + 1) > table_.size()) {
        rehash(table_.size() * 2);
        bucket = bucket_of(name, hash);
    }
    // The text is stored before the entry points at it. If push_back throws, the table has no
    // entry for a text it lacks.
    texts_.push_back(name);
    table_[bucket] = entry_of(hash, texts_.size() - 1);
    return static_cast<Var>(texts_.size() - 1);
}

template <typename Texts>
void NameTable<Texts>::truncate(std::size_t count) noexcept {
    const std::size_t mask = table_.size() - 1;
    // Names are removed from the highest number down, so the name removed is always the last text.
    // Its bucket is found by probing from its home.
    while (texts_.size() > count) {
        const std::size_t v = texts_.size() - 1;
        std::size_t hole = hash_name(texts_[v]) & mask;
        while (static_cast<std::uint32_t>(table_[hole]) != v + 1) hole = (hole + 1) & mask;
        // Backward-shift deletion: each later entry of the run that may sit
        // in the hole (its home bucket is not between the hole and it) moves
        // there, so that no probe stops short of it.
        for (std::size_t next = (hole + 1) & mask; table_[next] != 0; next = (next + 1) & mask) {
            const std::size_t home = (table_[next] >> 32) & mask;
            // Both distances are taken cyclically: the entry moves when its home is no closer to
            // it than the hole is.
            if (((next - home) & mask) >= ((next - hole) & mask)) {
                table_[hole] = table_[next];
                hole = next;
            }
        }
        // The last hole left by the shifts becomes free.
        table_[hole] = 0;
        texts_.pop_back();
    }
}

template <typename Texts>
void NameTable<Texts>::shrink_to_fit() {
    texts_.shrink_to_fit();
    if (table_.size() > buckets_for(texts_.size())) rehash(buckets_for(texts_.size()));
}

template <typename Texts>
void NameTable<Texts>::rehash(std::size_t buckets) {
    // Entries are placed by their stored hash bits, so growing reads no text and hashes nothing.
    std::vector<std::uint64_t> table(buckets, 0);
    const std::size_t mask = buckets - 1;
    for (const std::uint64_t entry : table_) {
        if (entry == 0) continue;
        std::size_t bucket = (entry >> 32) & mask;
        while (table[bucket] != 0) bucket = (bucket + 1) & mask;
        table[bucket] = entry;
    }
    table_ = std::move(table);
}

template class NameTable<StringTexts>;
template class NameTable<PackedTexts>;

}  // namespace quillrun
