import pytest

from quillrun import PyGraph


def graph(*labels):
    g = PyGraph()
    for label in labels:
        g.add(label=label)
    return g


def edges(dag):
    """The dependency edges of a built dag, as (from, to) pairs of ints."""
    lines = dag.to_mermaid().splitlines()
    return [tuple(int(part) for part in line.split(" --> ")) for line in lines if " --> " in line]


def entries(dag):
    return [int(line.split()[1]) for line in dag.to_mermaid().splitlines() if line.startswith("    style")]


def test_branch_ids_and_fork_points():
    g = graph("a")
    s, t = graph("x", "y"), graph("t")
    assert g.branch(s) == 1
    assert g.branch(t) == 2
    g.add(label="c")
    u = graph("u")
    assert g.branch(u) == 3
    dag = g.build()
    # nodes: a 0, c 1, x 2, y 3, t 4, u 5
    assert edges(dag) == [(0, 1), (0, 2), (2, 3), (0, 4), (1, 5)]
    assert entries(dag) == [2, 4, 5]


def test_worked_example_with_nested_branch():
    g = graph("a", "b")
    branch = graph("x", "y")
    branch.branch(graph("p"))
    g.branch(branch)
    dag = g.build()
    assert dag.to_mermaid() == (
        'graph TD\n    0["a"]\n    1["b"]\n    2["x"]\n    3["y"]\n    4["p"]\n'
        "    0 --> 1\n    1 --> 2\n    2 --> 3\n    3 --> 4\n"
        "    style 2 fill:#e1f5ff\n    style 4 fill:#e1f5ff\n"
    )


def test_nested_branches_merge_depth_first():
    g = graph("a")
    first = graph("f1", "f2")
    first.branch(graph("n1"))  # forks from f2
    g.branch(first)
    g.branch(graph("s"))
    dag = g.build()
    assert dag.to_mermaid().splitlines()[1:6] == ['    0["a"]', '    1["f1"]', '    2["f2"]', '    3["n1"]', '    4["s"]']
    assert edges(dag) == [(0, 1), (1, 2), (2, 3), (0, 4)]
    assert entries(dag) == [1, 3, 4]


def test_branch_into_empty_graph_makes_a_root():
    g = PyGraph()
    assert g.branch(graph("s")) == 1
    g.add(label="a")
    dag = g.build()
    assert edges(dag) == []
    assert entries(dag) == []


def test_empty_subgraph_keeps_its_nested_branches():
    g = graph("a")
    empty = PyGraph()
    empty.branch(graph("n"))  # attached while empty: n has no fork point
    assert g.branch(empty) == 1
    assert g.branch(graph("t")) == 2
    dag = g.build()
    assert dag.to_mermaid().splitlines()[1:4] == ['    0["a"]', '    1["n"]', '    2["t"]']
    assert edges(dag) == [(0, 2)]


def test_nested_fork_point_translates_through_enclosing_branch():
    g = graph("a", "b", "c")
    s = graph("s0", "s1")
    s.branch(graph("deep"))  # forks from s1, which becomes id 4
    g.branch(s)
    assert (4, 5) in edges(g.build())


def test_refused_branches_change_nothing():
    g = graph("a")
    s = graph("x")
    assert g.branch(s) == 1
    with pytest.raises(ValueError, match="^Graph has already been built or consumed$"):
        s.add()
    with pytest.raises(ValueError, match="^Subgraph has already been built or consumed$"):
        g.branch(s)
    with pytest.raises(ValueError, match="^Graph has already been built$"):
        s.build()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        g.branch(g)
    with pytest.raises(TypeError):
        g.branch("not a graph")
    # No refusal advanced the branch counter, and g is still usable.
    assert g.branch(graph("y")) == 2


def test_branch_on_built_graph_leaves_subgraph():
    g = graph("a")
    g.build()
    s = graph("x")
    with pytest.raises(ValueError, match="^Graph has already been built or consumed$"):
        g.branch(s)
    assert s.build().to_mermaid() == 'graph TD\n    0["x"]\n'


def test_build_twice():
    g = graph("a")
    g.build()
    with pytest.raises(ValueError, match="^Graph has already been built$"):
        g.build()


def test_empty_graph_builds_empty_dag():
    dag = PyGraph().build()
    assert dag.execute() == {} and dag.execute(parallel=True) == {}
    assert dag.to_mermaid() == "graph TD\n"


def test_deep_nesting_and_long_chains_do_not_exhaust_the_stack():
    inner = graph("leaf")
    for depth in range(100_000):
        outer = graph(f"n{depth}")
        outer.branch(inner)
        inner = outer
    dag = inner.build()
    assert dag.execute() == {}
    assert dag.to_mermaid().count("style") == 100_000
    del dag

    inner = graph("leaf")
    for depth in range(100_000):
        outer = graph()
        outer.branch(inner)
        inner = outer
    del inner  # a deep graph destroyed without a build
