// Context values: the tagged union every variable of a run holds, and the map of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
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
    // Takes a new reference.
    static ObjectRef borrow(void* object, const ObjectOps* ops) {
        ops->retain(object);
        return ObjectRef(object, ops);
    }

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
    const ObjectOps* ops() const noexcept { return ops_; }

private:
    ObjectRef(void* object, const ObjectOps* ops) noexcept : object_(object), ops_(ops) {}
    void* object_;
    const ObjectOps* ops_;
};

struct ValueMap;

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

// Variable name to value. Keys are UTF-8 names compared byte for byte;
// iteration order is unspecified.
struct ValueMap : std::unordered_map<std::string, ContextValue> {
    using std::unordered_map<std::string, ContextValue>::unordered_map;
};

// Inserts every entry of `from` into `into`, replacing entries of the same name.
void merge_into(ValueMap& into, ValueMap&& from);

}  // namespace quillrun
