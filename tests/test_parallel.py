import os
import re
import sys
import threading
import time

import pytest

from quillrun import PyGraph

from conftest import CAPPED_WIDE_DAG, fan_out, run_python


def recorder(log, name, pause=0.0, **extra):
    def function(inputs, variant):
        log.append(("start", name, threading.get_ident()))
        if pause:
            time.sleep(pause)
        log.append(("end", name, threading.get_ident()))
        return dict(extra, seen=inputs)

    return function


def test_single_node_levels_run_on_the_calling_thread():
    log = []
    g = PyGraph()
    for name in "abc":
        g.add(recorder(log, name), outputs={"seen": name})
    dag = g.build()
    assert dag.execute(parallel=True) == dag.execute() == {"a": {}, "b": {}, "c": {}}
    assert {ident for _, _, ident in log} == {threading.get_ident()}


@pytest.mark.parametrize("max_threads", [None, 0, 1, 2, 3, 100])
def test_each_node_of_a_level_gets_its_own_new_thread(max_threads):
    log = []
    dag = fan_out([recorder(log, n) for n in range(3)]).build()
    dag.execute(parallel=True, max_threads=max_threads)
    idents = [ident for kind, _, ident in log if kind == "start"]
    # Threads may reuse an identifier once ended, so distinctness is checked
    # for concurrent ones only; none of them is the caller's.
    assert threading.get_ident() not in idents and len(idents) == 3
    if max_threads is None or max_threads >= 3:
        assert len(set(idents)) == 3


def concurrency(log):
    running = peak = 0
    for kind, _, _ in log:
        running += 1 if kind == "start" else -1
        peak = max(peak, running)
    return peak


@pytest.mark.parametrize("max_threads, batches", [(2, [[0, 1], [2, 3], [4]]), (0, [[0], [1], [2], [3], [4]]), (1, [[0], [1], [2], [3], [4]])])
def test_batches_finish_before_the_next_starts(max_threads, batches):
    events = []
    dag = fan_out([recorder(events, n, pause=0.02) for n in range(5)]).build()
    dag.execute(True, max_threads)
    assert concurrency(events) <= max(max_threads, 1)
    for earlier, later in zip(batches, batches[1:]):
        last_end = max(i for i, (kind, name, _) in enumerate(events) if kind == "end" and name in earlier)
        first_start = min(i for i, (kind, name, _) in enumerate(events) if kind == "start" and name in later)
        assert last_end < first_start


@pytest.mark.parametrize("max_threads, met", [(None, 6), (6, 6), (3, 0)])
def test_unlimited_batch_runs_the_whole_level_at_once(max_threads, met):
    # Where the six cannot meet, the wait ends at the timeout (or at once,
    # once the barrier broke); where they can, a busy machine only delays it.
    barrier = threading.Barrier(6, timeout=60 if met else 0.5)

    def meet(inputs, variant):
        barrier.wait()  # only passes if all six nodes run at the same time
        return {"met": 1}

    dag = fan_out([meet] * 6).build()
    run = dag.run(parallel=True, max_threads=max_threads, on_error="continue")
    assert sum(n.ok for n in run.nodes) - 1 == met  # the root always succeeds


@pytest.mark.parametrize("max_threads", [None, 1, 2])
def test_level_reads_one_snapshot(max_threads):
    g = PyGraph()
    g.add(lambda i, v: {"x": "before"}, outputs={"x": "x"})
    for k in range(4):
        s = PyGraph()
        # Every node reads x and writes x: none may see a sibling's write.
        s.add(lambda i, v, k=k: {"x": f"node{k}", "saw": i.get("x")}, inputs={"x": "x"}, outputs={"x": "x", "saw": f"saw{k}"})
        g.branch(s)
    result = g.build().execute(True, max_threads)
    assert [result[f"saw{k}"] for k in range(4)] == ["before"] * 4
    if max_threads == 1:
        assert result["x"] == "node3"  # appended last, so merged last
    else:
        assert result["x"] in {"node0", "node1", "node2", "node3"}


