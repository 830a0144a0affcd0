"""PyDataGraph: a node depends on the writer of each variable it reads, plus
the nodes it is told to follow; everything else about the DAG is PyGraph's."""

import functools
import gc
import inspect
import random
import weakref

import pytest

import quillrun
from quillrun import PyDataGraph, PyGraph


def raw(path):
    return [3, 1, 2, 3]


def rows(raw):
    return sorted(set(raw))


def total(rows):
    return sum(rows)


def top(rows, limit=2):
    return rows[-limit:]


def report(total, top):
    return f"{total} {top}"


def bounds(rows):
    return min(rows), max(rows)


def pipeline():
    g = PyDataGraph()
    g.add_functions(report, top, total, rows, raw)  # add order decides nothing but ties
    return g


def test_nodes_depend_on_the_writers_of_what_they_read():
    dag = pipeline().build()
    labels = [n.label for n in dag.nodes]
    assert labels == ["report", "top", "total", "rows", "raw"]
    assert [n.dependencies for n in dag.nodes] == [(2, 1), (3,), (3,), (4,), ()]
    assert dag.levels == ((4,), (3,), (1, 2), (0,))  # top and total share a level, in add order
    assert dag.execution_order == (4, 3, 1, 2, 0)
    assert dag.nodes[1].inputs == {"rows": "rows", "limit": "limit"} and dag.nodes[1].outputs == {"return": "top"}


def test_runs_as_any_dag_in_every_mode():
    dag = pipeline().build()
    expected = {"path": "p", "raw": [3, 1, 2, 3], "rows": [1, 2, 3], "total": 6, "top": [2, 3], "report": "6 [2, 3]"}
    assert dag.run({"path": "p"}).context == expected
    assert dag.run({"path": "p"}, parallel=True).context == expected
    assert dag.execute(parallel=True) == {}  # no path: raw fails, so does everything after it
    assert dag.run({"path": "p", "limit": 1}, results=["top"]).context == {"top": [3]}
    ran = dag.run({"path": "p"}, results=["total"])
    assert sorted(n.label for n in ran.nodes) == ["raw", "rows", "total"]
    assert dag.check() == dag.check({"path": 1})[:0] + dag.check() and len(dag.check()) == 1
    assert dag.check({"path": 1}) == ()


def test_add_function_names_tuples_renames_and_order_only_edges():
    log = []
    g = PyDataGraph()
    g.add_function(bounds, ("low", "high"))
    g.add_function(lambda data: list(data), "rows", label="load", inputs={"source": "data"})
    g.add_function(lambda: log.append("saved"), None, label="save")
    g.add_function(lambda low, high: log.append("uploaded") or high - low, "spread", after="save")
    g.add(lambda i, v: {"s": i["x"] * 2}, "double", inputs={"spread": "x"}, outputs={"s": "doubled"}, after=["save"])
    dag = g.build()
    assert [n.dependencies for n in dag.nodes] == [(1,), (), (), (0, 2), (3, 2)]
    context = dag.run({"source": (4, 9)}).context
    assert context == {"source": (4, 9), "rows": [4, 9], "low": 4, "high": 9, "spread": 5,
                       "doubled": 10}
    assert log == ["saved", "uploaded"]
    assert dag.to_mermaid().splitlines()[6:] == [
        "    1 -->|rows → rows| 0",
        "    0 -->|low → low<br/>high → high| 3",
        "    2 --> 3",
        "    3 -->|spread → x| 4",
        "    2 --> 4",
    ]


def test_a_run_diagram_names_a_variable_once():
    dag = pipeline().build()
    text = dag.run({"path": "p"}).to_mermaid()
    assert '    3 -->|"rows"| 1\n' in text and "→" not in text
    g = PyDataGraph()
    g.add_function(lambda: 1, "x")
    g.add_function(lambda y: y, "z", inputs={"x": "y"})
    assert '    0 -->|"x → y"| 1\n' in g.build().run().to_mermaid()


def frame(raw):
    raise AssertionError("overridden: never called")


def wide(frame):
    return frame * 2


def narrow(frame):
    return frame[:1]


def summary(wide, narrow):
    return wide + narrow


def audit(raw):
    return len(raw)


def overridable():
    g = PyDataGraph()
    g.add_functions(raw, frame, wide, narrow, summary)
    return g


