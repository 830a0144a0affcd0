import functools
import gc
import random
import threading
import time
import weakref

import pytest

import quillrun
from quillrun import PyGraph

MODES = [pytest.param({}, id="sequential"), pytest.param({"parallel": True}, id="parallel")]


def failing(inputs, variant):
    raise ZeroDivisionError("boom")


def passing(inputs, variant):
    return {}


# --- on_error="skip" ----------------------------------------------------------------


def three_and_a_branch():
    """a -> b -> c, and d forking off a (not depending on b)."""
    g = PyGraph()
    g.add(lambda i, v: {"x": 1}, "a", outputs={"x": "x"})
    side = PyGraph()
    side.add(lambda i, v: {"d": i["x"] + 1}, "d", inputs={"x": "x"}, outputs={"d": "d"})
    g.branch(side)
    g.add(lambda i, v: {"y": i["x"] / 0}, "b", inputs={"x": "x"}, outputs={"y": "y"})
    g.add(lambda i, v: {"z": i["y"] + 1}, "c", inputs={"y": "y"}, outputs={"z": "z"})
    return g.build()


@pytest.mark.parametrize("mode", MODES)
def test_a_failure_skips_its_dependents_only(mode):
    run = three_and_a_branch().run(on_error="skip", **mode)
    assert [n.label for n in run.failed] == ["b"]
    assert [tuple(s) for s in run.skipped] == [(2, "c", 1)]
    assert run.skipped[0].cause == run.failed[0].id
    assert run.context == {"x": 1, "d": 2}
    assert sorted(n.label for n in run.nodes) == ["a", "b", "d"]


def test_continue_and_raise_skip_nothing():
    dag = three_and_a_branch()
    assert dag.run(on_error="continue").skipped == ()
    with pytest.raises(quillrun.NodeError) as caught:
        dag.run()
    assert caught.value.run.skipped == ()


def classes_of(text):
    """Node id -> the class the run diagram puts it in."""
    return {i: line.split()[2] for line in text.splitlines() if line.startswith("    class ")
            for i in line.split()[1].split(",")}


def test_the_diagram_draws_skipped_nodes_apart():
    classes = classes_of(three_and_a_branch().run(on_error="skip").to_mermaid())
    # b (1) failed, c (2) skipped; a (0) and the branch d (3) ran
    assert classes == {"0": "ran", "1": "failed", "2": "skipped", "3": "ran"}
    g = PyGraph()
    g.add(failing, "a")
    g.add(passing, "b")
    with pytest.raises(quillrun.NodeError) as caught:
        g.build().run()
    assert classes_of(caught.value.run.to_mermaid())["1"] == "not_reached"  # a node that never started


def descendants(dag, start):
    children = {}
    for n in dag.nodes:
        for d in n.dependencies:
            children.setdefault(d, []).append(n.id)
    found, stack = set(), [start]
    while stack:
        for c in children.get(stack.pop(), ()):
            if c not in found:
                found.add(c)
                stack.append(c)
    return found


def random_pipeline(rng, fails):
    g = PyGraph()
    branches = []
    for k in range(rng.randint(2, 14)):
        if branches and rng.random() < 0.3:
            g.join(*rng.sample(branches, rng.randint(1, len(branches))))
        g.add(failing if f"n{k}" in fails else passing, f"n{k}")
        if rng.random() < 0.4:
            sub = PyGraph()
            for j in range(rng.randint(1, 3)):
                name = f"b{k}.{j}"
                sub.add(failing if name in fails else passing, name)
            branches.append(g.branch(sub))
    return g.build()


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("seed", range(60))
def test_skip_sets_match_reachability(seed, mode):
    rng = random.Random(seed)
    fails = {f"n{k}" for k in range(14) if rng.random() < 0.2}
    fails |= {f"b{k}.{j}" for k in range(14) for j in range(3) if rng.random() < 0.1}
    dag = random_pipeline(rng, fails)
    run = dag.run(on_error="skip", **mode)
    label = {n.id: n.label for n in dag.nodes}
    failing_ids = {i for i, name in label.items() if name in fails}
    below = {i: descendants(dag, i) for i in failing_ids}
    # a failing node fails unless a failing ancestor keeps it from running
    expected_failed = {i for i in failing_ids if not any(i in below[j] for j in failing_ids if j != i)}
    expected_skipped = set().union(*(below[i] for i in expected_failed)) if expected_failed else set()
    assert {n.id for n in run.failed} == expected_failed
    assert {s.id for s in run.skipped} == expected_skipped
    assert {n.id for n in run.nodes} == set(label) - expected_skipped
    for s in run.skipped:
        assert s.cause in expected_failed and s.id in below[s.cause] and s.label == label[s.id]


def test_function_nodes_skip_too():
    g = PyGraph()
    g.add_function(lambda text: int(text), "n", label="parse")
    g.add_function(lambda n: 10 / n, "half", label="divide")
    run = g.build().run({"text": "x"}, on_error="skip")
    assert [n.label for n in run.failed] == ["parse"] and [s.label for s in run.skipped] == ["divide"]


