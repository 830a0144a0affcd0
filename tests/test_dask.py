"""The Dask runner gives execute(parallel=True)'s results on every Dask scheduler."""

import asyncio
import os
import random
import re
import sys
import time

import pytest

import quillrun
from conftest import writers_and_ancestors
from quillrun import PyGraph

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
import dask.threaded  # noqa: E402

import quillrun_dask  # noqa: E402

pytestmark = [
    pytest.mark.slow,  # a cluster of worker processes starts for this module
    pytest.mark.skipif(bool(os.environ.get("QUILLRUN_SANITIZED")), reason="pure Python: nothing for the sanitizers"),
]

NAMES = ["a", "b", "c", "d"]


def random_dag(rng):
    """Chains, branches (nested ones too), joins and variables written by
    several nodes, every node a closure (picklable by value); some nodes fail,
    return nothing or leave out a key their outputs name."""

    def node(tag, kind):
        def f(inputs, variant):
            if kind == "fail":
                raise RuntimeError(f"node {tag} fails")
            return {} if kind == "empty" else {"out": (tag, sorted(inputs.items()))}

        return f

    tags = iter(range(1000))

    def grow(g, depth):
        branch_ids = []
        for _ in range(rng.randint(1, 4)):
            if depth < 2 and rng.random() < 0.3:
                sub = PyGraph()
                grow(sub, depth + 1)
                branch_ids.append(g.branch(sub))
            if branch_ids and rng.random() < 0.3:
                g.join(*rng.sample(branch_ids, rng.randint(1, len(branch_ids))))
            inputs = {n: "p" + n for n in rng.sample(NAMES, rng.randint(0, 2))}
            outputs = {"out": rng.choice(NAMES)}
            if rng.random() < 0.15:
                outputs["gone"] = rng.choice(NAMES)  # never returned
            kind = rng.choices(["ok", "fail", "empty"], [8, 1, 1])[0]
            g.add(node(next(tags), kind), None, inputs, outputs)

    g = PyGraph()
    grow(g, 0)
    return g.build()


@pytest.fixture(scope="module")
def cluster_client():
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0"
    )
    client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()


def level_model(dag, seed, on_error, names=None):
    """The level run read straight, with on_error "continue" or "skip" and
    optional asked results (their writers and those writers' ancestors run)."""
    nodes = dag.nodes
    runs = set(range(len(nodes))) if names is None else writers_and_ancestors(dag, names)
    context, halted = dict(seed), set()
    for level in dag.levels:
        writes = []
        for node in (nodes[i] for i in level if i in runs):
            if on_error == "skip" and halted.intersection(node.dependencies):
                halted.add(node.id)
                continue
            try:
                writes.append((node, node.function({p: context[v] for v, p in node.inputs.items() if v in context}, {})))
            except RuntimeError:
                halted.add(node.id)
        for node, result in writes:
            context.update({var: result[impl] for impl, var in node.outputs.items() if impl in result})
    return context if names is None else {name: context[name] for name in names if name in context}


def test_random_dags_match_the_parallel_run(cluster_client, capfd):
    rng = random.Random(1)
    for _ in range(15):
        dag = random_dag(rng)
        inputs = {"a": "seed"}
        expected = dag.run(inputs, parallel=True, max_threads=1, on_error="continue").context
        assert level_model(dag, inputs, "continue") == expected
        names = rng.sample(sorted(expected), rng.randint(1, len(expected)))
        for get in (dask.get, dask.threaded.get, cluster_client):
            assert quillrun_dask.run(dag, inputs, scheduler=get, on_error="continue") == expected
            assert quillrun_dask.run(dag, inputs, scheduler=get, on_error="skip") == level_model(dag, inputs, "skip")
            assert quillrun_dask.run(dag, inputs, get, "skip", results=names) == level_model(dag, inputs, "skip", names)
    capfd.readouterr()  # the failures' reports


def test_graph_size_is_linear_in_the_dag():
    g = PyGraph()
    for _ in range(300):  # every node reads and writes one variable, some leave it as it was
        g.add(lambda i, v: {"x": i["x"] + 1} if i["x"] % 3 else {}, inputs={"x": "x"}, outputs={"x": "x"})
    dag = g.build()
    graph, key = quillrun_dask.to_dask(dag, {"x": 1})
    assert sum(len(task.dependencies) for task in graph.values()) < 5 * len(dag.nodes)
    assert dask.get(graph, key) == dag.run({"x": 1}, parallel=True).context


def test_independent_branches_spread_over_the_cluster(cluster_client):
    g = PyGraph()
    g.add(label="start")
    for k in range(8):
        s = PyGraph()
        s.add(lambda i, v: time.sleep(0.5) or {"pid": os.getpid()}, f"sleep {k}", outputs={"pid": f"pid{k}"})
        g.branch(s)
    dag = g.build()
    quillrun_dask.run(dag, scheduler=cluster_client)  # warm the workers up
    context = quillrun_dask.run(dag, scheduler=cluster_client)
    assert len(set(context.values())) == 2  # both workers took some


