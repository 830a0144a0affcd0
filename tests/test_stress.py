"""Many threads, nested runs and misbehaving callables at once: results stay
exact, nothing deadlocks, nothing crashes."""

import os
import sys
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


def test_thousand_node_level_unlimited():
    hits = []
    lock = threading.Lock()

    def node(inputs, variant):
        with lock:
            hits.append(threading.get_ident())
        return {"v": len(inputs)}

    g = fan_out([node] * 1000, inputs={"x": "x"}, outputs={"v": "v"})
    dag = g.build()
    before = sys.getrefcount(node)
    for _ in range(3):
        assert dag.execute(parallel=True) == {"v": 0}
    assert len(hits) == 3000
    assert sys.getrefcount(node) == before


def test_gil_holding_callables_do_not_starve_the_run():
    # Pure-Python callables hold the GIL for long stretches; a level of them
    # must still finish with every output merged.
    g = fan_out([lambda i, v, k=k: {"v": spin(200_000) + k} for k in range(8)], outputs={"v": "v"})
    g.add(label="next")
    dag = g.build()
    for max_threads in (None, 1, 3):
        assert dag.execute(parallel=True, max_threads=max_threads)["v"] - spin(200_000) in range(8)


@pytest.mark.parametrize("parallel", [False, True])
def test_other_python_threads_progress_during_runs(parallel):
    stop = threading.Event()
    ticks = []

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    g = fan_out([lambda i, v: time.sleep(0.2) or {}] * 4)
    g.build().execute(parallel)
    stop.set()
    join_all([t])
    assert len(ticks) > 5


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


@pytest.mark.slow
@pytest.mark.skipif(bool(os.environ.get("QUILLRUN_SANITIZED")), reason="measures CPU time, which the sanitizers distort")
def test_wide_level_waits_for_the_gil_one_worker_at_a_time():
    # An 8,000-node level with no thread limit finishes with the right result.
    # Its workers wait for the GIL behind a gate of their own:
    # were they all to wait inside CPython, each would wake at every switch
    # interval, and the level would cost several times the CPU of the same
    # nodes run a few at a time (measured: about 4.5x without the gate, 2x with).
    source = (
        """
        import time, quillrun
        g = quillrun.PyGraph()
        g.add(label="root")
        for k in range(8000):
            s = quillrun.PyGraph()
            s.add(lambda i, v, k=k: {"v": k}, outputs={"v": "v"})
            g.branch(s)
        dag = g.build()
        assert len(dag.execute(parallel=True)) == 1
        def cpu(max_threads):
            start = time.process_time()
            dag.execute(parallel=True, max_threads=max_threads)
            return time.process_time() - start
        # The best of several side-by-side pairs, so that a busy neighbour
        # during one pair does not decide.
        print(min(cpu(None) / cpu(4) for _ in range(5)))
        """
    )
    # Some processes on a shared machine see every pair slowed (measured up to
    # 3.6 with the gate): up to three processes, the best one counts.
    ratios = []
    for _ in range(3):
        result = run_python(source)
        assert result.returncode == 0, result.stderr
        ratios.append(float(result.stdout))
        if ratios[-1] < 3.2:
            break
    assert min(ratios) < 3.2, ratios