# --- results= -------------------------------------------------------------------------


def pipeline(seen):
    def note(name, result):
        @functools.wraps(result)  # the signature is the wrapped function's
        def function(**kwargs):
            seen.append(name)
            return result(**kwargs)

        return function

    g = PyGraph()
    g.add_function(note("load", lambda path: [3, 1, 2]), "rows", label="load")
    side = PyGraph()
    side.add_function(note("plot", lambda rows: "picture"), "plot", label="plot")
    g.branch(side)
    g.add_function(note("total", lambda rows: sum(rows)), "total", label="total")
    g.add_function(note("report", lambda total: f"total {total}"), "report", label="report")
    g.add_function(note("archive", lambda report: "archived"), "archive", label="archive")
    return g.build()


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(
    "results, ran, context",
    [
        (["report"], ["load", "total", "report"], {"report": "total 6"}),
        (("plot", "total"), ["load", "plot", "total"], {"plot": "picture", "total": 6}),
        (["path", "rows"], ["load"], {"path": "p", "rows": [3, 1, 2]}),
        ([], [], {}),
    ],
)
def test_results_run_only_what_they_need(results, ran, context, mode):
    seen = []
    run = pipeline(seen).run({"path": "p"}, results=results, **mode)
    assert sorted(seen) == sorted(ran) and sorted(n.label for n in run.nodes) == sorted(ran)
    assert run.context == context


@pytest.mark.parametrize(
    "results, error, words",
    [
        (["report", "nope", "rows2"], ValueError, "results: no node writes 'nope', 'rows2' and the inputs"),
        ("report", TypeError, "argument 'results': results must be an iterable of names, not a str"),
        ([1], TypeError, "argument 'results'"),
        (5, TypeError, "argument 'results'"),
    ],
)
def test_bad_results_are_refused_before_running(results, error, words):
    seen = []
    with pytest.raises(error, match=words):
        pipeline(seen).run({"path": "p"}, results=results)
    assert seen == []


class Blob:
    pass


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("asked, alive", [(None, True), (["v3"], False)])
def test_values_go_once_nothing_later_reads_them(asked, alive, mode):
    first = []

    def make():
        first.append(weakref.ref(blob := Blob()))
        return blob

    def check_first(v2):
        gc.collect()
        return first[0]() is not None

    g = PyGraph()
    g.add_function(make, "v0")
    g.add_function(lambda v0: Blob(), "v1")
    g.add_function(lambda v1: Blob(), "v2")
    g.add_function(check_first, "v3")
    run = g.build().run(results=asked, **mode)
    assert run.context["v3"] is alive


@pytest.mark.parametrize("mode", [*MODES, pytest.param({"parallel": True, "max_threads": 1}, id="one-worker")])
@pytest.mark.parametrize("asked", [None, ["done"]])
def test_a_replaced_value_goes_once_its_readers_are_done(asked, mode):
    first = []

    def make(i, v):
        first.append(weakref.ref(blob := Blob()))
        return {"x": blob}

    def check_first(i, v):
        gc.collect()
        return {"done": first[0]() is None}

    g = PyGraph()
    g.add(make, "make", outputs={"x": "x"})
    g.add(lambda i, v: {}, "keep", inputs={"x": "x"}, outputs={"x": "x"})  # writes nothing: x stays the first
    g.add(lambda i, v: {"x": Blob()}, "replace", inputs={"x": "x"}, outputs={"x": "x"})
    g.add(check_first, "check", inputs={"x": "x"}, outputs={"done": "done"})
    run = g.build().run(results=asked, **mode)
    assert run.context["done"] is True


@pytest.mark.parametrize("asked", [["y", "b"], None], ids=["results", "rewritten"])
def test_a_value_goes_when_its_branch_is_done_while_another_branch_runs(asked):
    """The worker that ran x's last reader lets it go, and then waits for work:
    x goes while branch b still runs, not when the run ends."""
    freed = threading.Event()

    class Held:
        def __del__(self):
            freed.set()

    def read(x):
        time.sleep(0.02)  # the worker lets go of the GIL after this call
        return 1

    g = PyGraph()
    g.add_function(lambda: Held(), "x", label="root")
    branches = [(read, "y"), (lambda: freed.wait(30), "b")] + ([(lambda: 0, "x")] if asked is None else [])
    for function, returns in branches:
        sub = PyGraph()
        sub.add_function(function, returns)
        g.branch(sub)
    assert g.build().run(parallel=True, results=asked).context["b"] is True


def test_a_skipped_writer_leaves_its_result_out():
    g = PyGraph()
    g.add(failing, "a", outputs={"x": "x"})
    g.add(lambda i, v: {"y": 1}, "b", outputs={"y": "y"})
    run = g.build().run(on_error="skip", results=["y"])
    assert run.context == {} and [s.label for s in run.skipped] == ["b"]


def test_execute_is_unchanged():
    dag = three_and_a_branch()
    assert dag.execute() == {"x": 1, "d": 2}
