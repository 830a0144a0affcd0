"""join(), run() with inputs, failures by node, hooks and progress, and the
read-only view of a built DAG."""

import gc
import re
import sys
import threading
import time
import types

import pytest

import quillrun
from quillrun import NodeError, PyGraph

from conftest import fan_out


def const(**values):
    return lambda i, v: dict(values)


# --- join ---------------------------------------------------------------------------


def report_pipeline():
    """load -> (total | top) -> report, the report joining both branches."""
    g = PyGraph()
    g.add(const(rows=[3, 1, 2]), "load", outputs={"rows": "rows"})
    total = PyGraph()
    total.add(lambda i, v: {"s": sum(i["r"])}, "total", inputs={"rows": "r"}, outputs={"s": "total"})
    top = PyGraph()
    top.add(lambda i, v: {"m": max(i["r"])}, "top", inputs={"rows": "r"}, outputs={"m": "top"})
    g.join(g.branch(total), g.branch(top))
    g.add(lambda i, v: {"r": (i["t"], i["m"])}, "report", inputs={"total": "t", "top": "m"}, outputs={"r": "report"})
    return g.build()


def test_join_makes_the_next_node_wait_for_the_branch_tails():
    dag = report_pipeline()
    assert [n.label for n in dag.nodes] == ["load", "report", "total", "top"]
    assert dag.nodes[1].dependencies == (0, 2, 3)
    assert dag.levels == ((0,), (2, 3), (1,))
    assert dag.execution_order == (0, 2, 3, 1)
    expected = {"rows": [3, 1, 2], "total": 6, "top": 3, "report": (6, 3)}
    assert dag.execute() == dag.execute(parallel=True) == expected
    assert "    2 -->|total → t| 1\n    3 -->|top → m| 1\n" in dag.to_mermaid()


def test_join_reaches_the_tail_of_a_branch_holding_nested_branches():
    g = PyGraph()
    g.add(label="a")
    s = PyGraph()
    s.add(label="s0")
    nested = PyGraph()
    nested.add(label="n0")
    s.branch(nested)
    s.add(label="s1")
    b = g.branch(s)
    g.add(label="b")
    g.join(b, b)  # a repeated id joins once
    g.add(label="c")
    dag = g.build()
    by_label = {n.label: n for n in dag.nodes}
    assert by_label["c"].dependencies == (by_label["b"].id, by_label["s1"].id)
    assert by_label["n0"].dependencies == (by_label["s0"].id,)


@pytest.mark.parametrize(
    "setup, call, error, message",
    [
        (lambda g: None, lambda g: g.join(1), ValueError, "no branch 1 in this graph"),
        (lambda g: g.branch(PyGraph()), lambda g: g.join(1), ValueError, "branch 1 has no nodes to join"),
        (lambda g: None, lambda g: g.join(0), ValueError, "no branch 0 in this graph"),
        (lambda g: None, lambda g: g.join(-1), ValueError, "no branch -1 in this graph"),
        (lambda g: None, lambda g: g.join(), TypeError, r"PyGraph.join\(\) takes at least 1 branch id \(0 given\)"),
        (lambda g: None, lambda g: g.join("1"), TypeError, "takes branch ids"),
        (lambda g: None, lambda g: g.join(branch=1), TypeError, "unexpected keyword argument 'branch'"),
        (lambda g: g.build(), lambda g: g.join(1), ValueError, "Graph has already been built or consumed"),
        (lambda g: g.join(g.branch(one_node())), lambda g: g.build(), ValueError, r"join\(\) must be followed by add"),
        (lambda g: None, lambda g: PyGraph().branch(pending_join()), ValueError, r"join\(\) must be followed by add"),
    ],
)
def test_join_errors_leave_the_graph_unchanged(setup, call, error, message):
    g = PyGraph()
    g.add(const(x=1), outputs={"x": "x"})
    setup(g)
    with pytest.raises(error, match=message):
        call(g)
    if "built or consumed" not in message:
        g.add()
        assert g.build().execute() == {"x": 1}


def one_node():
    g = PyGraph()
    g.add()
    return g


def pending_join():
    g = PyGraph()
    g.join(g.branch(one_node()))
    return g


# --- run ----------------------------------------------------------------------------


