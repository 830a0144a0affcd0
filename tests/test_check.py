import random

import pytest

import quillrun
from quillrun import PyGraph

VARIABLES = ["a", "b", "c", "d", "e"]


def noop(inputs, variant):
    return {}


# --- a plain-Python model of the check, from ancestor sets ---------------------------


def ancestors_of(nodes):
    """Node id -> set of ids it depends on, directly or not."""
    deps = {n.id: set(n.dependencies) for n in nodes}
    memo = {}
    for start in deps:
        stack, seen = [start], set()
        while stack:
            for d in deps.get(stack.pop(), ()):
                if d not in seen:
                    seen.add(d)
                    stack.append(d)
        memo[start] = seen
    return memo


def model(dag, required, seeded):
    """(kind, node, variable) of every problem: missing variables and unordered reads
    judged for variables whose writers are ordered, unordered writes per variable."""
    order = list(dag.execution_order)
    nodes = {n.id: n for n in dag.nodes}
    ancestors = ancestors_of(dag.nodes)
    ordered = lambda x, y: x in ancestors[y] or y in ancestors[x]  # noqa: E731
    writers = {}
    for i in order:
        for variable in set(nodes[i].outputs.values()):
            writers.setdefault(variable, []).append(i)
    chained = {v: all(ordered(x, y) for x in w for y in w if x != y) for v, w in writers.items()}
    problems = set()
    for v, w in writers.items():
        if not chained[v]:
            problems.add(("unordered_writes", None, v))
    for i in order:
        for k, variable in enumerate(nodes[i].inputs):
            others = [w for w in writers.get(variable, []) if w != i]
            if not chained.get(variable, True):
                continue
            if any(not ordered(w, i) for w in others):
                problems.add(("unordered_read", i, variable))
            elif k < required[i] and variable not in seeded and not any(w in ancestors[i] for w in others):
                problems.add(("missing_variable", i, variable))
    return problems


def observed(dag, seeded):
    found = set()
    for p in dag.check(seeded):
        # unordered writes: one report per variable is enough to compare
        found.add((p.kind, None if p.kind == "unordered_writes" else p.node, p.variable))
    return found


def comparable(found, dag):
    """Leaves out reads of variables whose writers are unordered: judged by nearest writers."""
    unordered = {v for kind, _, v in found if kind == "unordered_writes"}
    return {p for p in found if p[0] == "unordered_writes" or p[2] not in unordered}


def make_function(rng, reads, writes):
    required = rng.randint(0, len(reads))
    params = [f"{v}" for v in reads[:required]] + [f"{v}=None" for v in reads[required:]]
    source = f"def f({', '.join(params)}):\n    return {tuple(None for _ in writes)!r}\n"
    space = {}
    exec(source, space)
    return space["f"], required


def random_graph(rng, required, counter, depth=0):
    """A PyGraph of random nodes, branches and joins; and whether it has nodes."""
    g = PyGraph()
    branches = []
    has_nodes = False
    for _ in range(rng.randint(1, 6)):
        roll = rng.random()
        if roll < 0.3 and depth < 3:
            sub, sub_has_nodes = random_graph(rng, required, counter, depth + 1)
            branch = g.branch(sub)
            if sub_has_nodes:
                branches.append(branch)
            continue
        has_nodes = True
        if roll < 0.5 and branches:
            g.join(*rng.sample(branches, rng.randint(1, len(branches))))
        reads = rng.sample(VARIABLES, rng.randint(0, 2))
        writes = rng.sample(VARIABLES, rng.randint(0, 2))
        label = f"n{len(counter)}"
        counter.append(label)
        if rng.random() < 0.5:
            g.add(noop, label, inputs={v: v for v in reads}, outputs={v: v for v in writes})
            required[label] = len(reads)
        else:
            function, required[label] = make_function(rng, reads, writes)
            g.add_function(function, tuple(writes) or None, label=label)
    return g, has_nodes


@pytest.mark.parametrize("seed", range(300))
def test_built_pipelines_match_the_model(seed):
    rng = random.Random(seed)
    required_by_label, counter = {}, []
    dag = random_graph(rng, required_by_label, counter)[0].build()
    required = {n.id: required_by_label[n.label] for n in dag.nodes}
    seeded = set(rng.sample(VARIABLES, rng.randint(0, 2)))
    found = observed(dag, seeded)
    assert comparable(found, dag) == model(dag, required, seeded)


@pytest.mark.parametrize("seed", range(100))
def test_arbitrary_dags_match_the_model(core, seed):
    rng = random.Random(seed)
    count = rng.randint(1, 25)
    specs = []
    for i in range(count):
        deps = rng.sample(range(i), min(i, rng.randint(0, 3)))
        specs.append(
            {
                "id": i,
                "deps": deps,
                "inputs": {v: v for v in rng.sample(VARIABLES, rng.randint(0, 2))},
                "outputs": {v: v for v in rng.sample(VARIABLES, rng.randint(0, 2))},
            }
        )
    rng.shuffle(specs)  # positions need not follow ids
    dag = core.make_dag(specs)
    found = observed(dag, set())
    assert comparable(found, dag) == model(dag, {i: 0 for i in range(count)}, set())


def test_cycles_and_dangling_dependencies_are_left_out(core):
    dag = core.make_dag(
        [
            {"id": 0, "deps": [], "outputs": {"v": "x"}},
            {"id": 1, "deps": [2], "inputs": {"x": "x"}, "outputs": {"v": "x"}},
            {"id": 2, "deps": [1], "outputs": {"v": "x"}},
            {"id": 3, "deps": [99], "outputs": {"v": "x"}},
        ]
    )
    assert dag.check() == ()