def test_next_level_sees_the_merged_outputs():
    g = PyGraph()
    g.add(label="root")
    for k in range(3):
        s = PyGraph()
        s.add(lambda i, v, k=k: {"v": k}, outputs={"v": f"v{k}"})
        s.add(lambda i, v: {"all": dict(i)}, inputs={"v0": "a", "v1": "b", "v2": "c"}, outputs={"all": "all"})
        g.branch(s)
    result = g.build().execute(parallel=True)
    assert result["all"] == {"a": 0, "b": 1, "c": 2}


def test_failing_node_in_a_level_contributes_nothing(capsys):
    g = fan_out([lambda i, v: {"a": 1}, lambda i, v: 1 / 0, lambda i, v: {"c": 3}], outputs={"a": "a", "b": "b", "c": "c"})
    g.add(label="level 1")
    g.add(lambda i, v: {"after": sorted(i)}, inputs={"a": "a", "b": "b", "c": "c"}, outputs={"after": "after"})
    assert g.build().execute(parallel=True) == {"a": 1, "c": 3, "after": ["a", "c"]}
    assert "ZeroDivisionError" in capsys.readouterr().err


@pytest.mark.parametrize(
    "method, max_threads, native",
    [
        ("execute", None, False),
        ("execute", 1, False),
        ("run", None, False),
        ("run", 4, False),
        # No-op nodes need no GIL: their workers finish at the same moments.
        ("execute", None, True),
        ("run", None, True),
    ],
)
def test_a_level_of_a_thousand_nodes(method, max_threads, native):
    # Every node runs once and is recorded; the last in level order wins
    # (unlimited level run: the last to finish); no value outlives the run.
    token = object()
    called = []
    functions = [None] * 1000 if native else [lambda i, v, k=k: called.append(k) or {"v": (token, k)} for k in range(1000)]
    dag = fan_out(functions, outputs={"v": "v"}).build()
    before = sys.getrefcount(token)
    for _ in range(20 if native else 3):
        called.clear()
        if method == "execute":
            context = dag.execute(parallel=True, max_threads=max_threads)
        else:
            run = dag.run(parallel=True, max_threads=max_threads)
            assert len(run.nodes) == 1001
            context = run.context
            del run
        if native:
            assert context == {}
            continue
        assert sorted(called) == list(range(1000))
        last = context.pop("v")[1]
        assert last == 999 or (method, max_threads) == ("execute", None)
    del context
    assert sys.getrefcount(token) == before


def test_worker_fault_aborts_the_run(core):
    log = []
    dag = core.make_dag(
        [
            {"id": 0, "deps": [], "function": recorder(log, "a")},
            {"id": 1, "deps": [], "function": "fault"},
            {"id": 2, "deps": [], "function": recorder(log, "c")},
            {"id": 3, "deps": [0], "function": recorder(log, "later")},
        ]
    )
    panic = core.panic_type()
    with pytest.raises(panic) as info:
        dag.execute(parallel=True)
    assert info.value.args == ("a scoped thread panicked",)
    # The batch's other workers ran and were joined; no later level ran.
    assert sorted(name for kind, name, _ in log if kind == "end") == ["a", "c"]
    log.clear()
    with pytest.raises(panic) as info:
        dag.execute(parallel=True, max_threads=1)
    assert [name for kind, name, _ in log if kind == "end"] == ["a"]


def test_worker_fault_of_a_dataflow_run_stops_it(core):
    log = []
    dag = core.make_dag(
        [
            {"id": 0, "deps": [], "function": "fault"},
            {"id": 1, "deps": [0], "function": recorder(log, "after the fault")},
            {"id": 2, "deps": [], "function": recorder(log, "beside")},
        ]
    )
    with pytest.raises(core.panic_type()) as info:
        dag.run(parallel=True, max_threads=1)
    assert info.value.args == ("injected fault",)
    assert "after the fault" not in [name for _, name, _ in log]


