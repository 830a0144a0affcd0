// Filling the private C API capsule.
#include "python_bindings/types/c_api.hpp"

#include "python_bindings/bridge/callable_node.hpp"
#include "python_bindings/bridge/convert.hpp"
#include "python_bindings/bridge/method.hpp"
#include "python_bindings/types/objects.hpp"
#include "python_bindings/runtime/gil.hpp"
#include "python_bindings/runtime/panic.hpp"
#include "python_bindings/runtime/refpool.hpp"

namespace quillrun::py {

namespace {

// Each entry runs its body inside run_method, so a C++ exception reaches the C caller as a NULL
// return with a Python exception set.
PyObject* api_to_python(const ContextValue& value) {
    return run_method([&] { return to_python(value); });
}

PyObject* api_wrap_dag(Dag& dag) {
    return run_method([&] { return wrap_dag(std::move(dag)); });
}

NodeFunctionPtr api_callable_node(PyObject* callable) { return std::make_shared<const PythonCallableNode>(callable); }

void api_pending_counts(std::size_t* increments, std::size_t* decrements) {
    std::tie(*increments, *decrements) = pending_change_counts();
}

// Kept at namespace scope for the module's lifetime: the capsule points into it and is made with
// no destructor.
CApi api;

}  // namespace

PyObject* make_c_api_capsule() {
    // The panic type is checked after the struct is filled and before any capsule exists, so no
    // capsule is ever handed out with a NULL panic_type.
    api = CApi{c_api_version, &python_object_ops, api_to_python, api_wrap_dag, api_callable_node,
               api_pending_counts, apply_pending_changes, panic_exception_type(), delay_thread_states};
    if (!api.panic_type) return nullptr;
    return PyCapsule_New(&api, c_api_name, nullptr);
}

}  // namespace quillrun::py