# --- what a user sees ---------------------------------------------------------------


def sales_pipeline(join=True):
    g = PyGraph()
    g.add_function(lambda path: [1, 2, 3], "rows", label="load")
    sub = PyGraph()
    sub.add_function(lambda rows: sum(rows), "total", label="total")
    branch = g.branch(sub)
    if join:
        g.join(branch)
    g.add_function(lambda total, rows: f"{total}/{len(rows)}", "report", label="report")
    return g.build()


def test_a_sound_pipeline_has_no_problems():
    dag = sales_pipeline()
    assert dag.check({"path": "x.csv"}) == () == dag.check(["path"])
    assert dag.run({"path": "x.csv"}, check=True).context["report"] == "6/3"


def test_problems_are_records_naming_the_node():
    dag = sales_pipeline(join=False)
    missing, unordered = dag.check()
    assert missing == ("missing_variable", 0, "load", "path", None, missing.message)
    assert missing.message == "node 0 (load) reads 'path', which no node before it writes and the inputs do not give"
    assert (unordered.kind, unordered.node, unordered.label, unordered.variable, unordered.other) == (
        "unordered_read",
        1,
        "report",
        "total",
        2,
    )
    assert "node 2 (total) writes" in unordered.message and "joined" in unordered.message


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"on_error": "bogus"}, ValueError, "^on_error must be"),
        ({"on_node": 5}, TypeError, "^argument 'on_node'"),
        ({"results": 5}, TypeError, "^argument 'results'"),
        ({"max_threads": -1}, OverflowError, "negative"),
        ({"progress": 2}, TypeError, "^argument 'progress'"),
    ],
)
def test_run_with_check_tells_of_a_bad_argument_before_the_wiring(kwargs, error, message):
    g = PyGraph()
    g.add_function(lambda rows: rows, "head")  # rows is neither written nor given
    with pytest.raises(error, match=message) as caught:
        g.build().run(check=True, **kwargs)
    assert not isinstance(caught.value, quillrun.WiringError)


def test_run_with_check_raises_before_any_node_starts():
    started = []
    g = PyGraph()
    g.add_function(lambda: started.append(1), None, label="first")
    g.add_function(lambda rows, limit: rows[:limit], "head", label="head")
    dag = g.build()
    with pytest.raises(quillrun.WiringError) as caught:
        dag.run({"limit": 2}, check=True)
    assert started == [] and isinstance(caught.value, ValueError)
    (problem,) = caught.value.problems
    assert str(caught.value) == "1 wiring problem:\n  - " + problem.message
    assert problem.variable == "rows"


def test_unordered_writes():
    g = PyGraph()
    g.add(None, "root")
    for name in ("left", "right"):
        sub = PyGraph()
        sub.add_function(lambda: 1, "x", label=name)
        g.branch(sub)
    (problem,) = g.build().check()
    assert (problem.kind, problem.node, problem.other, problem.variable) == ("unordered_writes", 2, 1, "x")
    assert problem.message.startswith("nodes 1 (left) and 2 (right) both write 'x'")


def test_optional_parameters_and_seeds_are_not_missing():
    g = PyGraph()
    g.add_function(lambda rows, limit=10: rows[:limit], "head")
    dag = g.build()
    assert [p.variable for p in dag.check()] == ["rows"]
    assert dag.check({"rows": []}) == ()


def test_a_node_reading_what_it_writes_later_needs_a_writer_before():
    g = PyGraph()
    g.add(lambda i, v: {"n": i["n"] + 1}, "inc", inputs={"n": "n"}, outputs={"n": "n"})
    g.add(lambda i, v: {"n": i["n"] + 1}, "inc again", inputs={"n": "n"}, outputs={"n": "n"})
    assert [(p.kind, p.node) for p in g.build().check()] == [("missing_variable", 0)]


class Callable2:
    def __call__(self, inputs, variant):
        return {}


class Callable1:
    def __call__(self, inputs):
        return {}


def two(a, b):
    return {}


@pytest.mark.parametrize(
    "function, ok",
    [
        (lambda i, v: {}, True),
        (lambda i, v=None, *rest, k=1: {}, True),
        (lambda *args: {}, True),
        (lambda i, v, extra=1: {}, True),
        (Callable2(), True),
        (Callable2().__call__, True),
        (print, True),  # a builtin: its signature says it takes anything
        (max, True),  # no signature: passes
        (lambda i: {}, False),
        (lambda i, v, w: {}, False),
        (lambda i, v, *, k: {}, False),
        (lambda: {}, False),
        (Callable1(), False),
        (two.__get__(1), False),  # a bound method taking one more
    ],
)
def test_add_callables_are_checked_for_the_call(function, ok):
    g = PyGraph()
    g.add(function, "node")
    problems = g.build().check()
    assert problems == () if ok else [p.kind for p in problems] == ["bad_signature"]
    if not ok:
        assert problems[0].message.startswith("node 0 (node) has a callable that cannot be called as ")


@pytest.mark.parametrize("inputs", [5, [1], {1: "x"}])
def test_check_refuses_bad_inputs(inputs):
    with pytest.raises(TypeError, match="argument 'inputs'"):
        sales_pipeline().check(inputs)