def test_sequential_engine_fault_carries_its_message(core, capfd):
    dag = core.make_dag([{"id": 0, "deps": [], "function": "fault"}, {"id": 1, "deps": [0]}])
    for parallel in (False, True):
        with pytest.raises(core.panic_type()) as info:
            dag.execute(parallel)
        assert info.value.args == ("injected fault",)
    # The report names the source file relative to the source tree.
    assert re.search(r"panicked at src/dag/run/engine\.cpp:\d+:\d+:\ninjected fault\n", capfd.readouterr().err)
    assert core.make_dag([{"id": 0, "deps": []}]).execute() == {}


def test_native_values_reach_python_through_the_engine(core):
    seen = []
    dag = core.make_dag(
        [
            {"id": 0, "deps": [], "function": ("emit", {"n": ("int", 7), "l": ("floats", [0.5])}), "outputs": {"n": "n", "l": "l"}},
            {"id": 1, "deps": [0], "function": lambda i, v: seen.append(i) or {}, "inputs": {"n": "n", "l": "l"}},
        ]
    )
    for parallel in (False, True):
        assert dag.execute(parallel) == {"n": 7, "l": [0.5]}
    assert seen == [{"n": 7, "l": [0.5]}] * 2


@pytest.mark.skipif(bool(os.environ.get("QUILLRUN_SANITIZED")), reason="AddressSanitizer needs far more address space")
def test_thread_spawn_failure_surfaces_as_panic():
    result = run_python(
        CAPPED_WIDE_DAG
        + """
print(dag.execute(parallel=True))
print(*address_space_capped(lambda: dag.execute(parallel=True)))
print(dag.execute(parallel=True))
"""
    )
    assert result.stdout.splitlines() == ["{'ok': True}", "PanicException True", "{'ok': True}"], result.stderr


# Four branches fill the capped address space until MemoryError, down to
# blocks of 1 KiB (so that their thread's malloc arena is full too), then
# raise with their memory still held (the traceback keeps their frames): each
# worker's first C++ throw comes while nothing is left, so its exception
# storage must have been made when it started.
FILLING_BRANCHES = """
import resource, quillrun
def fill(i, v):
    hog = []
    size = 1 << 20
    while size >= 1024:
        try:
            while True:
                hog.append(bytearray(size))
        except MemoryError:
            size //= 2
    raise ValueError("full")
g = quillrun.PyGraph()
g.add(label="root")
for _ in range(4):
    s = quillrun.PyGraph()
    s.add(fill)
    g.branch(s)
dag = g.build()
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (300 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
"""


@pytest.mark.skipif(bool(os.environ.get("QUILLRUN_SANITIZED")), reason="AddressSanitizer needs far more address space")
@pytest.mark.parametrize(
    "call, expected",
    [
        ("print(sum(not node.ok for node in dag.run(parallel=True, on_error='continue').nodes))", "4"),
        ("import sys; sys.stderr = None; print(dag.execute(parallel=True))", "{}"),
    ],
    ids=["run", "execute"],
)
def test_workers_throw_their_first_exception_with_memory_exhausted(call, expected):
    for _ in range(3):
        result = run_python(FILLING_BRANCHES + call, timeout=120)
        assert (result.returncode, result.stdout.strip()) == (0, expected), result.stderr


# Every node writes a variable of its own, so that the run's context grows as
# it goes; the address space is capped at what the process maps now.
MEMORY_RUNS_OUT_IN_A_RUN = """
import resource, quillrun
g = quillrun.PyGraph()
for k in range(50_000):
    g.add(lambda i, v, k=k: {"x": k}, outputs={"x": f"x{k}"})
dag = g.build()
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
for call in (dag.execute, dag.run):
    resource.setrlimit(resource.RLIMIT_AS, (size, resource.RLIM_INFINITY))
    try:
        call()
    except BaseException as error:
        print(type(error).__name__)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
"""


@pytest.mark.skipif(bool(os.environ.get("QUILLRUN_SANITIZED")), reason="AddressSanitizer needs far more address space")
def test_memory_running_out_in_a_sequential_run_raises_memory_error():
    result = run_python(MEMORY_RUNS_OUT_IN_A_RUN, timeout=120)
    assert (result.stdout.split(), result.stderr) == (["MemoryError", "MemoryError"], "")
