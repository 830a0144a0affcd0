import contextvars
import gc
import warnings
import weakref

import pytest

from quillrun import PyGraph


def total(rows):
    return sum(rows)


def scaled(rows, *, factor=2):
    return [r * factor for r in rows]


def bounds(rows):
    return min(rows), max(rows)


async def fetch(rows):
    return rows


async def stream(rows):
    yield rows


def run_one(function, seed, **node_args):
    g = PyGraph()
    g.add_function(function, **node_args)
    return g.build().run(seed, on_error="continue")


@pytest.mark.parametrize(
    "function, node_args, seed, written",
    [
        (total, {"returns": "total"}, {"rows": [1, 2]}, {"total": 3}),
        (scaled, {"returns": "out"}, {"rows": [1, 2]}, {"out": [2, 4]}),  # the default is used
        (scaled, {"returns": "out"}, {"rows": [1], "factor": 5}, {"out": [5]}),  # an optional read
        (bounds, {"returns": ("lo", "hi")}, {"rows": [3, 1, 2]}, {"lo": 1, "hi": 3}),
        (total, {"returns": None}, {"rows": [1]}, {}),
        (total, {"returns": "t", "inputs": {"data": "rows"}}, {"data": [4], "rows": [9]}, {"t": 4}),
        (lambda rows, x=0: (rows, x), {"returns": "t", "inputs": [("a", "rows"), ("b", "rows"), ("a", "x")]},
         {"a": 1, "b": 2}, {"t": (2, 1)}),  # a repeated context name keeps its last pair
        (lambda **kw: sorted(kw.items()), {"returns": "kw", "inputs": {"a": "x"}}, {"a": 1, "x": 2}, {"kw": [("x", 1)]}),
    ],
)
def test_calls_with_context_variables(function, node_args, seed, written):
    run = run_one(function, seed, **node_args)
    assert run.failed == ()
    assert run.context == seed | written


@pytest.mark.parametrize(
    "function, node_args, inputs, outputs, label",
    [
        (total, {"returns": "total"}, {"rows": "rows"}, {"return": "total"}, "total"),
        (bounds, {"returns": ("lo", "hi"), "label": "b"}, {"rows": "rows"}, {"return[0]": "lo", "return[1]": "hi"}, "b"),
        (scaled, {"inputs": {"r": "rows"}}, {"r": "rows", "factor": "factor"}, {}, "scaled"),
    ],
)
def test_node_info_shows_the_ports(function, node_args, inputs, outputs, label):
    g = PyGraph()
    g.add_function(function, **node_args)
    (node,) = g.build().nodes
    assert (node.function, node.inputs, node.outputs, node.label) == (function, inputs, outputs, label)


def test_required_parameters_come_first_in_the_inputs():
    def f(a=1, *, b, c, d=2):
        pass

    g = PyGraph()
    g.add_function(f)
    assert list(g.build().nodes[0].inputs) == ["b", "c", "a", "d"]


def test_an_ordinary_node_in_order_levels_and_diagram():
    functional, plain = PyGraph(), PyGraph()
    functional.add_function(lambda: 1, "x")
    plain.add(lambda i, v: {"x": 1}, "<lambda>", outputs={"x": "x"})
    for g in (functional, plain):
        sub = PyGraph()
        sub.add(None, "side")
        g.join(g.branch(sub))
    functional.add_function(lambda x: x + 1, "y", label="next")
    plain.add(lambda i, v: {"y": i["x"] + 1}, "next", inputs={"x": "x"}, outputs={"y": "y"})
    a, b = functional.build(), plain.build()
    assert (a.levels, a.execution_order, a.to_mermaid()) == (b.levels, b.execution_order, b.to_mermaid())
    assert a.execute(parallel=True) == b.execute() == {"x": 1, "y": 2}


@pytest.mark.parametrize(
    "returned, error, message",
    [([1, 2], TypeError, "node 0 (<lambda>) returned 'list' where returns names a tuple of 2"),
     ((1,), ValueError, "node 0 (<lambda>) returned a tuple of 1 items where returns names 2"),
     ((1, 2, 3), ValueError, "node 0 (<lambda>) returned a tuple of 3 items where returns names 2")],
)
def test_a_tuple_return_of_another_shape_fails_the_node(returned, error, message):
    run = run_one(lambda: returned, {}, returns=("a", "b"))
    (failed,) = run.failed
    assert type(failed.error) is error and run.context == {}
    assert str(failed.error) == message  # named as every other failure names a node


