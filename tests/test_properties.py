"""Property tests: random graphs against a small plain-Python model, and
random objects thrown at every argument of every method."""

import itertools
import re

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from quillrun import PyDag, PyGraph

NAMES = ["a", "b", "c", "d"]

# --- the model -----------------------------------------------------------------------


class ModelGraph:
    def __init__(self):
        self.nodes = []  # dicts: tag, id, deps, label, inputs, outputs, entry
        self.branches = []
        self.next_branch = 1
        self.live = True
        self.pending = []  # branch ids the next node joins
        self.joins = []  # (node id, branch position, tail id)

    def add(self, tag, label, inputs, outputs):
        node = {"tag": tag, "id": len(self.nodes), "deps": [len(self.nodes) - 1] if self.nodes else [],
                "label": label, "inputs": dict(inputs), "outputs": dict(outputs), "entry": False}
        self.nodes.append(node)
        self.joins += [(node["id"], b - 1, self.branches[b - 1].nodes[-1]["id"]) for b in self.pending]
        self.pending = []

    def can_join(self, ids):
        return all(1 <= b <= len(self.branches) and self.branches[b - 1].nodes for b in ids)

    def join(self, ids):
        self.pending += [b for b in dict.fromkeys(ids) if b not in self.pending]

    def branch(self, sub):
        bid = self.next_branch
        self.next_branch += 1
        if self.nodes and sub.nodes:
            sub.nodes[0]["deps"] = [self.nodes[-1]["id"]]
            sub.nodes[0]["entry"] = True
        self.branches.append(sub)
        sub.live = False
        return bid


def model_build(graph):
    nodes = [dict(n, deps=list(n["deps"])) for n in graph.nodes]

    def merge_branches(graph, renumber):
        merged = [merge(sub, renumber) for sub in graph.branches]
        for node, branch, tail in graph.joins:
            nodes[renumber[node]]["deps"].append(merged[branch][tail])

    def merge(sub, enclosing):
        base = len(nodes)
        renumber = {n["id"]: base + n["id"] for n in sub.nodes}
        for n in sub.nodes:
            n = dict(n)
            if n["entry"]:
                n["deps"] = [enclosing[d] if enclosing else d for d in n["deps"]]
            else:
                n["deps"] = [renumber[d] for d in n["deps"]]
            n["id"] = renumber[n["id"]]
            nodes.append(n)
        merge_branches(sub, renumber)
        return renumber

    merge_branches(graph, {n["id"]: n["id"] for n in graph.nodes})
    # Kahn, roots in node order, dependents in node order.
    indegree = {n["id"]: len(n["deps"]) for n in nodes}
    dependents = {n["id"]: [] for n in nodes}
    for n in nodes:
        for d in n["deps"]:
            dependents[d].append(n["id"])
    queue = [i for i in indegree if indegree[i] == 0]
    for i in queue:
        for x in dependents[i]:
            indegree[x] -= 1
            if indegree[x] == 0:
                queue.append(x)
    level = {}
    levels = []
    for i in queue:
        deps = nodes[i]["deps"]
        level[i] = 1 + max(level[d] for d in deps) if deps else 0
        if len(levels) <= level[i]:
            levels.append([])
        levels[level[i]].append(i)
    return nodes, queue, levels


def node_result(node):
    return {impl: f"{node['tag']}:{impl}" for impl in node["outputs"]} | {"extra": node["tag"]}


def run_node(node, context, seen):
    inputs = {impl: context[b] for b, impl in node["inputs"].items() if b in context}
    seen.append((node["tag"], inputs))
    result = node_result(node)
    return {b: result[impl] for impl, b in node["outputs"].items() if impl in result}


def model_sequential(nodes, order):
    context, seen = {}, []
    for i in order:
        context.update(run_node(nodes[i], context, seen))
    return context, seen


def model_levels(nodes, levels):
    context, seen = {}, []
    for level in levels:
        snapshot = dict(context)
        for i in level:
            context.update(run_node(nodes[i], snapshot, seen))
    return context, seen


def model_mermaid(nodes):
    lines = ["graph TD"]
    for n in nodes:
        lines.append(f'    {n["id"]}["{n["label"] if n["label"] is not None else "Node " + str(n["id"])}"]')
    for n in nodes:
        for d in dict.fromkeys(n["deps"]):
            written = set(nodes[d]["outputs"].values())
            labels = {f"{b} → {i}" for b, i in n["inputs"].items() if b in written}
            lines.append((d, n["id"], frozenset(labels)))
    lines += [f'    style {n["id"]} fill:#e1f5ff' for n in nodes if n["entry"]]
    return lines


EDGE = re.compile(r"^    (\d+) (?:-->\|(.*)\| |--> )(\d+)$")


def parse_mermaid(text):
    assert text.endswith("\n")
    parsed = []
    for line in text[:-1].split("\n"):
        match = EDGE.match(line)
        if match:
            labels = frozenset(match.group(2).split("<br/>")) if match.group(2) else frozenset()
            parsed.append((int(match.group(1)), int(match.group(3)), labels))
        else:
            parsed.append(line)
    return parsed


# --- strategies ----------------------------------------------------------------------

# Ports with distinct values, so that no two entries compete for one name.
def ports():
    return st.lists(st.tuples(st.sampled_from(NAMES), st.sampled_from(NAMES)), max_size=3).map(
        lambda pairs: [(k, v) for k, v in pairs if v not in {v2 for k2, v2 in pairs if k2 != k}]
    )