def test_inputs_seed_the_context_by_identity():
    payload = [1, 2]
    g = PyGraph()
    g.add(lambda i, v: {"same": i["p"] is payload, "p": i["p"]}, inputs={"payload": "p"},
          outputs={"same": "same", "p": "echo"})
    run = g.build().run({"payload": payload, "unused": None})
    assert run.context == {"payload": payload, "unused": None, "same": True, "echo": payload}
    assert run.context["echo"] is payload
    assert [n.ok for n in run.nodes] == [True] and run.failed == () and run.seconds > 0


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda d: d.run(5), TypeError, "argument 'inputs'"),
        (lambda d: d.run({1: 2}), TypeError, "argument 'inputs': 'int' object cannot be converted to 'PyString'"),
        (lambda d: d.run(None, True), TypeError, r"PyDag.run\(\) takes from 0 to 1 positional arguments but 2 were"),
        (lambda d: d.run(on_error="ignore"), ValueError, "on_error must be 'raise', 'continue' or 'skip', not 'ignore'"),
        (lambda d: d.run(on_node=5), TypeError, "^argument 'on_node': 'int' object cannot be converted to 'Callable'$"),
        (lambda d: d.run(parallel=1), TypeError, "argument 'parallel'"),
        (lambda d: d.run(max_threads=-1), OverflowError, "negative"),
    ],
)
def test_run_argument_errors(call, error, message):
    g = PyGraph()
    g.add(const(x=1), outputs={"x": "x"})
    dag = g.build()
    with pytest.raises(error, match=message):
        call(dag)
    assert dag.run().context == {"x": 1}


def failing_pipeline(log):
    """ok -> boom -> later, recording which callables ran."""
    def boom(i, v):
        log.append("boom")
        raise ValueError("bad row")

    g = PyGraph()
    g.add(lambda i, v: log.append("ok") or {"x": 1}, "ok", outputs={"x": "x"})
    g.add(boom, "boom")
    g.add(lambda i, v: log.append("later") or {"y": 2}, "later", outputs={"y": "y"})
    return g.build()


@pytest.mark.parametrize("parallel", [False, True])
def test_first_failure_stops_the_run_and_names_the_node(parallel, capfd):
    log = []
    dag = failing_pipeline(log)
    with pytest.raises(NodeError) as info:
        dag.run(parallel=parallel)
    error = info.value
    assert str(error) == "node 1 (boom) failed: ValueError: bad row"
    assert isinstance(error, Exception) and isinstance(error.__cause__, ValueError)
    assert error.node.id == 1 and error.node.label == "boom" and error.node.error is error.__cause__
    assert log == ["ok", "boom"]
    assert error.run.context == {"x": 1}
    assert [(n.id, n.ok) for n in error.run.nodes] == [(0, True), (1, False)]
    assert error.run.failed == (error.node,)
    mermaid = error.run.to_mermaid()
    assert mermaid.startswith(dag.diagram(direction="TD"))
    assert [line for line in mermaid.splitlines() if line.startswith("    class ")] == [
        "    class 0 ran", "    class 1 failed", "    class 2 not_reached"]
    assert capfd.readouterr() == ("", "")  # failures are data: nothing printed


@pytest.mark.parametrize("parallel", [False, True])
def test_no_node_starts_after_the_failure_that_stopped_the_run(parallel):
    # No-op nodes never ask whether the run is stopping: the scheduler must.
    g = PyGraph()
    g.add(lambda i, v: 1 / 0, label="fails")
    for k in range(3):
        g.add(label=f"after {k}")
    with pytest.raises(NodeError) as info:
        g.build().run(parallel=parallel)
    assert [n.label for n in info.value.run.nodes] == ["fails"]


@pytest.mark.parametrize("parallel", [False, True])
def test_continue_records_failures_and_goes_on_like_execute(parallel, capfd):
    log = []
    dag = failing_pipeline(log)
    run = dag.run(parallel=parallel, on_error="continue")
    assert log == ["ok", "boom", "later"]
    assert run.context == {"x": 1, "y": 2}
    assert [n.id for n in run.failed] == [1] and isinstance(run.failed[0].error, ValueError)
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize(
    "function, cause, text",
    [
        (lambda i, v: None, TypeError, "Python function did not return a dict (it returned 'NoneType')"),
        (lambda i: {}, TypeError, "takes 1 positional argument but 2 were given"),
    ],
)
def test_other_failures_are_causes_too(function, cause, text):
    g = PyGraph()
    g.add(function, "f")
    with pytest.raises(NodeError) as info:
        g.build().run()
    assert type(info.value.__cause__) is cause and text in str(info.value.__cause__)


