"""Prerequisites of a parallel run without level barriers: the versions each
node reads give the results of the level run, on random pipelines."""

import os
import random
import threading
import time

import pytest

from conftest import CAPPED_WIDE_DAG, fan_out, run_python, writers_and_ancestors
import quillrun
from quillrun import PyGraph

NAMES = ["a", "b", "c", "d"]


class Pipeline:
    """A random pipeline: chains, nested branches, joins (order-only edges),
    several writers of one variable, nodes that fail or leave out a key."""

    def __init__(self, seed):
        rng = random.Random(seed)
        self.seen = {}  # tag -> the inputs of its last call
        self.behaviour = {}
        tags = iter(range(10_000))

        def node(tag):
            kind = self.behaviour[tag]
            delay = rng.choice([0, 0, 0.0005, 0.002])  # finishing orders vary between runs

            def f(inputs, variant):
                self.seen[tag] = dict(inputs)
                time.sleep(delay)
                if kind == "fail":
                    raise RuntimeError(f"node {tag} fails")
                value = (tag, tuple(sorted(inputs.items())))
                return {} if kind == "empty" else {"out": value, "alt": (value, "alt")}

            return f

        def grow(g, depth):
            branch_ids = []
            for _ in range(rng.randint(1, 5)):
                if depth < 2 and rng.random() < 0.35:
                    sub = PyGraph()
                    grow(sub, depth + 1)
                    branch_ids.append(g.branch(sub))
                if branch_ids and rng.random() < 0.3:
                    g.join(*rng.sample(branch_ids, rng.randint(1, len(branch_ids))))
                tag = next(tags)
                self.behaviour[tag] = rng.choices(["ok", "fail", "empty"], [6, 1, 1])[0]
                inputs = {n: "p" + n for n in rng.sample(NAMES, rng.randint(0, 2))}
                outputs = {"out": rng.choice(NAMES)}
                if rng.random() < 0.2:
                    outputs["alt"] = rng.choice(NAMES)  # sometimes the same variable twice
                if rng.random() < 0.15:
                    outputs["gone"] = rng.choice(NAMES)  # a key the function never returns
                g.add(node(tag), str(tag), inputs, outputs)

        g = PyGraph()
        grow(g, 0)
        self.dag = g.build()
        self.seed = {n: ("seed", n) for n in rng.sample(NAMES, rng.randint(0, 2))}

    def call(self, node, inputs):
        """What the node's function returns, without calling it: None if it fails."""
        tag = int(node.label)
        kind = self.behaviour[tag]
        if kind == "fail":
            return None
        if kind == "empty":
            return {}
        value = (tag, tuple(sorted(inputs.items())))
        return {"out": value, "alt": (value, "alt")}

    def levels_model(self, skip=False, results=None):
        """The level rule, read straight: each level reads the context as it
        began, its writers merge in the level's order. With `skip`, a node
        with a failed or skipped dependency is not called (the cause is that
        of its first such dependency); with `results`, only the nodes they
        need run and only they are returned. Also returns the skipped nodes
        with their causes."""
        nodes = self.dag.nodes
        needed = writers_and_ancestors(self.dag, results) if results is not None else {n.id for n in nodes}
        context = dict(self.seed)
        seen = {}
        cause = {}
        for level in self.dag.levels:
            writes = []
            for node_id in level:
                node = nodes[node_id]
                if node_id not in needed:
                    continue
                if skip and any(d in cause for d in node.dependencies):
                    cause[node_id] = next(cause[d] for d in node.dependencies if d in cause)
                    continue
                inputs = {param: context[var] for var, param in node.inputs.items() if var in context}
                seen[int(node.label)] = inputs
                result = self.call(node, inputs)
                if result is None and skip:
                    cause[node_id] = node_id
                writes.append((node, result))
            for node, result in writes:
                for impl, var in node.outputs.items():
                    if result is not None and impl in result:
                        context[var] = result[impl]
        if results is not None:
            context = {var: context[var] for var in results if var in context}
        skipped = {(i, c) for i, c in cause.items() if i != c}
        return context, seen, skipped

    def dataflow_model(self, rng):
        """The nodes in a random order that the prerequisites allow, each
        reading the versions they name."""
        nodes = self.dag.nodes
        prereqs = self.dag.prerequisites
        done = {}  # node id -> its written context variables, or None before it finished
        value = {}  # (node id, var) -> ("value", x) | ("none",), once known

        def known(writer, var):
            if writer is None:
                return ("value", self.seed[var]) if var in self.seed else ("none",)
            if (writer, var) in value:
                return value[(writer, var)]
            if writer not in done:
                return None
            if var in done[writer]:
                value[(writer, var)] = ("value", done[writer][var])
            else:
                earlier = known(prereqs[writer][2][var], var)
                if earlier is None:
                    return None
                value[(writer, var)] = earlier
            return value[(writer, var)]

        running = [p for p in range(len(nodes)) if prereqs[p] is not None]
        seen = {}
        while running:
            ready = [
                p
                for p in running
                if all(d in done for d in prereqs[p][0])
                and all(known(w, var) is not None for var, w in prereqs[p][1].items())
            ]
            assert ready, "the prerequisites deadlock"
            p = rng.choice(ready)
            running.remove(p)
            node = nodes[p]
            inputs = {}
            for var, param in node.inputs.items():
                got = known(prereqs[p][1][var], var)
                if got[0] == "value":
                    inputs[param] = got[1]
            seen[int(node.label)] = inputs
            result = self.call(node, inputs) or {}
            done[p] = {var: result[impl] for impl, var in node.outputs.items() if impl in result}
        context = {}
        variables = {var for node in nodes for var in node.outputs.values()} | set(self.seed)
        for var in variables:
            writers = [p for level in self.dag.levels for p in level if var in nodes[p].outputs.values()]
            got = known(writers[-1] if writers else None, var)
            if got[0] == "value":
                context[var] = got[1]
        return context, seen