operations = st.lists(
    st.one_of(
        st.tuples(st.just("add"), st.integers(0, 3), st.one_of(st.none(), st.sampled_from(["", "x", 'q"[]'])), ports(), ports()),
        st.tuples(st.just("branch"), st.integers(0, 3), st.integers(0, 3)),
        st.tuples(st.just("join"), st.integers(0, 3), st.lists(st.integers(0, 4), min_size=1, max_size=3)),
    ),
    max_size=25,
)


def recorder(tag, log, result):
    def function(inputs, variant):
        log.append((tag, dict(inputs)))
        return dict(result)

    return function


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(operations, st.booleans())
def test_random_graphs_match_the_model(ops, as_dict):
    real = [PyGraph() for _ in range(4)]
    model = [ModelGraph() for _ in range(4)]
    log = []
    tags = itertools.count()
    for op in ops:
        if op[0] == "add":
            _, g, label, inputs, outputs = op
            if not model[g].live:
                continue
            tag = next(tags)
            model[g].add(tag, label, inputs, outputs)
            node = model[g].nodes[-1]
            real[g].add(recorder(tag, log, node_result(node)), label, dict(inputs) if as_dict else inputs,
                        dict(outputs) if as_dict else outputs)
        elif op[0] == "join":
            _, g, ids = op
            if not model[g].live:
                continue
            if not model[g].can_join(ids):
                with pytest.raises(ValueError, match="no branch|has no nodes"):
                    real[g].join(*ids)
                continue
            real[g].join(*ids)
            model[g].join(ids)
        else:
            _, g, h = op
            if g == h or not model[g].live or not model[h].live:
                continue
            if model[h].pending:
                with pytest.raises(ValueError, match="must be followed by add"):
                    real[g].branch(real[h])
                continue
            assert real[g].branch(real[h]) == model[g].branch(model[h])
    if not model[0].live:
        return
    if model[0].pending:
        with pytest.raises(ValueError, match="must be followed by add"):
            real[0].build()
        return
    nodes, order, levels = model_build(model[0])
    dag = real[0].build()

    assert [(n.id, n.label, n.dependencies, n.branch_entry, n.inputs, n.outputs) for n in dag.nodes] == [
        (n["id"], n["label"], tuple(n["deps"]), n["entry"], n["inputs"], n["outputs"]) for n in nodes
    ]
    assert dag.execution_order == tuple(order)
    assert dag.levels == tuple(map(tuple, levels))

    assert parse_mermaid(dag.to_mermaid()) == model_mermaid(nodes)

    expected, expected_seen = model_sequential(nodes, order)
    log.clear()
    assert dag.execute() == expected
    assert log == expected_seen

    expected, expected_seen = model_levels(nodes, levels)
    log.clear()
    assert dag.execute(parallel=True, max_threads=1) == expected
    assert log == expected_seen


# --- random objects at every argument ---------------------------------------------------


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def built_graph():
    g = PyGraph()
    g.build()
    return g


WEIRD = [
    None, True, False, 0, 1, -1, 2**64, 2**70, 1.5, float("nan"), "x", "", "\ud800", b"x", bytearray(b"x"),
    [], [("a", "b")], [("a",)], [("a", "b", "c")], [["a", "b"]], [("a", 1)], [(1, "a")], [("a", "\udc80")],
    {}, {"a": "b"}, {"a": 1}, {1: "a"}, {"\ud800": "a"}, (("a", "b"),), {("a", "b")}, frozenset(),
    object(), Index(3), Index(-3), Index(2**65), print, lambda i, v: {}, PyGraph, PyDag, type,
]
ALLOWED = (TypeError, ValueError, OverflowError, UnicodeEncodeError, RuntimeError, ImportError)
values = st.one_of(
    st.sampled_from(WEIRD),
    st.builds(PyGraph),
    st.builds(built_graph),
    st.builds(lambda: PyGraph().build()),
)
arguments = st.lists(values, max_size=5)
keywords = st.dictionaries(
    st.sampled_from(["function", "label", "inputs", "outputs", "subgraph", "parallel", "max_threads", "other",
                     "on_error", "on_node", "progress"]),
    values,
    max_size=3,
)


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.sampled_from(["add", "branch", "join", "build", "execute", "run", "to_mermaid", "PyGraph", "PyDag"]),
       arguments, keywords)
def test_any_arguments_raise_only_documented_errors(method, args, kwargs):
    g = PyGraph()
    g.add(lambda i, v: {"y": 1}, outputs={"y": "y"})
    dag = g.build() if method in ("execute", "run", "to_mermaid") else None
    target = {
        "add": lambda: g.add(*args, **kwargs),
        "branch": lambda: g.branch(*args, **kwargs),
        "join": lambda: g.join(*args, **kwargs),
        "build": lambda: g.build(*args, **kwargs),
        "execute": lambda: dag.execute(*args, **kwargs),
        "run": lambda: dag.run(*args, **kwargs),
        "to_mermaid": lambda: dag.to_mermaid(*args, **kwargs),
        "PyGraph": lambda: PyGraph(*args, **kwargs),
        "PyDag": lambda: PyDag(*args, **kwargs),
    }[method]
    try:
        target()
    except ALLOWED:
        pass
    # Whatever happened, the objects still work.
    if dag is not None:
        assert dag.execute() == {"y": 1}
        assert dag.to_mermaid().startswith("graph TD\n")
    else:
        try:
            g.add()
            g.build().execute()
        except ValueError as error:  # the call under test built or attached g
            assert "already been built" in str(error)