@pytest.mark.parametrize("scheduler", ["sync", "threads", "cluster"])
def test_a_node_waits_for_dependencies_it_reads_nothing_from(scheduler, request, tmp_path):
    get = {"sync": dask.get, "threads": dask.threaded.get}.get(scheduler) or request.getfixturevalue("cluster_client")
    folder = tmp_path / "out"
    g = PyGraph()
    g.add(lambda i, v: time.sleep(0.3) or folder.mkdir() or {}, "make folder")
    g.add(lambda i, v: (folder / "a").write_text("a") and {}, "write a")
    g.add(lambda i, v: {"done": (folder / "a").read_text()}, "read a", outputs={"done": "done"})
    g.add(
        lambda i, v: (folder / "b").write_text(i["done"]) and {"n": 1}, "write b", {"done": "done"}, {"n": "n"}
    )
    s = PyGraph()  # forks from "write b", whose output it does not read
    s.add(lambda i, v: {"b": (folder / "b").read_text()}, "read b", outputs={"b": "b"})
    g.branch(s)
    assert quillrun_dask.run(g.build(), scheduler=get) == {"done": "a", "n": 1, "b": "a"}


@pytest.mark.parametrize("scheduler", ["sync", "cluster"])
def test_failures_raise_or_continue(scheduler, request, capfd):
    get = dask.get if scheduler == "sync" else request.getfixturevalue("cluster_client")
    g = PyGraph()
    g.add(lambda i, v: {"x": 1}, "one", outputs={"x": "x"})
    g.add(lambda i, v: 1 / 0, "boom", outputs={"y": "x"})
    g.add(lambda i, v: {"y": i["x"]}, "after", inputs={"x": "x"}, outputs={"y": "y"})
    dag = g.build()
    with pytest.raises(quillrun.NodeError, match=r"node 1 \(boom\) failed: ZeroDivisionError"):
        quillrun_dask.run(dag, scheduler=get)
    assert quillrun_dask.run(dag, scheduler=get, on_error="continue") == {"x": 1, "y": 1}
    if scheduler == "sync":
        assert "ZeroDivisionError" in capfd.readouterr().err


@pytest.mark.parametrize(
    "function, label", [(lambda i, v: 1 / 0, "divide"), (lambda i, v: [1], None), (lambda i, v: 7, "lo\0ad")]
)
def test_failures_read_as_in_run(function, label, capfd):
    g = PyGraph()
    g.add(function, label)
    dag = g.build()
    with pytest.raises(quillrun.NodeError) as local:
        dag.run()
    with pytest.raises(quillrun.NodeError) as on_dask:
        quillrun_dask.run(dag, scheduler="sync")
    assert str(on_dask.value) == str(local.value)
    assert repr(on_dask.value.__cause__) == repr(local.value.__cause__)
    capfd.readouterr()
    dag.execute()
    expected = capfd.readouterr().err.splitlines()[-1]
    quillrun_dask.run(dag, scheduler="sync", on_error="continue")
    assert capfd.readouterr().err.splitlines()[-1] == expected


def total(rows, bonus=0):
    return sum(rows) + bonus


def halves(total):
    return total // 2, total - total // 2


@pytest.mark.parametrize("scheduler", ["sync", "cluster"])
def test_function_nodes_run_as_in_process(scheduler, request):
    get = request.getfixturevalue("cluster_client") if scheduler == "cluster" else scheduler
    g = PyGraph()
    g.add_function(total, "total")
    g.add_function(halves, ("lo", "hi"))
    g.add_function(lambda n: n, "n", inputs={"hi": "n"})
    dag = g.build()
    for inputs in ({"rows": [1, 2]}, {"rows": [1, 2], "bonus": 10}):
        assert quillrun_dask.run(dag, inputs, scheduler=get) == dag.run(inputs).context
    for broken in (lambda total: (1, 2, 3), lambda total: [1, 2], lambda total: asyncio.sleep(0)):  # no tuple of two
        g = PyGraph()
        g.add_function(total, "total")
        g.add_function(broken, ("lo", "hi"), label="split")
        dag = g.build()
        with pytest.raises(quillrun.NodeError) as local:
            dag.run({"rows": [1]})
        with pytest.raises(quillrun.NodeError) as on_dask:
            quillrun_dask.run(dag, {"rows": [1]}, scheduler=get)
        address = re.compile(r" at 0x[0-9a-f]+")  # the function's, in another process on a cluster
        assert address.sub("", str(on_dask.value)) == address.sub("", str(local.value))