@pytest.mark.parametrize("on_error, results", [("continue", False), ("skip", False), ("continue", True), ("skip", True)])
@pytest.mark.parametrize("seed", range(60))
def test_random_pipelines_agree(seed, on_error, results, capfd):
    pipeline = Pipeline(seed)
    skip = on_error == "skip"
    asked = None
    if results:
        written = {var for node in pipeline.dag.nodes for var in node.outputs.values()} | set(pipeline.seed)
        asked = random.Random(seed).sample(sorted(written), min(len(written), 2))
    expected, expected_seen, expected_skipped = pipeline.levels_model(skip, asked)
    rank = {node_id: k for k, node_id in enumerate(pipeline.dag.execution_order)}
    if not skip and not results:
        for order_seed in range(3):
            assert pipeline.dataflow_model(random.Random(order_seed)) == (expected, expected_seen)
    for max_threads in (None, 1, 2, 3):
        pipeline.seen.clear()
        run = pipeline.dag.run(pipeline.seed, parallel=True, max_threads=max_threads, on_error=on_error, results=asked)
        assert (run.context, pipeline.seen) == (expected, expected_seen)
        assert [(s.id, s.cause) for s in run.skipped] == sorted(expected_skipped, key=lambda s: rank[s[0]])
        assert len(run.nodes) == len(expected_seen)
    if not pipeline.seed and not skip and not results:
        assert pipeline.dag.execute(parallel=True, max_threads=1) == expected
    capfd.readouterr()