def test_overrides_run_only_what_lies_between():
    dag = overridable().build()
    run = dag.run(results=["summary"], overrides={"frame": [7, 8]}, check=True)  # no path needed: raw does not run
    assert run.context == {"summary": [7, 8, 7, 8, 7]}
    assert sorted(n.label for n in run.nodes) == ["narrow", "summary", "wide"]
    assert dag.run(overrides={"frame": [1]}, parallel=True).context == {"frame": [1], "wide": [1, 1], "narrow": [1],
                                                                         "summary": [1, 1, 1]}
    assert dag.run(overrides={"summary": 0}).context == {"summary": 0}  # nothing else is needed
    with pytest.raises(quillrun.WiringError, match="'path'"):
        dag.run(overrides={"wide": 1}, check=True)  # narrow still needs frame, so raw runs


def test_a_node_needed_elsewhere_still_runs():
    g = overridable()
    g.add_functions(audit)
    run = g.build().run({"path": "p"}, overrides={"frame": [1]})
    assert sorted(n.label for n in run.nodes) == ["audit", "narrow", "raw", "summary", "wide"]


@pytest.mark.parametrize(
    "run_args, error, words",
    [
        ({"overrides": {"path": 1}}, ValueError, "overrides: no node writes 'path' \\(a run's own values go in inputs\\)"),
        ({"inputs": {"frame": 1}, "overrides": {"frame": 2}}, ValueError, "overrides: 'frame' is given in inputs too"),
        ({"overrides": {"low": 1}}, ValueError, "overrides: node 5 \\(bounds\\) writes 'low' and 'high': give both"),
        ({"overrides": [("frame", 1)]}, TypeError, "argument 'overrides'"),
        ({"overrides": {"frame": 1}, "results": ["nope"]}, ValueError, "results: no node writes 'nope'"),
    ],
)
def test_overrides_are_refused_before_anything_runs(run_args, error, words):
    g = overridable()
    g.add_function(bounds, ("low", "high"))
    with pytest.raises(error, match=words):
        g.build().run(**run_args)


def a(b):
    return 1


def b(c):
    return 2


def c(a, d=0):
    return 3


def itself(itself):
    return itself


class Unsigned:
    __signature__ = "not a signature"

    def __call__(self):
        pass


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda g: g.add_functions(a, b, c), "the nodes form a cycle: a -(a)-> c -(c)-> b -(b)-> a"),
        (lambda g: g.add_functions(itself), "the nodes form a cycle: itself -(itself)-> itself"),
        (lambda g: (g.add_functions(raw), g.add_function(rows, after="total"), g.add_functions(total)),
         "the nodes form a cycle: rows -(rows)-> total -(after)-> rows"),
        (lambda g: (g.add_functions(raw), g.add_function(lambda rows: 0, "raw", label="again")),
         "two nodes write 'raw': raw (node 0) and again (node 1); a variable has one writer"),
        (lambda g: g.add(lambda i, v: {}, "x", outputs={"a": "t", "b": "u"}) or g.add_function(bounds, ("u", "v")),
         "two nodes write 'u': x (node 0) and bounds (node 1)"),
        (lambda g: g.add_function(total, after="nothing"), "total (node 0) is to run after 'nothing', which labels no node"),
        (lambda g: (g.add_functions(raw), g.add_function(raw, "other"), g.add_function(total, after=["raw"])),
         "total (node 2) is to run after 'raw', which labels several nodes"),
    ],
)
def test_build_refuses_and_changes_nothing(build, message):
    g = PyDataGraph()
    build(g)
    for _ in range(2):
        with pytest.raises(ValueError) as refused:
            g.build()
        assert str(refused.value).startswith("PyDataGraph.build(): " + message)


