// Interned names: each distinct text stored once and known by its number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillrun {

// The number of an interned name (a variable's, a parameter's, a label).
using Var = std::uint32_t;

// Names numbered 0, 1, 2, ... in the order they were first interned, found
// by text through an open-addressing table. A name's text stays where it is
// until the next intern (references into a finished table are stable).
class Names {
public:
    // The number of `name`, interning it when it is new. Throws
    // std::length_error beyond 2^32 - 2 names, and what allocation throws.
    Var intern(std::string_view name);
    // The number of `name`, if interned.
    std::optional<Var> find(std::string_view name) const noexcept;

    const std::string& operator[](Var v) const noexcept { return texts_[v]; }
    std::size_t size() const noexcept { return texts_.size(); }
    bool empty() const noexcept { return texts_.empty(); }

    // Room for `count` names in all, so that interning that many allocates
    // no more.
    void reserve(std::size_t count);
    // Gives back the room no name uses.
    void shrink_to_fit();

private:
    // The bucket holding `name` (hashed to `hash`), or the free one where it
    // would go.
    std::size_t bucket_of(std::string_view name, std::size_t hash) const noexcept;
    void rehash(std::size_t buckets);

    std::vector<std::string> texts_;    // by number
    std::vector<std::uint32_t> table_;  // number + 1, 0 when free; a power of two, at most half full
};

}  // namespace quillrun
