"""Many threads, nested runs and misbehaving callables at once: results stay
exact, nothing deadlocks, nothing crashes."""

import threading
import time

import pytest

from quillrun import PyGraph

from conftest import fan_out, run_python

def join_all(threads):
    # A deadlock shows as the test's timeout (pytest-timeout).
    for t in threads:
        t.join()


def spin(n=20_000):
    total = 0
    for k in range(n):
        total += k
    return total


def mixed_dag():
    """Two wide levels of well-behaved and misbehaving nodes, then a check."""
    behaviours = [
        lambda i, v: {"v": i.get("seed", 0) + 1},
        lambda i, v: 1 / 0,
        lambda i, v: "junk",
        lambda i, v: time.sleep(0.002) or {"v": 2},
        lambda i, v: {"v": spin() and 3},
        lambda i, v: {1: "non-str key", "v": 4},
    ]
    g = PyGraph()
    g.add(lambda i, v: {"seed": 10}, outputs={"seed": "seed"})
    for k, behaviour in enumerate(behaviours):
        s = PyGraph()
        s.add(behaviour, inputs={"seed": "seed"}, outputs={"v": f"v{k}"})
        g.branch(s)
    g.add(label="join")
    g.add(lambda i, v: {"seen": sorted(i)}, inputs={f"v{k}": f"v{k}" for k in range(6)}, outputs={"seen": "seen"})
    return g.build()


EXPECTED = {"seed": 10, "v0": 11, "v3": 2, "v4": 3, "v5": 4, "seen": ["v0", "v3", "v4", "v5"]}


def test_many_threads_run_one_dag_in_both_modes(capsys):
    dag = mixed_dag()
    results, errors = [], []

    def worker(k):
        try:
            for run in range(15):
                results.append(dag.execute(parallel=bool((k + run) % 2), max_threads=[None, 0, 1, 2, 3][run % 5]))
        except BaseException as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    join_all(threads)
    assert not errors
    assert results == [EXPECTED] * (8 * 15)
    err = capsys.readouterr().err
    assert err.count("ZeroDivisionError") == 8 * 15
    assert err.count("Error: Python function did not return a dict") == 8 * 15


def test_nested_runs_from_inside_callables():
    inner = mixed_dag()

    def nest(depth):
        def node(inputs, variant):
            if depth == 0:
                return {"r": inner.execute(parallel=True)}
            return {"r": chain[depth - 1].execute(parallel=bool(depth % 2))["r"]}

        return node

    chain = []
    for depth in range(4):
        g = fan_out([nest(depth)] * 3, outputs={"r": "r"})
        chain.append(g.build())
    results = []

    def worker():
        results.append(chain[-1].execute(parallel=True)["r"])

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    join_all(threads)
    assert results == [EXPECTED] * 4


@pytest.mark.parametrize("method", ["execute", "run"])
@pytest.mark.parametrize("max_threads", [None, 1, 3])
def test_gil_holding_callables_each_run_once_and_merge_in_level_order(method, max_threads):
    # Pure-Python callables hold the GIL for long stretches, so their workers
    # contend for it at every switch interval.
    called = []
    dag = fan_out([lambda i, v, k=k: called.append(k) or {"v": spin(200_000) and k} for k in range(8)], outputs={"v": "v"}).build()
    if method == "execute":
        context = dag.execute(parallel=True, max_threads=max_threads)
    else:
        context = dag.run(parallel=True, max_threads=max_threads).context
    assert sorted(called) == list(range(8))
    if method == "run" or max_threads == 1:
        assert context["v"] == 7  # the last in level order
    else:  # batches merge in the order their nodes finished
        assert context["v"] in range(8)


@pytest.mark.parametrize("parallel", [False, True])
def test_other_python_threads_run_while_execute_runs_native_nodes(parallel):
    # Between its first and last node the run calls only no-op nodes, which
    # need no GIL: a busy Python thread must get it meanwhile. (Nodes that
    # sleep would hand it over themselves; run() keeps the GIL from one call
    # to the next on purpose.)
    stop = threading.Event()
    inside = False
    ticks = 0

    def ticker():
        nonlocal ticks
        while not stop.is_set():
            ticks += inside

    def enter(i, v):
        nonlocal inside
        inside = True
        return {}

    def leave(i, v):
        nonlocal inside
        inside = False
        return {}

    g = PyGraph()
    g.add(enter)
    for _ in range(20_000):
        g.add()
    g.add(leave)
    dag = g.build()
    t = threading.Thread(target=ticker)
    t.start()
    try:
        while not ticks:  # until the ticker was scheduled inside a run (a hang times out)
            dag.execute(parallel)
    finally:
        stop.set()
        join_all([t])
    assert ticks > 0


@pytest.mark.slow
def test_daemon_threads_running_pipelines_at_interpreter_exit():
    # The finalizing interpreter ends daemon threads that try to take the GIL;
    # runs caught in the middle must not bring the process down.
    source = """
        import threading, time, quillrun
        g = quillrun.PyGraph()
        g.add(label="root")
        for _ in range(8):
            s = quillrun.PyGraph()
            s.add(lambda i, v: time.sleep(0.0005) or {"x": [1]}, outputs={"x": "x"})
            g.branch(s)
        g.add(lambda i, v: {"y": i}, inputs={"x": "x"}, outputs={"y": "y"})
        dag = g.build()

        def run(k):
            while True:
                dag.execute(parallel=bool(k % 2), max_threads=k)

        for k in range(4):
            threading.Thread(target=run, args=(k,), daemon=True).start()
        time.sleep(0.2)
        print("exiting")
    """
    for _ in range(25):
        result = run_python(source)
        assert (result.returncode, result.stdout) == (0, "exiting\n"), result.stderr
        assert "Fatal" not in result.stderr and "terminate" not in result.stderr
