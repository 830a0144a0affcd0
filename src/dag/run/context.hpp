// The variables of one run: a value per slot of the DAG's slot plan, and the
// seeds that no port names.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dag/plan/slots.hpp"
#include "dag/graph/value.hpp"

namespace quillrun {

class ExecutionContext {
public:
    ExecutionContext() = default;
    explicit ExecutionContext(std::shared_ptr<const SlotPlan> plan)
        : plan_(std::move(plan)), values_(plan_->size()) {}

    const SlotPlan& plan() const noexcept { return *plan_; }

    // The value of the variable in `slot`, or nullptr while it has none.
    const ContextValue* find(Slot slot) const noexcept {
        const std::optional<ContextValue>& value = values_[slot];
        return value ? &*value : nullptr;
    }
    // Sets the variable in `slot`, releasing the value it replaces.
    void assign(Slot slot, ContextValue&& value) {
        std::optional<ContextValue>& held = values_[slot];
        if (!held) ++held_;
        held = std::move(value);
    }
    // Lets the value in `slot` go, if it holds one.
    void release(Slot slot) noexcept {
        std::optional<ContextValue>& held = values_[slot];
        if (!held) return;
        held.reset();
        --held_;
    }
    // Hands over the value in `slot`, if it holds one; it holds none after.
    std::optional<ContextValue> take(Slot slot) noexcept {
        std::optional<ContextValue> taken = std::move(values_[slot]);
        if (!taken) return taken;
        values_[slot].reset();
        --held_;
        return taken;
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
        for (std::size_t slot = 0; slot < values_.size(); ++slot)
            if (values_[slot]) visit(static_cast<Slot>(slot), *values_[slot]);
    }
    // The seeds no port names.
    const ValueMap& unnamed() const noexcept { return unnamed_; }

private:
    std::shared_ptr<const SlotPlan> plan_;
    std::vector<std::optional<ContextValue>> values_;
    std::size_t held_ = 0;
    ValueMap unnamed_;
};

}  // namespace quillrun
