// The variables of one run: a value per slot of the DAG's slot plan, and the
// seeds that no port names.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "dag/plan/slots.hpp"
#include "dag/graph/value.hpp"

namespace quillrun {

// One T per slot, empty-made, kept in pages of `page` slots that come into
// being at the first write to one of their slots: a run pays for the pages
// of the variables it sets, not for every variable the DAG names (a million
// variables of which a run sets few cost a vector of 500 null pointers).
template <typename T>
class SlotPages {
public:
    static constexpr std::size_t page = 2048;

    SlotPages() = default;
    explicit SlotPages(std::size_t size) : pages_((size + page - 1) / page), size_(size) {}

    std::size_t size() const noexcept { return size_; }
    // The slot's T, or nullptr while its page was never written.
    const T* find(std::size_t slot) const noexcept {
        const std::unique_ptr<T[]>& held = pages_[slot / page];
        return held ? &held[slot % page] : nullptr;
    }
    T* find(std::size_t slot) noexcept {
        const std::unique_ptr<T[]>& held = pages_[slot / page];
        return held ? &held[slot % page] : nullptr;
    }
    // The slot's T, its page made first when it has none.
    T& operator[](std::size_t slot) {
        T* items = pages_[slot / page].get();
        if (!items) [[unlikely]]
            items = make_page(slot / page);
        return items[slot % page];
    }
    // Calls visit(slot, t) for every slot of the pages made, in slot order.
    template <typename Visit>
    void for_each(Visit&& visit) const {
        visit_pages(*this, visit);
    }
    template <typename Visit>
    void for_each(Visit&& visit) {
        visit_pages(*this, visit);
    }

private:
    template <typename Self, typename Visit>
    static void visit_pages(Self& self, Visit& visit) {
        for (std::size_t p = 0; p < self.pages_.size(); ++p) {
            std::conditional_t<std::is_const_v<Self>, const T, T>* items = self.pages_[p].get();
            if (!items) continue;
            const std::size_t first = p * page;
            const std::size_t count = std::min(self.size_ - first, page);
            for (std::size_t i = 0; i < count; ++i) visit(first + i, items[i]);
        }
    }

    [[gnu::noinline]] T* make_page(std::size_t p) {
        pages_[p] = std::make_unique<T[]>(page);
        return pages_[p].get();
    }

    std::vector<std::unique_ptr<T[]>> pages_;
    std::size_t size_ = 0;
};

class ExecutionContext {
public:
    ExecutionContext() = default;
    explicit ExecutionContext(std::shared_ptr<const SlotPlan> plan)
        : plan_(std::move(plan)), values_(plan_->size()) {}

    const SlotPlan& plan() const noexcept { return *plan_; }

    // The value of the variable in `slot`, or nullptr while it has none.
    const ContextValue* find(Slot slot) const noexcept {
        const std::optional<ContextValue>* value = values_.find(slot);
        return value && *value ? &**value : nullptr;
    }
    // Sets the variable in `slot`, releasing the value it replaces.
    void assign(Slot slot, ContextValue&& value) {
        std::optional<ContextValue>& held = values_[slot];
        if (!held) ++held_;
        held = std::move(value);
    }
    // Sets the variable in `slot` to the value `from` holds (engaged), which
    // is left holding an empty value, to be reset. A Python object stored
    // into an empty slot, the usual case, is handed over without dispatching
    // on the value's kind.
    // Returns whether it replaced a value (whose release may have run
    // host code).
    bool assign_from(Slot slot, std::optional<ContextValue>& from) {
        constexpr std::size_t object = static_cast<std::size_t>(ValueKind::PyObject);
        std::optional<ContextValue>& held = values_[slot];
        if (held) [[unlikely]] {
            *held = std::move(*from);
            return true;
        }
        ++held_;
        if (ObjectRef* given = std::get_if<object>(&*from)) [[likely]] {
            ObjectRef taken = std::move(*given);
            from.reset();
            held.emplace(std::in_place_index<object>, std::move(taken));
            return false;
        }
        held.emplace(std::move(*from));
        return false;
    }
    // The storage of the variable in `slot` for a call to write its value
    // into straight away, when it holds none and its page is made (else
    // nullptr). Once the storage holds a value, filled() counts it.
    std::optional<ContextValue>* vacant(Slot slot) noexcept {
        std::optional<ContextValue>* held = values_.find(slot);
        return held && !*held ? held : nullptr;
    }
    void filled() noexcept { ++held_; }
    // Lets the value in `slot` go, if it holds one.
    void release(Slot slot) noexcept {
        std::optional<ContextValue>* held = values_.find(slot);
        if (!held || !*held) return;
        held->reset();
        --held_;
    }
    // Hands over the value in `slot`, if it holds one; it holds none after.
    std::optional<ContextValue> take(Slot slot) noexcept {
        std::optional<ContextValue>* held = values_.find(slot);
        if (!held || !*held) return std::nullopt;
        std::optional<ContextValue> taken = std::move(*held);
        held->reset();
        --held_;
        return taken;
    }
    // Hands each value the context holds to take(slot, value), in slot order,
    // and lets it go (what take() left of it): the slots hold none after.
    template <typename Take>
    void drain(Take&& take) {
        values_.for_each([&](std::size_t slot, std::optional<ContextValue>& value) {
            if (!value) return;
            take(static_cast<Slot>(slot), *value);
            value.reset();
            --held_;
        });
    }
    // A value given before the run, under its slot or, when no port names
    // it, kept aside.
    void seed(std::string name, ContextValue value) {
        if (const std::optional<Slot> slot = plan_->find(name)) {
            assign(*slot, std::move(value));
            return;
        }
        unnamed_.insert_or_assign(std::move(name), std::move(value));
    }

    // How many variables hold a value.
    std::size_t size() const noexcept { return held_ + unnamed_.size(); }
    // Calls visit(slot, value) for every slot holding a value, in slot order.
    template <typename Visit>
    void for_each_slot(Visit&& visit) const {
        values_.for_each([&](std::size_t slot, const std::optional<ContextValue>& value) {
            if (value) visit(static_cast<Slot>(slot), *value);
        });
    }
    // The seeds no port names.
    const ValueMap& unnamed() const noexcept { return unnamed_; }

private:
    std::shared_ptr<const SlotPlan> plan_;
    SlotPages<std::optional<ContextValue>> values_;
    std::size_t held_ = 0;
    ValueMap unnamed_;
};

}  // namespace quillrun