def test_the_message_keeps_every_character_of_the_label():
    g = PyGraph()
    g.add(lambda i, v: 1 / 0, "load\0step")
    with pytest.raises(NodeError) as info:
        g.build().run()
    assert str(info.value) == "node 0 (load\0step) failed: ZeroDivisionError: division by zero"


@pytest.mark.parametrize("parallel", [False, True])
def test_an_exception_whose_str_raises_still_makes_a_node_error(parallel):
    class Unprintable(Exception):
        def __str__(self):
            return 1 / 0

    def f(i, v):
        raise Unprintable

    g = PyGraph()
    g.add(lambda i, v: {"x": 1}, outputs={"x": "x"})
    g.add(f, "f")
    with pytest.raises(NodeError) as info:
        g.build().run(parallel=parallel)
    assert str(info.value) == "node 1 (f) failed: Unprintable: <exception str() failed>"
    assert type(info.value.__cause__) is Unprintable and info.value.run.context == {"x": 1}


def test_a_parallel_level_finishes_and_keeps_every_failure():
    started = threading.Barrier(3, timeout=60)  # all three are running before any fails
    fast_reported = threading.Event()  # the others end once the fast failure is recorded

    def fail(name):
        def f(i, v):
            started.wait()
            if name == "slow":
                fast_reported.wait(60)
            raise RuntimeError(name)

        return f

    def ok(i, v):
        started.wait()
        fast_reported.wait(60)
        return {"ok": True}

    def hook(node):
        if str(node.error) == "fast":
            fast_reported.set()

    g = fan_out([fail("slow"), fail("fast"), ok], outputs={"ok": "ok"})
    g.join(1, 2, 3)
    g.add(lambda i, v: {"never": 1}, outputs={"never": "never"})
    with pytest.raises(NodeError) as info:
        g.build().run(parallel=True, on_node=hook)
    assert str(info.value.__cause__) == "fast"  # the first to finish
    run = info.value.run
    assert sorted(str(n.error) for n in run.failed) == ["fast", "slow"]
    assert run.context == {"ok": True}  # the level's other node finished and was kept


@pytest.mark.parametrize("parallel", [False, True])
def test_on_node_runs_on_the_node_thread_for_every_node(parallel):
    seen = []
    threads = {}

    def node(name):
        def f(i, v):
            threads[name] = threading.get_ident()
            return {}

        return f

    g = fan_out([node("a"), node("b")], root=node("root"), label="x")
    dag = g.build()
    run = dag.run(parallel=parallel, on_node=lambda n: seen.append((n, threading.get_ident())))
    # The very objects the hook kept, in finishing order: none refilled for a later node.
    assert len(seen) == len(run.nodes) and all(a is b for (a, _), b in zip(seen, run.nodes))
    assert len(seen) == 3 and all(n.ok and n.seconds >= 0 for n, _ in seen)
    assert sorted(threads.values()) == sorted(t for _, t in seen)
    if parallel:  # on workers kept for the run, never the caller's thread
        assert threading.get_ident() not in threads.values()


@pytest.mark.parametrize("parallel", [False, True])
def test_a_node_run_the_collector_can_reach_is_never_refilled(parallel):
    # A NodeRun holding an error is tracked by the collector, so code can still
    # reach it once on_node dropped it: refilling it for a later node would
    # change what that code holds.
    found = []
    fails = f"fails {id(found)}"  # NodeRuns of earlier tests may still be about

    def grab(i, v):
        found.extend(o for o in gc.get_objects() if type(o) is quillrun.NodeRun and o.label == fails)
        return {}

    g = PyGraph()
    g.add(lambda i, v: 1 / 0, label=fails)
    g.add(grab, label="grabs")
    g.add(label="after")
    g.build().run(parallel=parallel, on_error="continue", on_node=lambda n: None)
    assert [(n.label, n.ok) for n in found] == [(fails, False)]


@pytest.mark.parametrize("parallel", [False, True])
def test_an_exception_from_on_node_stops_the_run(parallel):
    log = []
    dag = failing_pipeline(log)

    def hook(node):
        raise LookupError(f"hook saw {node.label}")

    with pytest.raises(LookupError, match="hook saw ok"):
        dag.run(parallel=parallel, on_node=hook)
    assert log == ["ok"]


