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

// Texts kept as strings of their own: a text is a std::string that stays
// where it is, for readers that keep a pointer to one.
class StringTexts {
public:
    using Text = const std::string&;
    Text operator[](std::size_t v) const noexcept { return texts_[v]; }
    std::size_t size() const noexcept { return texts_.size(); }
    void push_back(std::string_view text) { texts_.emplace_back(text); }
    void pop_back() noexcept { texts_.pop_back(); }
    void shrink_to_fit() { texts_.shrink_to_fit(); }

private:
    std::vector<std::string> texts_;
};

// Texts packed end to end in one buffer, each known by where it ends: a
// name costs its characters and four bytes, where a std::string costs 32 at
// least. For names there may be one of per node (context variables).
class PackedTexts {
public:
    using Text = std::string_view;
    Text operator[](std::size_t v) const noexcept {
        const std::uint32_t begin = v == 0 ? 0 : ends_[v - 1];
        return {chars_.data() + begin, ends_[v] - begin};
    }
    std::size_t size() const noexcept { return ends_.size(); }
    // Throws std::length_error beyond 4 GiB of text.
    void push_back(std::string_view text);
    void pop_back() noexcept {
        ends_.pop_back();
        chars_.resize(ends_.empty() ? 0 : ends_.back());
    }
    void shrink_to_fit() {
        chars_.shrink_to_fit();
        ends_.shrink_to_fit();
    }

private:
    std::string chars_;
    std::vector<std::uint32_t> ends_;  // by number: where its text ends in chars_
};

// Names numbered 0, 1, 2, ... in the order they were first interned, found
// by text through an open-addressing table. A name's text stays where it is
// until the next intern (references into a finished table are stable).
template <typename Texts>
class NameTable {
public:
    using Text = typename Texts::Text;

    // The number of `name`, interning it when it is new. Throws
    // std::length_error beyond 2^31 - 1 names, and what allocation throws.
    Var intern(std::string_view name);
    // The number of `name`, if interned.
    std::optional<Var> find(std::string_view name) const noexcept;

    Text operator[](Var v) const noexcept { return texts_[v]; }
    std::size_t size() const noexcept { return texts_.size(); }
    bool empty() const noexcept { return texts_.size() == 0; }

    // Forgets the names numbered `count` and above (a failed append's).
    void truncate(std::size_t count) noexcept;
    // Gives back the room no name uses.
    void shrink_to_fit();

private:
    // The bucket holding `name` (hashed to `hash`), or the free one where it
    // would go.
    std::size_t bucket_of(std::string_view name, std::size_t hash) const noexcept;
    void rehash(std::size_t buckets);

    Texts texts_;  // by number
    // Per bucket, the low 32 bits of the name's hash above its number + 1;
    // 0 when free. A power of two of buckets, at most half full. The hash
    // bits spare most probes a look at the text, and growing a look at any.
    std::vector<std::uint64_t> table_;
};

// Parameter and result names, and labels: few, and read as std::string.
using Names = NameTable<StringTexts>;
// Context variable names: as many as the nodes, at most, and read as views.
using PackedNames = NameTable<PackedTexts>;

extern template class NameTable<StringTexts>;
extern template class NameTable<PackedTexts>;

}  // namespace quillrun