def test_each_reader_names_one_version_of_a_hot_variable():
    """Many writers of one variable in one level: a reader after them reads
    the last one, which links back through the others."""
    g = PyGraph()
    g.add(None, "root")
    for k in range(50):
        sub = PyGraph()
        sub.add(lambda i, v, k=k: {"x": k}, f"w{k}", outputs={"x": "x"})
        g.branch(sub)
    g.join(*range(1, 51))
    g.add(lambda i, v: {}, "reader", inputs={"x": "x"})
    dag = g.build()
    prereqs = dag.prerequisites
    reader = next(n.id for n in dag.nodes if n.label == "reader")
    last = dag.levels[1][-1]
    assert prereqs[reader][1] == {"x": last}
    assert [prereqs[w][2]["x"] for w in dag.levels[1]] == [None, *dag.levels[1][:-1]]
    assert prereqs[0] == ((), {}, {})


def test_nodes_that_never_run_have_none(core):
    dag = core.make_dag([{"id": 0, "deps": []}, {"id": 1, "deps": [2]}, {"id": 2, "deps": [1]}])
    assert dag.prerequisites == (((), {}, {}), None, None)


@pytest.mark.parametrize("options", [{}, {"on_error": "skip"}, {"results": ["b1"]}, {"on_error": "skip", "results": ["b1"]}])
def test_a_node_starts_when_its_prerequisites_finish_not_its_level(options):
    """b1 finishes only once a2, one level later on the other chain, has
    started: a level barrier would never let a2 start."""
    a2_started = threading.Event()

    def b1(i, v):
        return {"b1": a2_started.wait(timeout=60)}

    def a2(i, v):
        a2_started.set()
        return {}

    g = PyGraph()
    g.add(None, "root")
    for chain in ([lambda i, v: {}, a2], [b1, lambda i, v: {}]):
        sub = PyGraph()
        for f in chain:
            sub.add(f, outputs={"b1": "b1"})
        g.branch(sub)
    assert g.build().run(parallel=True, **options).context == {"b1": True}


@pytest.mark.parametrize("max_threads", [0, 1, 2, 3])
def test_max_threads_limits_nodes_running_at_once(max_threads):
    lock = threading.Lock()
    running = []
    most = []
    limit = max(max_threads, 1)
    together = threading.Barrier(limit, timeout=60)  # 12 nodes: groups of `limit` meet

    def node(i, v):
        with lock:
            running.append(1)
            most.append(len(running))
        together.wait()
        with lock:
            running.pop()
        return {}

    dag = fan_out([node] * 12).build()
    run = dag.run(parallel=True, max_threads=max_threads)
    assert len(run.nodes) == 13
    assert max(most) == limit


@pytest.mark.parametrize("wait", ["barrier", "event"])
def test_without_a_limit_nodes_that_let_go_of_the_gil_all_run_at_once(wait):
    """A level of 200 nodes that can only finish once every one of them has
    started: the few workers a run starts with grow while all of them wait in
    calls that let go of the GIL."""
    width = 200
    barrier = threading.Barrier(width, timeout=60)
    arrived = []
    everyone = threading.Event()

    def node(i, v):
        if wait == "barrier":
            barrier.wait()
        else:
            arrived.append(1)
            if len(arrived) == width:
                everyone.set()
            assert everyone.wait(timeout=60)
        return {}

    run = fan_out([node] * width).build().run(parallel=True, on_error="continue")
    assert len(run.nodes) == width + 1 and all(n.ok for n in run.nodes)


def test_without_a_limit_nodes_spinning_for_each_other_all_start():
    """Nodes that hold the GIL while they spin until every one of them has
    started (the GIL is never free for the pool to see): the pool still adds a
    worker when no call returns for a while, so the level ends."""
    width = (os.cpu_count() or 2) + 2
    arrived = []

    def node(i, v):
        arrived.append(1)
        while len(arrived) < width:
            pass
        return {}

    run = fan_out([node] * width).build().run(parallel=True)
    assert len(run.nodes) == width + 1


