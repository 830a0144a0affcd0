// The message of a failure caught around a node run.
#include "dag/run/node_call.hpp"

namespace quillrun {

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
