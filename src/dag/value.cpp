// Deep copies of nested maps and the merge rule of value maps.
#include "dag/value.hpp"

namespace quillrun {

MapBox::MapBox() : map_(std::make_unique<ValueMap>()) {}
MapBox::MapBox(ValueMap map) : map_(std::make_unique<ValueMap>(std::move(map))) {}
MapBox::MapBox(const MapBox& other) : map_(std::make_unique<ValueMap>(*other.map_)) {}
MapBox& MapBox::operator=(const MapBox& other) {
    if (this != &other) map_ = std::make_unique<ValueMap>(*other.map_);
    return *this;
}
MapBox::~MapBox() = default;

void merge_into(ValueMap& into, ValueMap&& from) {
    for (auto& [name, value] : from) into.insert_or_assign(name, std::move(value));
}

}  // namespace quillrun