def test_the_node_is_named_by_its_id_in_the_built_dag():
    g = PyGraph()
    g.add(None)
    g.add_function(lambda: 1, ("a", "b"))
    g.add(None)
    sub = PyGraph()
    sub.add_function(lambda: (1,), ("a", "b"), label="split")
    g.branch(sub)  # merged after the main chain: id 3
    errors = sorted(str(n.error) for n in g.build().run(on_error="continue").failed)
    assert errors == ["node 1 (<lambda>) returned 'int' where returns names a tuple of 2",
                      "node 3 (split) returned a tuple of 1 items where returns names 2"]


class AsyncCall:
    async def __call__(self, rows):
        return rows


@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("function", [AsyncCall(), lambda rows: fetch(rows)], ids=["async-call", "hands-back"])
@pytest.mark.parametrize("returns", ["y", ("y", "z"), None])
def test_an_awaitable_returned_fails_the_node_without_a_warning(function, returns, parallel):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g = PyGraph()
        g.add_function(function, returns)
        run = g.build().run({"rows": [1]}, parallel=parallel, on_error="continue")
        gc.collect()
    (failed,) = run.failed
    assert type(failed.error) is TypeError
    name = "node 0" if failed.label is None else f"node 0 ({failed.label})"  # an AsyncCall() has no __name__
    assert str(failed.error) == f"{name} returned an awaitable ('coroutine'), which nodes do not await"
    assert run.context == {"rows": [1]} and caught == []


def test_a_missing_required_variable_fails_the_call():
    run = run_one(total, {}, returns="t")
    assert isinstance(run.failed[0].error, TypeError) and "rows" in str(run.failed[0].error)


def test_workers_see_the_callers_contextvars():
    var = contextvars.ContextVar("var")
    g = PyGraph()
    g.add(None, "root")
    for name in ("a", "b"):
        sub = PyGraph()
        sub.add_function(lambda: var.get(), name)
        g.branch(sub)
    var.set("seen")
    assert g.build().run(parallel=True).context == {"a": "seen", "b": "seen"}


class Unsigned:
    __signature__ = "not a signature"

    def __call__(self):
        pass


@pytest.mark.parametrize(
    "args, kwargs, error, words",
    [
        ((1,), {}, TypeError, "argument 'function'"),
        ((total, 3), {}, TypeError, "returns must be"),
        ((total, ("a", 1)), {}, TypeError, "returns must be"),
        ((total, ()), {}, ValueError, "returns=()"),
        ((total, ""), {}, ValueError, "returns names an empty name"),
        ((fetch, "y"), {}, TypeError, "is a coroutine function (async def): nodes do not await"),
        ((stream, "y"), {}, TypeError, "is an async generator function (async def)"),
        ((total, ("a", "")), {}, ValueError, "returns names an empty name"),
        ((total, ("a", "a")), {}, ValueError, "'a' twice"),
        ((total,), {"inputs": {"x": "nope"}}, ValueError, "not a parameter"),
        ((total,), {"inputs": {"a": "rows", "b": "rows"}}, ValueError, "two context variables"),
        ((scaled,), {"inputs": {"factor": "rows"}}, ValueError, "both parameters"),
        ((total,), {"inputs": 5}, ValueError, "dict or list"),
        ((total,), {"label": 5}, TypeError, "argument 'label'"),
        ((lambda x, /: x,), {}, TypeError, "positional-only"),
        ((max,), {}, TypeError, "cannot read the parameters"),
        ((Unsigned(),), {}, TypeError, "cannot read the parameters"),
        ((total, "t", "label"), {}, TypeError, "positional"),
    ],
)
def test_refuses_bad_arguments_and_changes_nothing(args, kwargs, error, words):
    g = PyGraph()
    g.add_function(total, "first")
    with pytest.raises(error, match=words.replace("(", r"\(").replace(")", r"\)")):
        g.add_function(*args, **kwargs)
    g.add_function(bounds, ("lo", "hi"))
    dag = g.build()
    assert [n.label for n in dag.nodes] == ["total", "bounds"] and dag.nodes[1].dependencies == (0,)


def test_refuses_a_built_graph():
    g = PyGraph()
    g.build()
    with pytest.raises(ValueError, match="already been built"):
        g.add_function(total)


def test_optional_positional_only_and_star_args_are_never_passed():
    def f(a=1, /, *rest, b):
        return (a, rest, b)

    assert run_one(f, {"a": 9, "rest": 9, "b": 2}, returns="r").context["r"] == (1, (), 2)


class Holder:
    dag = None


def test_a_function_that_holds_its_dag_is_collected():
    g = PyGraph()
    holder = Holder()
    g.add_function(lambda: holder, "h")
    holder.dag = g.build()
    ref = weakref.ref(holder)
    del holder, g
    gc.collect()
    assert ref() is None