def test_the_check_runs_before_any_node(tmp_path):
    g = PyGraph()
    g.add(lambda i, v: (tmp_path / "ran").touch() or {}, "first")
    g.add_function(total, "total")  # rows is neither written nor given
    dag = g.build()
    with pytest.raises(quillrun.WiringError) as local:
        dag.run(check=True)
    with pytest.raises(quillrun.WiringError) as on_dask:
        quillrun_dask.run(dag, scheduler="sync", check=True)
    assert str(on_dask.value) == str(local.value) and on_dask.value.problems == local.value.problems
    with pytest.raises(ValueError, match="^on_error must be"):  # the arguments first, as run() does
        quillrun_dask.run(dag, scheduler="sync", check=True, on_error="bogus")
    assert not (tmp_path / "ran").exists()
    assert quillrun_dask.run(dag, {"rows": [2]}, scheduler="sync", check=True) == {"rows": [2], "total": 2}


def test_an_unpicklable_callable_is_named(cluster_client):
    import threading

    lock = threading.Lock()
    g = PyGraph()
    g.add(lambda i, v: {"held": lock.locked()}, "locked", outputs={"held": "held"})
    with pytest.raises(TypeError, match=r"node 0 \(locked\): its callable cannot be pickled"):
        quillrun_dask.run(g.build(), scheduler=cluster_client)


class HoldsALock(Exception):
    def __init__(self, text):
        import threading

        super().__init__(text)
        self.lock = threading.Lock()


def test_an_unpicklable_exception_arrives_as_a_node_error(cluster_client):
    def fail(inputs, variant):
        raise HoldsALock("cannot travel")

    g = PyGraph()
    g.add(lambda i, v: {"x": 1}, "one", outputs={"x": "x"})
    g.add(fail, "locked", inputs={"x": "x"})
    dag = g.build()
    with pytest.raises(quillrun.NodeError, match=r"^node 1 \(locked\) failed: HoldsALock: cannot travel$") as caught:
        quillrun_dask.run(dag, scheduler=cluster_client)
    cause = caught.value.__cause__
    assert isinstance(cause, quillrun_dask.UnpicklableError)
    assert str(cause) == "HoldsALock: cannot travel" and cause.type_name.endswith(".HoldsALock")
    assert "in fail" in cause.traceback
    assert caught.value.node[:4] == (1, "locked", False, cause) and caught.value.run is None
    # where nothing is pickled, the exception itself is the cause
    with pytest.raises(quillrun.NodeError) as caught:
        quillrun_dask.run(dag, scheduler="sync")
    assert isinstance(caught.value.__cause__, HoldsALock)


def worker_pids(client):
    return sorted(client.run(os.getpid).values())


@pytest.mark.parametrize("scheduler", ["sync", "threads", "processes", "cluster"])
def test_an_exit_in_a_node_ends_the_run_with_its_code(scheduler, request):
    get = request.getfixturevalue("cluster_client") if scheduler == "cluster" else scheduler
    g = PyGraph()
    g.add(lambda i, v: {"x": 1}, "one", outputs={"x": "x"})
    g.add(lambda i, v: sys.exit(3), "quit", inputs={"x": "x"})
    g.add(lambda i, v: {"y": 2}, "after", outputs={"y": "y"})
    dag = g.build()
    before = worker_pids(get) if scheduler == "cluster" else None
    for on_error in ("raise", "continue"):
        with pytest.raises(SystemExit) as caught:
            quillrun_dask.run(dag, scheduler=get, on_error=on_error)
        assert caught.value.code == 3
    if scheduler == "cluster":  # no worker died of it, nor was the task retried on another
        assert worker_pids(get) == before
        assert re.fullmatch(r"node 1 \(quit\) failed: SystemExit: 3", str(caught.value.__cause__))


@pytest.mark.parametrize("scheduler", ["sync", "synchronous", "threads", "processes", None])
def test_dask_scheduler_names(scheduler):
    g = PyGraph()
    g.add(lambda i, v: {"y": i["x"] + 1}, inputs={"x": "x"}, outputs={"y": "y"})
    assert quillrun_dask.run(g.build(), {"x": 1}, scheduler=scheduler) == {"x": 1, "y": 2}


def test_graph_is_plain_dask():
    g = PyGraph()
    g.add(lambda i, v: {"y": i["x"] * 2}, inputs={"x": "x"}, outputs={"y": "y"})
    dag = g.build()
    graph, key = quillrun_dask.to_dask(dag, {"x": [1]})
    assert dask.get(graph, key) == {"x": [1], "y": [1, 1]}
    with pytest.raises(ValueError, match="on_error"):
        quillrun_dask.to_dask(dag, on_error="ignore")
    with pytest.raises(ValueError, match="^results: no node writes 'z' and the inputs do not give it$"):
        quillrun_dask.to_dask(dag, results=["y", "z"])
    with pytest.raises(TypeError, match="not a str"):
        quillrun_dask.to_dask(dag, results="y")
    graph, key = quillrun_dask.to_dask(dag, {"x": [1]}, results=["y", "x"])
    assert list(dask.get(graph, key).items()) == [("y", [1, 1]), ("x", [1])]
