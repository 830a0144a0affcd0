// The private functions behind the Dask runner.
#include "python_bindings/types/dask_support.hpp"

#include "python_bindings/bridge/args.hpp"
#include "python_bindings/bridge/callable_node.hpp"
#include "python_bindings/bridge/convert.hpp"
#include "python_bindings/bridge/failures.hpp"
#include "python_bindings/bridge/function_node.hpp"
#include "python_bindings/bridge/method.hpp"
#include "python_bindings/types/objects.hpp"
#include "python_bindings/run/records.hpp"
#include "python_bindings/types/wiring_check.hpp"

namespace quillrun::py {

namespace {

[[noreturn]] void raise_type(const char* function, const char* expected, PyObject* given) {
    PyErr_Format(PyExc_TypeError, "%s() takes %s, not '%s'", function, expected, Py_TYPE(given)->tp_name);
    throw PyError{};
}

// _node_failed(on_error, node, returned): what a run with `on_error` makes
// of the failed NodeRun `node` (`returned`: its callable returned no dict),
// by the rules of failures.hpp: the NodeError PyDag.run() would raise (with
// .run None) when the failure ends the run, else, once it is reported on
// sys.stderr as execute() reports it, whether the node's dependents are
// skipped.
PyObject* node_failed_function(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return run_method([&] {
        if (nargs != 3) {
            PyErr_SetString(PyExc_TypeError, "_node_failed() takes 3 arguments");
            throw PyError{};
        }
        const OnFailure on_failure = on_error_arg(args[0]);
        PyObject* node = args[1];
        if (!PyObject_TypeCheck(node, node_run_type)) raise_type("_node_failed", "a NodeRun", node);
        const int returned = PyObject_IsTrue(args[2]);
        if (returned < 0) throw PyError{};
        Ref error = Ref::checked(PyObject_GetAttrString(node, "error"));
        if (!returned && !PyExceptionInstance_Check(error.get()))
            raise_type("_node_failed", "a NodeRun holding an exception", error.get());
        if (on_failure == OnFailure::stop || (!returned && is_interrupt(error.get())))
            return make_node_error(node, Py_None);
        CallFailure failure{returned ? CallFailure::not_a_dict : CallFailure::raised, {},
                            returned ? Ref() : std::move(error)};
        report_failure(failure);
        return Ref::borrow(on_failure == OnFailure::skip_dependents ? Py_True : Py_False);
    });
}

PyObject* not_a_dict_function(PyObject*, PyObject* result) {
    return run_method([&] {
        return Ref::checked(PyObject_CallOneArg(PyExc_TypeError, make_str(not_a_dict_message(result)).get()));
    });
}

PyObject* raise_wiring_error_function(PyObject*, PyObject* problems) {
    return run_method([&]() -> Ref {
        if (!PyTuple_Check(problems) || PyTuple_GET_SIZE(problems) == 0)
            raise_type("_raise_wiring_error", "a non-empty tuple of WiringProblem", problems);
        raise_wiring_error(problems);
    });
}

// Per node: None for a node called as (inputs, variant) or with no callable;
// for a function node, (result names, tuple): the names of its results in the
// order the function returns them, and whether they come as a tuple.
PyObject* node_calls_function(PyObject*, PyObject* object) {
    return run_method([&] {
        if (!PyObject_TypeCheck(object, dag_type)) raise_type("_node_calls", "a PyDag", object);
        auto* py_dag = reinterpret_cast<PyDagObject*>(object);
        SharedBorrow borrow(py_dag);
        const NodeTable& nodes = py_dag->dag.nodes;
        Ref calls = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(nodes.size())));
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const auto* function = dynamic_cast<const PythonFunctionNode*>(nodes[i].function.get());
            Ref call = Ref::borrow(Py_None);
            if (function) {
                Ref names = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(function->results())));
                for (std::size_t r = 0; r < function->results(); ++r)
                    PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(r),
                                     make_str(nodes[i].output_mapping[r].first).release());
                call = Ref::checked(Py_BuildValue("(OO)", names.get(), function->returns_tuple() ? Py_True : Py_False));
            }
            PyTuple_SET_ITEM(calls.get(), static_cast<Py_ssize_t>(i), call.release());
        }
        return calls;
    });
}

// _function_result(function, result, count, tuple): the `count` results of a
// function node whose function returned `result`, as a tuple; the node's
// error where a tuple of `count` was due and `result` is not one.
PyObject* function_result_function(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return run_method([&] {
        if (nargs != 5) {
            PyErr_SetString(PyExc_TypeError, "_function_result() takes 5 arguments");
            throw PyError{};
        }
        const std::uint64_t id = to_u64(args[0]);
        const Py_ssize_t count = PyLong_AsSsize_t(args[3]);
        if (count < 0) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "_function_result(): count < 0");
            throw PyError{};
        }
        const int tuple = PyObject_IsTrue(args[4]);
        if (tuple < 0) throw PyError{};
        PyObject* result = args[2];
        if (is_awaitable(result)) raise_awaitable(node_name(id, args[1]).get(), result);
        if (!tuple) return count == 0 ? Ref::checked(PyTuple_New(0)) : Ref::checked(PyTuple_Pack(1, result));
        if (!PyTuple_Check(result) || PyTuple_GET_SIZE(result) != count)
            raise_not_a_tuple(node_name(id, args[1]).get(), result, static_cast<std::size_t>(count));
        return Ref::checked(PySequence_Tuple(result));
    });
}

}  // namespace

PyMethodDef dask_support_functions[] = {
    {"_node_failed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(node_failed_function)), METH_FASTCALL,
     "_node_failed($module, on_error, node, returned, /)\n--\n\nWhat a run with `on_error` makes of the failed "
     "NodeRun `node`\n(`returned`: its callable returned no dict): the NodeError PyDag.run() would\nraise (.run None) "
     "when the failure ends the run, else, once reported on\nsys.stderr as execute() reports it, whether the node's "
     "dependents are skipped."},
    {"_not_a_dict", not_a_dict_function, METH_O,
     "_not_a_dict($module, result, /)\n--\n\nThe TypeError kept for a node whose callable returned `result`, not a "
     "dict."},
    {"_raise_wiring_error", raise_wiring_error_function, METH_O,
     "_raise_wiring_error($module, problems, /)\n--\n\nRaises the WiringError that run(check=True) raises for "
     "`problems`."},
    {"_node_calls", node_calls_function, METH_O,
     "_node_calls($module, dag, /)\n--\n\nPer node of `dag`: None for a node called as (inputs, variant), or for a "
     "function node (the names of its results in return order, whether they come as a tuple)."},
    {"_function_result", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function_result_function)),
     METH_FASTCALL,
     "_function_result($module, id, label, result, count, tuple, /)\n--\n\nThe results of the function node id "
     "(labelled label, or None) whose function returned `result`, as a tuple,\nor the node's error."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace quillrun::py
