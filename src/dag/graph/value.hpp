// Context values: the tagged union every variable of a run holds, and the map of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillrun {

// How an opaque host object (a Python object, in the bindings) is retained and
// released. The core never looks inside the object; it only counts references.
struct ObjectOps {
    void (*retain)(void* object);
    void (*release)(void* object);
};

// One owned strong reference to a host object. Copying takes one more
// reference, destruction gives one up; both go through the ops table.
class ObjectRef {
public:
    // Takes over a reference the caller already owns.
    static ObjectRef steal(void* object, const ObjectOps* ops) noexcept { return ObjectRef(object, ops); }

    ObjectRef(const ObjectRef& other) : object_(other.object_), ops_(other.ops_) {
        if (object_) ops_->retain(object_);
    }
    ObjectRef(ObjectRef&& other) noexcept : object_(other.object_), ops_(other.ops_) { other.object_ = nullptr; }
    ObjectRef& operator=(ObjectRef other) noexcept {
        std::swap(object_, other.object_);
        std::swap(ops_, other.ops_);
        return *this;
    }
    ~ObjectRef() {
        if (object_) ops_->release(object_);
    }

    void* get() const noexcept { return object_; }
    // Hands the reference to the caller; the ObjectRef is left empty.
    void* release() noexcept { return std::exchange(object_, nullptr); }

private:
    ObjectRef(void* object, const ObjectOps* ops) noexcept : object_(object), ops_(ops) {}
    void* object_;
    const ObjectOps* ops_;
};

class ValueMap;

// Owns a nested map and copies it deeply.
class MapBox {
public:
    MapBox();
    explicit MapBox(ValueMap map);
    MapBox(const MapBox& other);
    MapBox(MapBox&&) noexcept = default;
    MapBox& operator=(const MapBox& other);
    MapBox& operator=(MapBox&&) noexcept = default;
    ~MapBox();

    const ValueMap& get() const noexcept { return *map_; }
    ValueMap& get() noexcept { return *map_; }

private:
    std::unique_ptr<ValueMap> map_;
};

struct NoneValue {};

// The variant's index is the value's tag: Int, Float, String, FloatList,
// IntList, Map, PyObject, None.
enum class ValueKind : std::uint8_t { Int, Float, String, FloatList, IntList, Map, PyObject, None };

using ContextValue = std::variant<std::int64_t, double, std::string, std::vector<double>,
                                  std::vector<std::int64_t>, MapBox, ObjectRef, NoneValue>;

inline ValueKind kind_of(const ContextValue& value) noexcept { return static_cast<ValueKind>(value.index()); }

// Variable name to value. Keys are UTF-8 names compared byte for byte.
// Entries live in one vector, in insertion order (callers must not rely on
// any order); maps beyond a few entries add an open-addressing hash index.
// Small maps, the common case for a node's inputs and outputs, cost one
// allocation.
class ValueMap {
public:
    using value_type = std::pair<std::string, ContextValue>;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;

    ValueMap() = default;

    iterator begin() noexcept { return entries_.begin(); }
    iterator end() noexcept { return entries_.end(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    void reserve(std::size_t n) { entries_.reserve(n); }
    // Releases every entry; keeps the storage for reuse.
    void clear() noexcept {
        entries_.clear();
        index_.clear();
    }

    iterator find(std::string_view key) noexcept { return entries_.begin() + find_position(key); }
    const_iterator find(std::string_view key) const noexcept { return entries_.begin() + find_position(key); }
    std::size_t count(std::string_view key) const noexcept { return find_position(key) < entries_.size() ? 1 : 0; }
    // The value under `key`; throws std::out_of_range if there is none.
    const ContextValue& at(std::string_view key) const;

    // Inserts, or replaces (and so releases) the value already under `key`.
    template <typename K, typename V>
    void insert_or_assign(K&& key, V&& value) {
        const Probe probe = locate(key);
        if (probe.position < entries_.size()) {
            entries_[probe.position].second = std::forward<V>(value);
            return;
        }
        entries_.emplace_back(std::string(std::forward<K>(key)), std::forward<V>(value));
        index_new_entry(probe);
    }

private:
    // Where a key is: its position (size() if absent) and, when the map is
    // indexed, its hash and the bucket it occupies or would occupy.
    struct Probe {
        std::size_t position;
        std::size_t hash;
        std::size_t bucket;
    };

    Probe locate(std::string_view key) const noexcept;
    std::size_t find_position(std::string_view key) const noexcept { return locate(key).position; }
    void index_new_entry(const Probe& probe);
    void rebuild_index(std::size_t buckets);

    std::vector<value_type> entries_;
    // Per bucket: the upper half of the key's hash and its position + 1 (0
    // when free), so that most probes never touch an entry. Empty while small.
    std::vector<std::uint64_t> index_;
};

// Inserts every entry of `from` into `into`, replacing entries of the same name.
void merge_into(ValueMap& into, ValueMap&& from);

// The hash of a variable name that value maps and slot plans index by.
std::size_t hash_name(std::string_view name) noexcept;

}  // namespace quillrun