def test_a_refused_build_can_be_mended_by_adding():
    g = PyDataGraph()
    g.add_function(total, after="raw")
    with pytest.raises(ValueError, match="labels no node"):
        g.build()
    g.add_functions(raw)
    assert g.build().nodes[0].dependencies == (1,)


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda g: g.add_functions(lambda rows: 0), ValueError, "the name '<lambda>' of"),
        (lambda g: g.add_functions(functools.partial(total)), ValueError, "has no __name__"),
        (lambda g: g.add_functions(total, 3), TypeError, "takes functions, not 'int'"),
        (lambda g: g.add_functions(total, max), TypeError, "cannot read the parameters"),
        (lambda g: g.add_functions(total, lambda x, /: x), ValueError, "the name '<lambda>'"),
        (lambda g: g.add_functions(total, returns="x"), TypeError, "unexpected keyword argument 'returns'"),
        (lambda g: g.add_function(lambda x, /: x, "y"), TypeError, "positional-only"),
        (lambda g: g.add_function(Unsigned(), "y"), TypeError, "cannot read the parameters"),
        (lambda g: g.add_function(total, ()), ValueError, r"returns=\(\)"),
        (lambda g: g.add_function(total, after=3), TypeError, "argument 'after'"),
        (lambda g: g.add_function(total, after=[1]), TypeError, "argument 'after'"),
        (lambda g: g.add_function(total, inputs={"x": "nope"}), ValueError, "not a parameter"),
        (lambda g: g.add_function(total, "t", "label"), TypeError, "positional"),
        (lambda g: g.add_function(1), TypeError, "argument 'function'"),
        (lambda g: g.add(lambda x: {}, "one"), TypeError, "cannot be called as function\\(inputs, variant\\)"),
        (lambda g: g.add(3), TypeError, "argument 'function'"),
        (lambda g: g.add(None, "x", None, 5), ValueError, "dict or list"),
        (lambda g: g.add(None, "x", None, None, None), TypeError, "positional"),
        (lambda g: PyDataGraph(1), TypeError, "positional"),
    ],
)
def test_add_refuses_bad_arguments_and_changes_nothing(call, error, words):
    g = PyDataGraph()
    g.add_functions(raw)
    with pytest.raises(error, match=words):
        call(g)
    g.add_functions(rows)
    dag = g.build()
    assert [n.label for n in dag.nodes] == ["raw", "rows"] and dag.nodes[1].dependencies == (0,)


def test_a_built_graph_refuses_everything():
    g = pipeline()
    g.build()
    for call in (g.build, lambda: g.add_functions(raw), lambda: g.add_function(raw), lambda: g.add()):
        with pytest.raises(ValueError, match="PyDataGraph has already been built"):
            call()


def test_a_name_that_adds_to_its_own_graph_finds_it_borrowed():
    g = PyDataGraph()

    class Sneaky:
        @property
        def __name__(self):
            g.add_functions(raw)
            return "sneaky"

        def __call__(self):
            return 1

    with pytest.raises(RuntimeError, match="Already borrowed"):
        g.add_functions(Sneaky())
    assert g.build().nodes == ()


class Holder:
    dag = None
    graph = None


def test_graphs_and_dags_that_hold_themselves_are_collected():
    holder = Holder()

    def held():
        return holder

    g = PyDataGraph()
    g.add_functions(held)
    holder.graph = g
    ref = weakref.ref(holder)
    del holder, g, held
    gc.collect()
    assert ref() is None


# A plain-Python model of the rule, against random pipelines.


