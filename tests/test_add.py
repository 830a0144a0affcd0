import sys

import pytest

from quillrun import PyGraph


def produce(values):
    return lambda inputs, variant: dict(values)


def inputs_seen(inputs=None, outputs=None, context=None):
    """Runs a producer writing `context` then one node with the given ports;
    returns what that node received and the final context."""
    seen = []

    def consumer(inputs, variant):
        seen.append(inputs)
        return {"r": "R", "s": "S"}

    g = PyGraph()
    context = context or {"a": "A", "b": "B", "x": "X"}
    g.add(produce(context), outputs={k: k for k in context})
    g.add(consumer, inputs=inputs, outputs=outputs)
    result = g.build().execute()
    return seen[0], result


@pytest.mark.parametrize(
    "inputs, expected",
    [
        ({"a": "p", "b": "q"}, {"p": "A", "q": "B"}),
        ([("a", "p"), ("b", "q")], {"p": "A", "q": "B"}),
        ([("a", "p"), ("a", "q")], {"q": "A"}),  # the last pair wins
        ([], {}),
        ({}, {}),
        (None, {}),
        ({"missing": "m", "a": "p"}, {"p": "A"}),
    ],
)
def test_input_forms(inputs, expected):
    seen, _ = inputs_seen(inputs=inputs)
    assert seen == expected


def test_two_context_names_into_one_parameter_keep_one():
    seen, _ = inputs_seen(inputs=[("a", "p"), ("b", "p")])
    assert list(seen) == ["p"] and seen["p"] in ("A", "B")


@pytest.mark.parametrize(
    "outputs, expected",
    [
        ({"r": "total"}, {"total": "R"}),
        ([("r", "total"), ("s", "other")], {"total": "R", "other": "S"}),
        ([("r", "one"), ("r", "two")], {"two": "R"}),
        ([("unknown", "u")], {}),
        (None, {}),
    ],
)
def test_output_forms(outputs, expected):
    _, result = inputs_seen(outputs=outputs, context={"a": "A"})
    assert result == {"a": "A", **expected}


class StrSub(str):
    pass


class DictSub(dict):
    pass


class ListSub(list):
    pass


def test_subclasses_are_accepted():
    seen, _ = inputs_seen(inputs=DictSub({StrSub("a"): StrSub("p")}))
    assert seen == {"p": "A"}
    seen, _ = inputs_seen(inputs=ListSub([(StrSub("a"), "p")]))
    assert seen == {"p": "A"}