def test_without_a_limit_short_nodes_run_on_a_few_workers():
    """A wide level of short nodes that hold the GIL from start to end runs on
    a few workers per core, not on a thread per node. (On a starved machine
    the GIL can look free at a look and calls return slowly, so the pool
    may grow a few times: a tenth of the nodes is still far from a thread each.)"""
    threads = set()

    def node(i, v):
        threads.add(threading.get_ident())
        start = time.perf_counter()
        while time.perf_counter() - start < 0.00005:
            pass
        return {}

    dag = fan_out([node] * 3000).build()
    for _ in range(2):
        assert len(dag.run(parallel=True).nodes) == 3001
    assert len(threads) < max(300, 8 * (os.cpu_count() or 2))


def usable_cores():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 2


@pytest.mark.parametrize("seconds", [0.001, 0.004])
def test_without_a_limit_calls_holding_the_gil_do_not_grow_the_pool(seconds):
    """Nodes that hold the GIL for a millisecond or more each: the GIL comes
    to the run's driving thread soon whenever it asks (a worker hands it over
    as its call ends), which is no sign of calls that let go of it. The pool
    stays near the workers it started with. (Bound: CPython may switch the
    GIL between two calls at the very moment of a look, at two looks in a
    row on a loaded machine, rarely: a few doublings at most.)"""
    threads = set()

    def node(i, v):
        threads.add(threading.get_ident())
        start = time.perf_counter()
        while time.perf_counter() - start < seconds:
            pass
        return {}

    dag = fan_out([node] * int(0.3 / seconds)).build()
    dag.run(parallel=True)
    assert len(threads) <= 8 * max(2, usable_cores())


def test_without_a_limit_the_pool_starts_from_the_cores_the_process_may_use():
    """A process allowed one core starts a run's pool with two workers, not
    one per core of the machine: a level of trivial nodes runs on them."""
    if not hasattr(os, "sched_setaffinity"):
        pytest.skip("no CPU affinity on this system")
    result = run_python(
        """
        import os, threading, quillrun
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        threads = set()
        g = quillrun.PyGraph()
        g.add(label="root")
        for _ in range(2000):
            sub = quillrun.PyGraph()
            sub.add(lambda i, v: threads.add(threading.get_ident()) or {})
            g.branch(sub)
        dag = g.build()
        most = 0
        for _ in range(5):
            threads.clear()
            dag.run(parallel=True)
            most = max(most, len(threads))
        print(most)
        """,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) <= 4


@pytest.mark.parametrize("on_error", ["continue", "skip", "raise"])
def test_without_a_limit_every_node_runs_once_and_failures_are_kept(on_error):
    """Sleeping nodes, every tenth failing, on a pool that grows: each node is
    called exactly once (every one when the run goes on past failures), and
    each failure is reported."""
    calls = []

    def node(k):
        def f(i, v):
            calls.append(k)
            time.sleep(0.002)
            if k % 10 == 3:
                raise ValueError(k)
            return {f"out{k}": k}

        return f

    g = PyGraph()
    g.add(label="root")
    for k in range(400):
        sub = PyGraph()
        sub.add(node(k), outputs={f"out{k}": f"v{k}"})
        sub.add(lambda i, v: {}, inputs={f"v{k}": "x"})  # a dependent, skipped after a failure
        g.branch(sub)
    dag = g.build()
    if on_error == "raise":
        with pytest.raises(quillrun.NodeError) as raised:
            dag.run(parallel=True)
        assert isinstance(raised.value.__cause__, ValueError)
        assert len(calls) == len(set(calls))
        return
    run = dag.run(parallel=True, on_error=on_error)
    assert sorted(calls) == list(range(400))
    failed = sorted(n.error.args[0] for n in run.nodes if not n.ok)
    assert failed == [k for k in range(400) if k % 10 == 3]
    assert len(run.skipped) == (40 if on_error == "skip" else 0)
    assert run.context == {f"v{k}": k for k in range(400) if k % 10 != 3}


