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
    // std::length_error beyond 2^31 - 1 names, and what allocation throws.
    Var intern(std::string_view name);
    // The number of `name`, if interned.
    std::optional<Var> find(std::string_view name) const noexcept;

    const std::string& operator[](Var v) const noexcept { return texts_[v]; }
    std::size_t size() const noexcept { return texts_.size(); }
    bool empty() const noexcept { return texts_.empty(); }

    // Forgets the names numbered `count` and above (a failed append's).
    void truncate(std::size_t count) noexcept;
    // Gives back the room no name uses.
    void shrink_to_fit();

private:
    // The bucket holding `name` (hashed to `hash`), or the free one where it
    // would go.
    std::size_t bucket_of(std::string_view name, std::size_t hash) const noexcept;
    void rehash(std::size_t buckets);

    std::vector<std::string> texts_;  // by number
    // Per bucket, the low 32 bits of the name's hash above its number + 1;
    // 0 when free. A power of two of buckets, at most half full. The hash
    // bits spare most probes a look at the text, and growing a look at any.
    std::vector<std::uint64_t> table_;
};

}  // namespace quillrun