class RandomPipeline:
    """Nodes in a random topological rank, added in a shuffled order: each reads
    earlier variables (required or optional, some renamed), run inputs or a
    variable nobody writes, and follows some earlier nodes by label."""

    def __init__(self, seed):
        rng = random.Random(seed)
        self.seeds = {"in0": "seed0", "in1": "seed1"}
        self.specs = []
        written = ["in0", "in1"]
        labels = []
        for rank in range(rng.randint(1, 25)):
            kind = rng.choices(["name", "tuple", "none", "ports"], [6, 2, 1, 2])[0]
            writes = {"name": [f"v{rank}"], "tuple": [f"t{rank}", f"u{rank}"], "none": [], "ports": [f"p{rank}"]}[kind]
            reads = []
            for variable in rng.sample(written, min(len(written), rng.randint(0, 3))):
                reads.append((variable, rng.random() < 0.7))
            if rng.random() < 0.2:
                reads.append(("nobody", False))  # optional, never written
            after = rng.sample(labels, min(len(labels), rng.choice([0, 0, 0, 1, 2])))
            label = {"name": f"v{rank}", "tuple": f"t{rank}", "none": f"n{rank}", "ports": f"a{rank}"}[kind]
            self.specs.append({"tag": rank, "kind": kind, "writes": writes, "reads": reads, "after": after,
                               "label": label, "renamed": rng.random() < 0.3})
            written += writes
            labels.append(label)
        self.order = list(range(len(self.specs)))
        rng.shuffle(self.order)

    def function(self, spec):
        tag, kind = spec["tag"], spec["kind"]

        if kind == "ports":
            def node(inputs, variant):
                return {"out": (tag, tuple(sorted(inputs.items())))}

            return node

        def node(**kwargs):
            value = (tag, tuple(sorted(kwargs.items())))
            return (value, (value, "second")) if kind == "tuple" else value

        parameters = [
            inspect.Parameter(self.parameter(spec, variable), inspect.Parameter.KEYWORD_ONLY,
                              default=inspect.Parameter.empty if required else None)
            for variable, required in sorted(spec["reads"], key=lambda r: not r[1])
        ]
        node.__signature__ = inspect.Signature(parameters)
        node.__name__ = spec["label"]
        return node

    @staticmethod
    def parameter(spec, variable):
        return "r_" + variable if spec["renamed"] or spec["kind"] == "ports" else variable

    def build(self):
        g = PyDataGraph()
        for position in self.order:
            spec = self.specs[position]
            f = self.function(spec)
            renames = {v: self.parameter(spec, v) for v, _ in spec["reads"]}
            if spec["kind"] == "ports":
                g.add(f, spec["label"], renames, {"out": spec["writes"][0]}, after=spec["after"])
            elif spec["kind"] == "name" and not spec["renamed"] and not spec["after"]:
                g.add_functions(f)
            else:
                returns = tuple(spec["writes"]) if spec["kind"] == "tuple" else (spec["writes"] or [None])[0]
                g.add_function(f, returns, inputs=renames if spec["renamed"] else None, after=spec["after"])
        return g.build()

    # The model: positions in add order.

    def dependencies(self):
        writer = {}
        label_at = {}
        for position, tag in enumerate(self.order):
            for variable in self.specs[tag]["writes"]:
                writer[variable] = position
            label_at[self.specs[tag]["label"]] = position
        return [
            {writer[v] for v, _ in self.specs[tag]["reads"] if v in writer} | {label_at[x] for x in self.specs[tag]["after"]}
            for tag in self.order
        ]

    def schedule(self):
        """Kahn's algorithm with a FIFO queue, roots and dependents in add order;
        levels by longest chain, each in execution order."""
        deps = self.dependencies()
        waiting = [len(d) for d in deps]
        order = [p for p in range(len(deps)) if not deps[p]]
        for p in order:
            for q in range(len(deps)):
                if p in deps[q]:
                    waiting[q] -= 1
                    if waiting[q] == 0:
                        order.append(q)
        level = {}
        for p in order:
            level[p] = 1 + max((level[d] for d in deps[p]), default=-1)
        levels = [tuple(p for p in order if level[p] == k) for k in range(max(level.values(), default=-1) + 1)]
        return deps, tuple(order), tuple(levels)

    def context(self, results=None, overrides=None):
        """What a run leaves, and the positions of the nodes it runs: with
        overrides, a node writing one does not run, and a node runs when it is
        wanted (writes a result; without results: nothing depends on it) or a
        node that runs depends on it."""
        overrides = overrides or {}
        deps, order, _ = self.schedule()
        writes = [set(self.specs[tag]["writes"]) for tag in self.order]
        has_dependents = set().union(*deps) if deps else set()
        runs = set()
        for p in reversed(order):
            wanted = writes[p] & set(results) if results is not None else p not in has_dependents
            if not writes[p] & overrides.keys() and (wanted or any(p in deps[q] for q in runs)):
                runs.add(p)
        context = dict(self.seeds) | overrides
        for p in order:
            if p not in runs:
                continue
            spec = self.specs[self.order[p]]
            passed = {self.parameter(spec, v): context[v] for v, _ in spec["reads"] if v in context}
            value = (spec["tag"], tuple(sorted(passed.items())))
            if spec["kind"] == "tuple":
                context[spec["writes"][0]], context[spec["writes"][1]] = value, (value, "second")
            elif spec["writes"]:
                context[spec["writes"][0]] = value
        if results is not None:
            context = {name: context[name] for name in results if name in context}
        return context, runs


@pytest.mark.parametrize("seed", range(40))
def test_the_dag_is_the_model_of_the_rule(seed):
    model = RandomPipeline(seed)
    dag = model.build()
    deps, order, levels = model.schedule()
    assert [set(n.dependencies) for n in dag.nodes] == deps
    assert (dag.execution_order, dag.levels) == (order, levels)
    expected, _ = model.context()
    assert dag.run(model.seeds).context == expected
    assert dag.run(model.seeds, parallel=True, max_threads=3).context == expected
    assert dag.execute(parallel=True).keys() <= expected.keys()
    # add() nodes count every input as required: only theirs can be missing
    missing = {(p, "nobody") for p, tag in enumerate(model.order)
               if model.specs[tag]["kind"] == "ports" and ("nobody", False) in model.specs[tag]["reads"]}
    assert {(w.node, w.variable) for w in dag.check(model.seeds)} == missing
    rng = random.Random(seed)
    written = [v for spec in model.specs for v in spec["writes"]]
    if written:
        asked = rng.sample(written, min(len(written), 2))
        expected, runs = model.context(asked)
        for parallel in (False, True):
            run = dag.run(model.seeds, results=asked, parallel=parallel)
            assert run.context == expected
            assert {n.id for n in run.nodes} == runs