def test_without_a_limit_an_interrupt_in_a_node_stops_a_growing_pool():
    """A node raising KeyboardInterrupt while the pool grows for sleeping
    nodes ends the run: it raises, and no node starts afterwards."""
    started = []

    def node(k):
        def f(i, v):
            started.append(k)
            if k == 50:
                raise KeyboardInterrupt
            time.sleep(0.02)
            return {}

        return f

    dag = fan_out([node(k) for k in range(2000)]).build()
    with pytest.raises(KeyboardInterrupt):
        dag.run(parallel=True)
    at_raise = len(started)
    # A worker let in just before may hand the GIL over at its node's first
    # instruction and append after the raise: at most one per thread alive.
    threads = len(os.listdir("/proc/self/task"))
    time.sleep(0.2)
    assert len(started) - at_raise < threads and len(started) < 2000


@pytest.mark.parametrize("outer_parallel", [False, True])
@pytest.mark.parametrize(
    "inner",
    [
        lambda dag, x: dag.run({"x": x}).context["v"],
        lambda dag, x: dag.run({"x": x}, parallel=True).context["v"],
        lambda dag, x: dag.execute(parallel=True, max_threads=1)["v"] + x,
    ],
)
def test_runs_nested_inside_nodes(outer_parallel, inner):
    inner_dag = fan_out(
        [lambda i, v, k=k: {"v": i.get("x", 0) + k} for k in range(4)], inputs={"x": "x"}, outputs={"v": "v"}
    ).build()

    def outer(i, v):
        return {"v": inner(inner_dag, i["x"])}

    dag = fan_out([outer] * 4, inputs={"x": "x"}, outputs={"v": "v"}).build()
    for _ in range(3):
        assert dag.run({"x": 10}, parallel=outer_parallel).context == {"x": 10, "v": 13}


@pytest.mark.skipif(bool(os.environ.get("QUILLRUN_SANITIZED")), reason="AddressSanitizer needs far more address space")
def test_workers_that_cannot_start():
    """With no room for a thread's stack the run fails when no worker could
    start, and goes on with the workers it has when some did."""
    result = run_python(
        CAPPED_WIDE_DAG
        + """
def limited():
    run = dag.run(parallel=True, on_error="skip")
    return len(run.nodes), run.context
print(address_space_capped(limited))  # no thread has run yet: no stack to reuse
print(len(dag.run(parallel=True).nodes))
print(address_space_capped(limited))  # the stacks of the threads that ended are reused
"""
    )
    assert result.stdout.splitlines() == ["('PanicException', True)", "65", "(65, {'ok': True})"], result.stderr


@pytest.mark.parametrize("delay", [0.0005, 0.005, 0.05])
def test_an_interrupt_while_workers_start_ends_the_run_and_nothing_starts_after(delay):
    """A timer's signal lands while the run starts a few thousand workers, or
    while they wait in their nodes: the run raises, no node starts afterwards,
    and the workers started late end on their own. (A node let in just before
    may give the GIL to the handler at its first instruction: a few at most.)"""
    result = run_python(
        f"""
        import signal, time, quillrun
        def handler(signum, frame):
            raise KeyboardInterrupt
        signal.signal(signal.SIGALRM, handler)
        started = []
        g = quillrun.PyGraph()
        g.add(label="root")
        for _ in range(3000):
            s = quillrun.PyGraph()
            s.add(lambda i, v: started.append(1) or time.sleep(0.1) or {{"x": 1}}, outputs={{"x": "x"}})
            g.branch(s)
        dag = g.build()
        signal.setitimer(signal.ITIMER_REAL, {delay})
        try:
            dag.run(parallel=True, on_error="skip", results=["x"])
        except KeyboardInterrupt:
            at_raise = len(started)
            time.sleep(0.3)
            print(len(started) - at_raise < 5)
        """,
        timeout=60,
    )
    assert (result.returncode, result.stdout, result.stderr) == (0, "True\n", "")
