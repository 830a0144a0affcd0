// The native kinds of context values as Python objects: numbers, strings,
// lists, and nested maps as dicts, lists (index maps) or lists of (re, im)
// tuples (complex lists). Nothing on the module's Python surface makes such
// values; native node functions (the test-only module's, for one) do.
#include "python_bindings/bridge/native_values.hpp"

#include <charconv>
#include <optional>
#include <string>

#include "python_bindings/bridge/convert.hpp"

namespace quillrun::py {

namespace {

// A key is an index when it is one or more ASCII digits, optionally after
// one '+', with a value that fits 64 unsigned bits.
std::optional<std::uint64_t> parse_index(const std::string& key) {
    const char* first = key.data();
    const char* last = key.data() + key.size();
    if (first != last && *first == '+') ++first;
    if (first == last) return std::nullopt;
    for (const char* c = first; c != last; ++c)
        if (*c < '0' || *c > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last) return std::nullopt;
    return value;
}

bool is_index_map(const ValueMap& map) {
    std::uint64_t largest = 0;
    for (const auto& entry : map) {
        auto index = parse_index(entry.first);
        if (!index) return false;
        largest = std::max(largest, *index);
    }
    return largest < map.size() && largest + 1 == map.size();
}

bool is_complex_list(const ValueMap& map) {
    for (const auto& entry : map) {
        const auto* inner = std::get_if<MapBox>(&entry.second);
        if (!inner || !inner->get().count("re") || !inner->get().count("im")) return false;
    }
    return true;
}

double complex_part(const ValueMap& inner, const char* name) {
    const ContextValue& part = inner.at(name);
    if (const auto* i = std::get_if<std::int64_t>(&part)) return static_cast<double>(*i);
    if (const auto* f = std::get_if<double>(&part)) return *f;
    return 0.0;
}

// Appends or stores an element; a failure drops that element silently.
void append_quietly(PyObject* list, Ref item) {
    if (PyList_Append(list, item.get()) < 0) PyErr_Clear();
}

Ref map_to_python(const ValueMap& map) {
    if (map.empty()) return Ref::checked(PyDict_New());
    if (is_index_map(map)) {
        const bool complex = is_complex_list(map);
        Ref list = Ref::checked(PyList_New(0));
        for (std::size_t i = 0; i < map.size(); ++i) {
            auto found = map.find(std::to_string(i));
            if (found == map.end()) continue;
            if (complex) {
                const ValueMap& inner = std::get<MapBox>(found->second).get();
                append_quietly(list.get(), Ref::checked(Py_BuildValue("(dd)", complex_part(inner, "re"),
                                                                      complex_part(inner, "im"))));
            } else {
                append_quietly(list.get(), to_python(found->second));
            }
        }
        return list;
    }
    Ref dict = Ref::checked(PyDict_New());
    for (const auto& [key, value] : map) {
        Ref item = to_python(value);
        Ref name = make_str(key);
        if (PyDict_SetItem(dict.get(), name.get(), item.get()) < 0) PyErr_Clear();
    }
    return dict;
}

template <typename T, typename Make>
Ref list_of(const std::vector<T>& values, Make make) {
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Ref::checked(make(values[i])).release());
    return list;
}

}  // namespace

Ref native_to_python(const ContextValue& value) {
    switch (kind_of(value)) {
        case ValueKind::Int:
            return Ref::checked(PyLong_FromLongLong(std::get<std::int64_t>(value)));
        case ValueKind::Float:
            return Ref::checked(PyFloat_FromDouble(std::get<double>(value)));
        case ValueKind::String:
            return make_str(std::get<std::string>(value));
        case ValueKind::FloatList:
            return list_of(std::get<std::vector<double>>(value), PyFloat_FromDouble);
        case ValueKind::IntList:
            return list_of(std::get<std::vector<std::int64_t>>(value),
                           [](std::int64_t v) { return PyLong_FromLongLong(v); });
        case ValueKind::Map:
            return map_to_python(std::get<MapBox>(value).get());
        case ValueKind::PyObject:
            return to_python(value);
        case ValueKind::None:
            break;
    }
    return Ref::borrow(Py_None);
}

}  // namespace quillrun::py