def overrides_for(model, rng):
    """Values for the variables of some nodes (every variable of each)."""
    chosen = [spec for spec in model.specs if spec["writes"] and rng.random() < 0.25]
    return {v: ("override", v) for spec in chosen for v in spec["writes"]}


@pytest.mark.parametrize("seed", range(30))
def test_overrides_leave_out_what_they_stand_for_as_the_model_says(seed):
    model = RandomPipeline(seed)
    dag = model.build()
    rng = random.Random(seed)
    overrides = overrides_for(model, rng)
    written = [v for spec in model.specs for v in spec["writes"]]
    for results in (None, rng.sample(written, min(len(written), 2))):
        expected, runs = model.context(results, overrides)
        for parallel in (False, True):
            run = dag.run(model.seeds, results=results, overrides=overrides, parallel=parallel)
            assert run.context == expected
            assert {n.id for n in run.nodes} == runs


@pytest.mark.parametrize("seed", range(8))
def test_the_dask_runner_agrees_with_the_model(seed):
    quillrun_dask = pytest.importorskip("quillrun_dask")
    pytest.importorskip("distributed")
    model = RandomPipeline(seed)
    dag = model.build()
    expected, _ = model.context()
    assert quillrun_dask.run(dag, model.seeds, scheduler="sync") == expected
    assert quillrun_dask.run(dag, model.seeds, scheduler="threads") == expected
    overrides = overrides_for(model, random.Random(seed))
    expected, _ = model.context(None, overrides)
    assert quillrun_dask.run(dag, model.seeds, scheduler="sync", overrides=overrides) == expected


# The builder never crashes, whatever it is given.


def fuzz_function(rng, names, taken):
    kinds = [inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD,
             inspect.Parameter.KEYWORD_ONLY]
    parameters = []
    chosen = rng.sample(names, min(len(names), rng.randint(0, 3)))
    for name in chosen:
        kind = rng.choice(kinds)
        default = None if rng.random() < 0.4 else inspect.Parameter.empty
        parameters.append(inspect.Parameter(name, kind, default=default))
    parameters.sort(key=lambda p: (p.kind, p.default is inspect.Parameter.empty and p.kind != 3))
    if rng.random() < 0.2:
        parameters.append(inspect.Parameter("kw", inspect.Parameter.VAR_KEYWORD))

    def f(*args, **kwargs):
        if rng.random() < 0.1:
            raise RuntimeError("fuzzed failure")
        return (args, kwargs)

    try:
        f.__signature__ = inspect.Signature(parameters)
    except ValueError:
        f.__signature__ = inspect.Signature([])
    unused = [n for n in names if n not in taken]
    if unused and rng.random() < 0.8:
        f.__name__ = rng.choice(unused)  # mostly a name no other node writes yet
    else:
        f.__name__ = rng.choice(names + ["<lambda>", "", "x y", "é"])
    taken.add(f.__name__)
    return f


def fuzzed_build(seed):
    """Builds and runs a random function list; says whether the build refused it."""
    rng = random.Random(seed)
    names = [f"n{k}" for k in range(rng.randint(1, 30))]
    taken = set()
    g = PyDataGraph()
    for _ in range(rng.randint(0, 12)):
        functions = [fuzz_function(rng, names, taken) for _ in range(rng.randint(1, 3))]
        after = rng.sample(names + ["?"], rng.choice([0, 0, 0, 0, 1, 2]))
        choice = rng.random()
        try:
            if choice < 0.5:
                g.add_functions(*functions)
            elif choice < 0.8:
                returns = rng.choice([None, rng.choice(names), tuple(rng.sample(names, min(2, len(names)))), ()])
                renames = {rng.choice(names): rng.choice(names)} if rng.random() < 0.3 else None
                g.add_function(functions[0], returns, inputs=renames, after=after)
            else:
                g.add(rng.choice([None, lambda i, v: {"o": 1}]), rng.choice(names + [None]),
                      {rng.choice(names): "x"}, {"o": rng.choice(names)}, after=after)
        except (TypeError, ValueError):
            pass
    try:
        dag = g.build()
    except ValueError as error:
        assert str(error).startswith("PyDataGraph.build(): ")
        return True
    dag.run({n: 0 for n in names}, on_error="continue", parallel=rng.random() < 0.5)
    dag.check()
    dag.to_mermaid()
    return False


def test_fuzzed_function_lists_never_crash_the_builder():
    refused = [fuzzed_build(seed) for seed in range(100)]
    assert 10 < sum(refused) < 90  # both ways are taken