@pytest.mark.parametrize(
    "fault, raised",
    [
        ("node raises KeyboardInterrupt", KeyboardInterrupt),
        ("hook raises KeyboardInterrupt", KeyboardInterrupt),
        ("hook raises", LookupError),
        ("node raises", NodeError),
    ],
)
def test_no_hook_is_called_once_run_has_raised(fault, raised):
    # Twenty nodes of one level end together, so that workers queue for the
    # hook (which gives the GIL up while it sleeps) when the run ends.
    returned = False
    late = []

    def hook(node):
        late.extend([node.label] if returned else [])
        if node.label == "n5" and fault.startswith("hook"):
            raise KeyboardInterrupt if "Interrupt" in fault else LookupError
        time.sleep(0.01)

    def node(k):
        def f(i, v):
            time.sleep(0.05)
            if k == 5 and fault.startswith("node"):
                time.sleep(0.01)
                raise KeyboardInterrupt if "Interrupt" in fault else ValueError
            return {}

        return f

    g = PyGraph()
    g.add(label="root")
    for k in range(20):
        sub = PyGraph()
        sub.add(node(k), f"n{k}")
        g.branch(sub)
    with pytest.raises(raised):
        g.build().run(parallel=True, on_node=hook)
    returned = True
    time.sleep(0.3)  # every worker has finished meanwhile
    assert late == []


def test_no_bar_update_once_run_has_raised_while_on_node_slept(monkeypatch):
    # The run ends while the first node's hook sleeps without the GIL: the
    # bar, due at that node, is not told of it afterwards.
    returned = False
    late = []

    class Bar:
        def __init__(self, total, **kwargs):
            pass

        def update(self, n):
            late.extend([n] if returned else [])

        def set_postfix_str(self, text, refresh=True):
            pass

        def close(self):
            pass

    fake_tqdm(monkeypatch, Bar)

    def interrupt(i, v):
        time.sleep(0.05)
        raise KeyboardInterrupt

    g = PyGraph()
    g.add(label="root")
    for f, label in [(lambda i, v: {}, "quick"), (interrupt, "interrupt")]:
        sub = PyGraph()
        sub.add(f, label)
        g.branch(sub)
    with pytest.raises(KeyboardInterrupt):
        g.build().run(parallel=True, progress=True, on_node=lambda node: time.sleep(0.2))
    returned = True
    time.sleep(0.4)  # the hooks' worker has finished meanwhile
    assert late == []


def fake_tqdm(monkeypatch, bar):
    """Makes `bar` the tqdm.auto.tqdm that run(progress=True) draws with."""
    monkeypatch.setitem(sys.modules, "tqdm", types.SimpleNamespace(tqdm=bar))
    monkeypatch.setitem(sys.modules, "tqdm.auto", types.SimpleNamespace(tqdm=bar))


def test_progress_bar_on_stderr(capfd):
    pytest.importorskip("tqdm")
    dag = report_pipeline()
    assert dag.run(progress=True).context["report"] == (6, 3)
    err = capfd.readouterr().err
    assert "4/4" in err and "node" in err


@pytest.mark.parametrize("on_node", [None, lambda node: None])
@pytest.mark.parametrize("parallel", [False, True])
def test_progress_hears_of_every_node_in_batches(monkeypatch, parallel, on_node):
    updates = []

    class Bar:
        def __init__(self, total, **kwargs):
            self.total = total

        def update(self, n):
            updates.append(n)

        def set_postfix_str(self, text, refresh=True):
            pass

        def close(self):
            updates.append("closed")

    fake_tqdm(monkeypatch, Bar)
    g = quillrun.PyGraph()
    for _ in range(2000):
        g.add(lambda i, v: {})
    g.build().run(parallel=parallel, progress=True, on_node=on_node)
    assert updates[-1] == "closed" and sum(updates[:-1]) == 2000
    assert len(updates) < 1000  # batched, not one call per node

    # Skipped nodes count as done: the bar ends at its total.
    updates.clear()
    g = quillrun.PyGraph()
    g.add(lambda i, v: 1 / 0)
    for _ in range(99):
        g.add(lambda i, v: {})
    run = g.build().run(parallel=parallel, progress=True, on_node=on_node, on_error="skip")
    assert len(run.skipped) == 99 and updates[-1] == "closed" and sum(updates[:-1]) == 100


