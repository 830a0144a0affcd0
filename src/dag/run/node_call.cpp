// The message of a failure caught around a node run, and what a call tells
// of its node.
#include "dag/run/node_call.hpp"

namespace quillrun {

NodeId NodeCall::node_id() const noexcept { return nodes ? nodes->id(position) : 0; }

const std::string* NodeCall::node_label() const noexcept {
    if (!nodes) return nullptr;
    const std::optional<Var> label = nodes->label_number(position);
    return label ? &nodes->label_text(*label) : nullptr;
}

std::string what_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace quillrun