@pytest.mark.parametrize(
    "inputs, outputs, exc_type, message",
    [
        ((("x", "a"),), None, ValueError, "inputs/outputs must be a dict or list of tuples"),
        ("x", None, ValueError, "inputs/outputs must be a dict or list of tuples"),
        ({("x", "a")}, None, ValueError, "inputs/outputs must be a dict or list of tuples"),
        (iter([("x", "a")]), None, ValueError, "inputs/outputs must be a dict or list of tuples"),
        ([["x", "a"]], None, TypeError, "'list' object cannot be converted to 'PyTuple'"),
        ([("x", "a", "b")], None, ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ([("x",)], None, ValueError, "expected tuple of length 2, but got tuple of length 1"),
        ({"x": 1}, None, TypeError, "'int' object cannot be converted to 'PyString'"),
        ({1: "x"}, None, TypeError, "'int' object cannot be converted to 'PyString'"),
        ([("x", 1)], None, TypeError, "'int' object cannot be converted to 'PyString'"),
        ([(1, "x")], None, TypeError, "'int' object cannot be converted to 'PyString'"),
        ([("x", "a"), 7], None, TypeError, "'int' object cannot be converted to 'PyTuple'"),
        ({"x": "a"}, 5, ValueError, "inputs/outputs must be a dict or list of tuples"),
        ({"x": 1}, 5, TypeError, "'int' object cannot be converted to 'PyString'"),  # inputs first
        (None, [("r", None)], TypeError, "'NoneType' object cannot be converted to 'PyString'"),
    ],
)
@pytest.mark.parametrize("callable_node", [True, False])
def test_malformed_ports_are_refused_and_add_nothing(inputs, outputs, exc_type, message, callable_node):
    def function(inputs, variant):
        return {}

    g = PyGraph()
    g.add(label="first")
    before = sys.getrefcount(function)
    with pytest.raises(exc_type) as info:
        g.add(function if callable_node else None, "bad", inputs, outputs)
    assert type(info.value) is exc_type and str(info.value) == message
    assert info.value.__cause__ is None
    assert sys.getrefcount(function) == before
    g.add(label="next")
    # The failed add used no id: "next" is node 1, depending on node 0.
    assert g.build().to_mermaid() == 'graph TD\n    0["first"]\n    1["next"]\n    0 --> 1\n'


@pytest.mark.parametrize("ports", [{"\udc80": "x"}, [("a", "\udc80")]])
def test_unencodable_port_name_raises_unicode_error(ports):
    g = PyGraph()
    with pytest.raises(UnicodeEncodeError):
        g.add(inputs=ports)
    with pytest.raises(UnicodeEncodeError):
        g.add(produce({}), outputs=ports)
    assert g.build().to_mermaid() == "graph TD\n"


def ported_diagram(function, inputs, outputs):
    """The diagram of a node with these ports between a node writing every
    context name they read and one reading every name they write: its edges
    show both port maps, in their order."""

    def pairs(ports):
        return list(ports.items()) if isinstance(ports, dict) else list(ports or [])

    g = PyGraph()
    g.add(outputs={name: name for name, _ in pairs(inputs)})
    g.add(function, "tested", inputs, outputs)
    g.add(inputs={name: name for _, name in pairs(outputs)})
    return g.build().to_mermaid()


@pytest.mark.parametrize(
    "ports",
    [
        None,
        {},
        [],
        {"a": "p", "b": "q"},
        [("a", "p"), ("b", "q")],
        [("a", "p"), ("a", "q"), ("b", "r"), ("a", "s")],  # a keeps its first place and last value
        {"é": "ü", "\U0001f600": "x"},
        DictSub({StrSub("a"): StrSub("p")}),
        ListSub([(StrSub("a"), "p")]),
        [(f"k{i % 5}", f"p{i}") for i in range(12)],
        [(f"k{i}", f"p{i}") for i in range(20)],
    ],
)
def test_no_op_nodes_take_ports_as_function_nodes_do(ports):
    reference = ported_diagram(produce({}), ports, ports)
    assert ported_diagram(None, ports, ports) == reference
    assert "tested" in reference


def test_add_returns_none_and_chains_ids():
    g = PyGraph()
    assert g.add() is None
    with pytest.raises(AttributeError):
        g.add().add()
    g.add(label="")
    g.add(label="last")
    assert g.build().to_mermaid() == (
        'graph TD\n    0["Node 0"]\n    1["Node 1"]\n    2[""]\n    3["last"]\n'
        "    0 --> 1\n    1 --> 2\n    2 --> 3\n"
    )


def test_graphs_number_their_nodes_independently():
    a, b = PyGraph(), PyGraph()
    a.add()
    a.add()
    b.add()
    assert b.build().to_mermaid() == 'graph TD\n    0["Node 0"]\n'


def test_function_references_follow_the_nodes():
    def function(inputs, variant):
        return {}

    base = sys.getrefcount(function)
    g = PyGraph()
    g.add(function)
    g.add(function)
    assert sys.getrefcount(function) == base + 2
    dag = g.build()
    assert sys.getrefcount(function) == base + 2
    del g
    assert sys.getrefcount(function) == base + 2
    dag.execute()
    dag.execute(parallel=True)
    assert sys.getrefcount(function) == base + 2
    del dag
    assert sys.getrefcount(function) == base


def test_non_callable_function_fails_at_run_time(capsys):
    g = PyGraph()
    g.add(42, outputs={"x": "x"})
    assert g.build().execute() == {}
    assert "TypeError: 'int' object is not callable" in capsys.readouterr().err


@pytest.mark.parametrize(
    "method, message",
    [
        (lambda g: g.add(), "Graph has already been built or consumed"),
        (lambda g: g.branch(PyGraph()), "Graph has already been built or consumed"),
        (lambda g: g.build(), "Graph has already been built"),
    ],
)
def test_built_graph_refuses_further_use(method, message):
    g = PyGraph()
    g.add()
    g.build()
    with pytest.raises(ValueError) as info:
        method(g)
    assert str(info.value) == message


def test_label_type_is_checked_before_the_state():
    g = PyGraph()
    g.build()
    with pytest.raises(TypeError, match="^argument 'label': 'int' object cannot be converted to 'PyString'$"):
        g.add(label=3)


def test_many_ports_keep_the_last_value_of_each_key():
    context = {f"k{j}": j for j in range(20)}
    inputs = [(f"k{i % 20}", f"p{i}") for i in range(40)]  # every key twice: the second pair wins
    seen, _ = inputs_seen(inputs=inputs, context=context)
    assert seen == {f"p{j + 20}": j for j in range(20)}