@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize(
    "on_error, shown, red",
    [("skip", ["1 failed, 98 skipped"], True), ("continue", ["1 failed"], True), ("raise", ["1 failed"], True),
     (None, [], False)],
)
def test_progress_bar_shows_failed_and_skipped_nodes(monkeypatch, parallel, on_error, shown, red):
    events = []

    class Bar:
        def __init__(self, total, **kwargs):
            self.colour = None

        def update(self, n):
            events.append(n)

        def set_postfix_str(self, text, refresh=True):
            events.append(text)

        def close(self):
            events.append(("closed", self.colour))

    fake_tqdm(monkeypatch, Bar)
    g = quillrun.PyGraph()
    g.add(lambda i, v: {})
    g.add(None if on_error is None else (lambda i, v: 1 / 0))
    for _ in range(98):
        g.add(lambda i, v: {})
    try:
        g.build().run(parallel=parallel, progress=True, on_error=on_error or "raise")
    except quillrun.NodeError:
        pass
    texts = [e for e in events if isinstance(e, str)]
    # How often the bar is drawn depends on its clock: a slow run may show
    # the failure once before the skips are counted, never anything else.
    assert texts[-1:] == shown
    assert all(re.fullmatch(r"1 failed(, \d+ skipped)?", text) for text in texts)
    assert events[-1] == ("closed", "red" if red else None)
    # Shown before the bar moves past the failure, so a full bar still says it.
    if shown:
        assert sum(n for n in events[: events.index(texts[0])] if isinstance(n, int)) < 2


@pytest.mark.parametrize("parallel", [False, True])
def test_a_progress_bar_raising_at_its_last_update_fails_the_run(monkeypatch, parallel):
    # A short run of quick nodes tells the bar of them only once they have
    # all finished: that update raises as any other would.
    events = []

    class Bar:
        def __init__(self, total, **kwargs):
            self.total, self.n = total, 0

        def update(self, n):
            self.n += n
            if self.n == self.total:
                raise RuntimeError("bar broke")

        def set_postfix_str(self, text, refresh=True):
            pass

        def close(self):
            events.append("closed")

    fake_tqdm(monkeypatch, Bar)
    with pytest.raises(RuntimeError, match="bar broke"):
        report_pipeline().run(parallel=parallel, progress=True)
    assert events == ["closed"]


def test_progress_without_tqdm_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.delitem(sys.modules, "tqdm.auto", raising=False)
    with pytest.raises(ImportError, match=r"pip install 'quillrun\[progress\]'"):
        report_pipeline().run(progress=True)


def fails(inputs, variant):
    raise ValueError("bad")


@pytest.mark.parametrize(
    "functions, on_error, counts",
    [([None], "raise", "1 node ran, 0 failed, 0 skipped"), ([fails, None], "raise", "1 node ran, 1 failed, 0 skipped"),
     ([fails, None, None], "skip", "1 node ran, 1 failed, 2 skipped"),
     ([None, fails, None], "continue", "3 nodes ran, 1 failed, 0 skipped")],
)
def test_run_repr_counts_failed_and_skipped_nodes(functions, on_error, counts):
    g = quillrun.PyGraph()
    for function in functions:
        g.add(function)
    try:
        run = g.build().run(on_error=on_error)
    except quillrun.NodeError as error:
        run = error.run
    assert repr(run).startswith(f"<quillrun.Run: {counts}, ")


def test_records_are_read_only_and_not_constructible():
    dag = report_pipeline()
    node = dag.nodes[0]
    assert node.function is not None and node.inputs == {} and node.outputs == {"rows": "rows"}
    with pytest.raises(AttributeError):
        node.label = "x"
    with pytest.raises(TypeError):
        quillrun.Run()
    run = dag.run()
    assert re.fullmatch(r"<quillrun.Run: 4 nodes ran, 0 failed, 0 skipped, [\d.e-]+ s>", repr(run))
    with pytest.raises(AttributeError):
        run.context = {}


@pytest.mark.parametrize("let_go", ["replaced", "no longer needed"])
def test_a_node_s_time_leaves_out_values_let_go_before_it(let_go):
    # Letting a value go between two nodes may run a finaliser; that time
    # belongs to neither node (the margin is the finaliser's whole second).
    class Slow:
        def __del__(self):
            time.sleep(1.0)

    g = PyGraph()
    g.add(lambda i, v: {"x": Slow()}, "a", outputs={"x": "x"})
    written = "x" if let_go == "replaced" else "y"
    g.add(lambda i, v: {written: 1}, "b", inputs={"x": "x"}, outputs={written: written})
    g.add(lambda i, v: {"z": 1}, "c", outputs={"z": "z"})
    dag = g.build()
    run = dag.run() if let_go == "replaced" else dag.run(results=["y", "z"])
    assert [n.label for n in run.nodes] == ["a", "b", "c"]
    assert run.nodes[2].seconds < 0.5
