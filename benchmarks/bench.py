"""Benchmarks: quillrun side by side with the alternatives, in one process.

    bash benchmarks/run.sh            # full run, rewrites BENCHMARKS.md and benchmarks/per_node.png
    bash benchmarks/run.sh --quick    # smaller sizes, for a quick look (prints only)
    bash benchmarks/run.sh --section dataflow   # section 5 only, replaced in BENCHMARKS.md
    bash benchmarks/run.sh --only gil-gate      # CPU of a wide level unlimited vs 4 threads (prints only)

Every figure is the median of several repeats; compare ratios, not absolute
times: these machines are shared and noisy.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import functools
import gc
import graphlib
import hashlib
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

# Hamilton imports numpy, whose BLAS threads would otherwise spin beside the
# measured runs on this machine's few cores.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import quillrun

ROOT = Path(__file__).resolve().parent.parent

try:
    import dask
    import dask.threaded
    import dask.local
except ImportError:  # Dask is an optional benchmark dependency
    dask = None

try:
    import networkx
except ImportError:  # optional benchmark dependency
    networkx = None

try:
    from hamilton import ad_hoc_utils as hamilton_ad_hoc
    from hamilton import driver as hamilton_driver
except ImportError:  # optional benchmark dependency
    hamilton_driver = None


# --- 1. per-node cost of a sequential chain of trivial Python callables ----------------


def step(inputs, variant):
    return {"y": inputs["x"] + 1}


def first(inputs, variant):
    return {"y": 0}


def chain_spec(n):
    """(function, inputs, outputs) per node: node k reads v{k-1} as x and writes y as v{k}."""
    spec = [(first, {}, {"y": "v0"})]
    spec += [(step, {f"v{k - 1}": "x"}, {"y": f"v{k}"}) for k in range(1, n)]
    return spec


def quillrun_dag(spec):
    g = quillrun.PyGraph()
    for function, inputs, outputs in spec:
        g.add(function, inputs=inputs, outputs=outputs)
    return g.build()


def plain_nodes(spec):
    """The spec with each mapping as a tuple of pairs: what a hand-written loop would
    keep, so that it does not pay for dict views per node."""
    return [(function, tuple(inputs.items()), tuple(outputs.items())) for function, inputs, outputs in spec]


def plain_executor(nodes):
    """The same context semantics in plain Python, in list order (nodes from plain_nodes)."""
    context = {}
    for function, inputs, outputs in nodes:
        result = function({impl: context[name] for name, impl in inputs if name in context}, {})
        for impl, name in outputs:
            if impl in result:
                context[name] = result[impl]
    return context


def plain_loop(nodes):
    """The leanest hand-written loop with the same semantics we found: the plain
    executor with its comprehension spelled out as a loop (nodes from plain_nodes).
    A list of slots in place of the dict context, or dict.get in place of the
    membership tests, counted no fewer instructions per node."""
    context = {}
    for function, inputs, outputs in nodes:
        args = {}
        for name, impl in inputs:
            if name in context:
                args[impl] = context[name]
        result = function(args, {})
        for impl, name in outputs:
            if impl in result:
                context[name] = result[impl]
    return context


def run_in_order(nodes, order):
    """Runs `nodes` (from plain_nodes) in `order` (node positions) over a dict context."""
    context = {}
    for k in order:
        function, inputs, outputs = nodes[k]
        result = function({impl: context[name] for name, impl in inputs if name in context}, {})
        for impl, name in outputs:
            if impl in result:
                context[name] = result[impl]
    return context


def graphlib_executor(nodes):
    """Order with graphlib.TopologicalSorter (each node depends on the previous), then run."""
    sorter = graphlib.TopologicalSorter({k: ({k - 1} if k else ()) for k in range(len(nodes))})
    return run_in_order(nodes, sorter.static_order())


def networkx_executor(nodes):
    """Order with networkx's topological sort of a DiGraph of the chain, then run."""
    graph = networkx.DiGraph()
    graph.add_nodes_from(range(len(nodes)))
    graph.add_edges_from((k - 1, k) for k in range(1, len(nodes)))
    return run_in_order(nodes, networkx.topological_sort(graph))


def hamilton_chain(n):
    """A Hamilton driver over functions v0() and v{k}(v{k-1}) -> v{k-1} + 1, and the
    output to request. Hamilton walks its graph recursively, so deep chains need a
    higher recursion limit."""
    namespace = {}
    source = ["def v0() -> int:\n    return 0\n"]
    source += [f"def v{k}(v{k - 1}: int) -> int:\n    return v{k - 1} + 1\n" for k in range(1, n)]
    exec("".join(source), namespace)
    module = hamilton_ad_hoc.create_temporary_module(*(namespace[f"v{k}"] for k in range(n)), module_name="chain")
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 20 * n))
    return hamilton_driver.Builder().with_modules(module).build(), f"v{n - 1}"


def floor(spec):
    """The callables alone, called with ready dicts."""
    args, variant = {"x": 1}, {}
    for function, _, _ in spec:
        function(args, variant)


def c_floor_module():
    """benchmarks/floor/_quillrun_floor.c, compiled on first use; None without a C compiler."""
    sys.path.insert(0, str(ROOT / "benchmarks"))
    import instructions

    try:
        sys.path.insert(0, str(instructions.build_floor()))
        import _quillrun_floor
    except (OSError, subprocess.CalledProcessError, ImportError):
        return None
    return _quillrun_floor


def dask_node(function, previous):
    return function({"x": previous["y"]} if previous is not None else {}, {})


def dask_graph(spec):
    graph = {"n0": (dask_node, first, None)}
    for k in range(1, len(spec)):
        graph[f"n{k}"] = (dask_node, step, f"n{k - 1}")
    return graph


def bench_chain(sizes, repeats):
    rows = []
    c_floor = c_floor_module()
    for n in sizes:
        spec = chain_spec(n)
        plain = plain_nodes(spec)
        dag = quillrun_dag(spec)
        expected = plain_executor(plain)
        assert dag.execute() == expected
        systems = {"floor (callables only)": lambda: floor(spec)}
        if c_floor is not None:
            floor_nodes = list(spec)
            assert c_floor.run(floor_nodes) == expected
            systems["C floor (node contract)"] = lambda: c_floor.run(floor_nodes)
        systems |= {
            "quillrun sequential": dag.execute,
            "quillrun run()": dag.run,
            "plain-Python executor": lambda: plain_executor(plain),
            "plain-Python loop, leanest": lambda: plain_loop(plain),
            "graphlib executor": lambda: graphlib_executor(plain),
        }
        if networkx is not None:
            systems["networkx executor"] = lambda: networkx_executor(plain)
        if hamilton_driver is not None and n <= 1_000:
            hamilton, last_var = hamilton_chain(n)
            assert hamilton.execute([last_var])[last_var] == n - 1
            systems["hamilton driver"] = lambda: hamilton.execute([last_var])
        if dask is not None and n <= 10_000:
            graph = dask_graph(spec)
            last = f"n{n - 1}"
            systems["dask synchronous"] = lambda: dask.local.get_sync(graph, last)
            systems["dask threaded"] = lambda: dask.threaded.get(graph, last)
        # Systems take turns within each round, so that a noisy neighbour
        # slows them alike instead of whichever happened to run then.
        times = {name: [] for name in systems}
        for round_ in range(repeats):
            for name, run in systems.items():
                if ("dask" in name or "hamilton" in name) and round_ >= max(3, repeats // 2):
                    continue
                start = time.perf_counter()
                run()
                times[name].append(time.perf_counter() - start)
        for name in systems:
            rows.append({"n": n, "system": name, "ns_per_node": statistics.median(times[name]) / n * 1e9})
            print(f"chain n={n:>7} {name:<24} {rows[-1]['ns_per_node']:>10.0f} ns/node", flush=True)
    return rows


# --- 2. engine cost without Python: no-op nodes ---------------------------------------

ENGINE_PROBE = textwrap.dedent(
    """
    import json, resource, sys, time, graphlib, statistics
    import quillrun

    def rss_kib():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])

    n, repeats = int(sys.argv[1]), int(sys.argv[2])
    inputs = {"a": "b"}
    outputs = {"c": "d"}
    out = {}

    def timed(run, prepare=None):
        # Whatever a repeat needs is made before its clock starts, and what it
        # returns (a million-node graph, say) is freed after the clock stops.
        times = []
        for _ in range(repeats):
            arg = prepare() if prepare else None
            t = time.perf_counter()
            result = run(arg) if prepare else run()
            times.append(time.perf_counter() - t)
            del result, arg
        return statistics.median(times)

    def make():
        g = quillrun.PyGraph()
        for _ in range(n):
            g.add(None, None, inputs, outputs)
        return g

    # Memory first, in a fresh process: resident growth for the graph, the
    # built DAG and one run (peak of the three, as nothing is freed between).
    before = rss_kib()
    dag = make().build()
    dag.execute()
    out["kib_per_node"] = (rss_kib() - before) / n * 1.0
    out["add"] = timed(make)
    out["build"] = timed(lambda graph: graph.build(), prepare=make)
    out["execute"] = timed(dag.execute)
    out["execute_parallel"] = timed(lambda: dag.execute(parallel=True))
    out["to_mermaid"] = timed(dag.to_mermaid)
    out["to_mermaid_mib"] = len(dag.to_mermaid()) / 2**20  # ASCII here: one byte per character
    deps = {k: ({k - 1} if k else set()) for k in range(n)}
    out["graphlib_static_order"] = timed(lambda: list(graphlib.TopologicalSorter(deps).static_order()))
    print(json.dumps(out))
    """
)


def bench_engine(sizes, repeats, rounds=3):
    """Each size is probed in a fresh process; the sizes take turns over several
    rounds and every figure is the median over the rounds."""
    samples = {n: [] for n in sizes}
    for _ in range(rounds):
        for n in sizes:
            result = subprocess.run(
                [sys.executable, "-c", ENGINE_PROBE, str(n), str(repeats)], capture_output=True, text=True, check=True
            )
            samples[n].append(json.loads(result.stdout))
    rows = []
    for n in sizes:
        row = {"n": n}
        for key in samples[n][0]:
            value = statistics.median(sample[key] for sample in samples[n])
            row[key] = value if key in ("kib_per_node", "to_mermaid_mib") else value / n * 1e9
        rows.append(row)
        print(f"engine n={n:>8} " + " ".join(f"{k}={v:.1f}" for k, v in row.items() if k != "n"), flush=True)
    return rows


# --- 3. parallel levels ----------------------------------------------------------------

PAYLOAD = os.urandom(4 << 20)


def sleeping(inputs, variant):
    time.sleep(0.02)
    return {}


def hashing(inputs, variant):
    hashlib.sha256(PAYLOAD).digest()
    return {}


def spinning(inputs, variant):
    total = 0
    for k in range(100_000):
        total += k
    return {}


def level_dag(function, width):
    g = quillrun.PyGraph()
    g.add(label="root")
    for _ in range(width):
        sub = quillrun.PyGraph()
        sub.add(function)
        g.branch(sub)
    return g.build()


def bench_levels(widths, repeats):
    rows = []
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(widths))
    for work_name, function in [("sleep 20 ms", sleeping), ("sha256 4 MiB", hashing), ("pure-Python loop", spinning)]:
        for width in widths:
            dag = level_dag(function, width)
            graph = {f"n{k}": (function, {}, {}) for k in range(width)}
            systems = {
                "quillrun sequential": dag.execute,
                "quillrun execute(parallel=True)": lambda: dag.execute(parallel=True),
                "quillrun run(parallel=True)": lambda: dag.run(parallel=True),
                "ThreadPoolExecutor": lambda: list(pool.map(lambda _: function({}, {}), range(width))),
            }
            if dask is not None:
                systems["dask threaded"] = lambda: dask.threaded.get(graph, list(graph))
            samples = {name: [] for name in systems}
            for _ in range(repeats):  # the systems take turns within each round
                for name, run in systems.items():
                    start = time.perf_counter()
                    run()
                    samples[name].append(time.perf_counter() - start)
            times = {name: statistics.median(values) for name, values in samples.items()}
            base = times["quillrun sequential"]
            for name, seconds in times.items():
                rows.append({"work": work_name, "width": width, "system": name, "ratio": seconds / base})
            print(
                f"level {work_name:<17} W={width:>2} "
                + " ".join(f"{name}={seconds / base:.2f}" for name, seconds in times.items()),
                flush=True,
            )
    pool.shutdown()
    return rows


# --- 4. parallel runs without level barriers -------------------------------------------


def napping(seconds):
    def f(inputs, variant):
        time.sleep(seconds)
        return {"x": seconds}

    return f


def trivial(inputs, variant):
    return {"x": 1}


def hash_step(inputs, variant):
    hashlib.sha256(PAYLOAD).digest()
    return {"x": 1}


def chains_dag(chains, function_of=napping):
    """One root, one branch per chain of node parameters, joined at the end.
    Returns the DAG and its critical path in seconds (for sleeping nodes)."""
    g = quillrun.PyGraph()
    g.add(label="root")
    ids = []
    for k, chain in enumerate(chains):
        sub = quillrun.PyGraph()
        for parameter in chain:  # each chain passes its own variable along
            sub.add(function_of(parameter), inputs={f"c{k}": "x"}, outputs={"x": f"c{k}"})
        ids.append(g.branch(sub))
    g.join(*ids)
    g.add(label="end", inputs={f"c{k}": f"c{k}" for k in range(len(chains))})
    return g.build(), max(sum(chain) for chain in chains) if function_of is napping else None


def random_dag(n, seed):
    """n sleeping nodes in random chains, branches and joins, durations drawn from a
    long-tailed (log-normal) distribution; each node reads the variable the node
    before it in its graph wrote. Returns the DAG and its critical path."""
    import random

    rng = random.Random(seed)
    durations = {}

    def grow(g, budget, depth):
        made = 0
        branch_ids = []
        previous = None
        while made < budget:
            if depth < 3 and rng.random() < 0.3 and budget - made > 3:
                sub = quillrun.PyGraph()
                size = rng.randint(2, max(2, (budget - made) // 2))
                made += grow(sub, size, depth + 1)
                branch_ids.append(g.branch(sub))
                continue
            if branch_ids and rng.random() < 0.25:
                g.join(*rng.sample(branch_ids, rng.randint(1, len(branch_ids))))
                branch_ids = []
            seconds = min(0.2, rng.lognormvariate(-6.0, 1.2))
            name = f"v{len(durations)}"
            durations[name] = seconds
            g.add(napping(seconds), inputs={previous: "x"} if previous else None, outputs={"x": name})
            previous = name
            made += 1
        return made

    g = quillrun.PyGraph()
    grow(g, n, 0)
    dag = g.build()
    # The labels are not set: map each node to its duration by its callable.
    finish = {}
    for level in dag.levels:
        for node_id in level:
            node = dag.nodes[node_id]
            seconds = node.function.__closure__[0].cell_contents if node.function else 0.0
            finish[node_id] = seconds + max((finish[d] for d in node.dependencies), default=0.0)
    return dag, max(finish.values())


def plain_dataflow_executor(dag, workers):
    """A lean plain-Python dataflow run on a ThreadPoolExecutor: a node is submitted
    when its last dependency finishes (data flows along the dependencies only)."""
    nodes = dag.nodes
    dependents = {node.id: [] for node in nodes}
    for node in nodes:
        for d in node.dependencies:
            dependents[d].append(node.id)

    def go():
        left = {node.id: len(node.dependencies) for node in nodes}
        lock = threading.Lock()
        done = threading.Event()
        remaining = [len(nodes)]
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=workers)

        def run(node_id):
            node = nodes[node_id]
            if node.function is not None:
                node.function({}, {})
            ready = []
            with lock:
                remaining[0] -= 1
                for x in dependents[node_id]:
                    left[x] -= 1
                    if left[x] == 0:
                        ready.append(x)
                if remaining[0] == 0:
                    done.set()
            for x in ready:
                pool.submit(run, x)

        for node in nodes:
            if not node.dependencies:
                pool.submit(run, node.id)
        done.wait()
        pool.shutdown()

    return go


def timed(function, repeats):
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def side_by_side(systems, repeats):
    """Median seconds per system, the systems taking turns within each round."""
    samples = {name: [] for name in systems}
    for _ in range(repeats):
        for name, run in systems.items():
            start = time.perf_counter()
            run()
            samples[name].append(time.perf_counter() - start)
    return {name: statistics.median(values) for name, values in samples.items()}


def with_cpu_thread(function):
    """Runs `function` while a CPU-bound Python thread spins beside it."""
    stop = threading.Event()

    def spin():
        total = 0
        while not stop.is_set():
            total += 1

    thread = threading.Thread(target=spin)
    thread.start()
    try:
        time.sleep(0.02)
        return function()
    finally:
        stop.set()
        thread.join()


def bench_dataflow(repeats):
    """Rows for section 4: wall time against the critical path, per-node overhead,
    GIL-releasing work, the GIL convoy and hooks."""
    import quillrun_dask

    out = {
        "uneven": [], "points": [], "wide": [], "limited": [], "overhead": [], "hashing": [], "convoy": [], "hooks": []
    }
    threaded = (lambda d: (lambda: quillrun_dask.run(d, scheduler=dask.threaded.get))) if dask else None
    # Dask's default pool has a thread per core, which sleeping nodes do not need:
    # a pool as wide as the widest level is the fair comparison for them.
    wide_pool = functools.partial(dask.threaded.get, num_workers=64) if dask else None

    def wall_systems(dag):
        systems = {
            "levels: execute(parallel=True)": lambda: dag.execute(parallel=True),
            "dataflow: run(parallel=True)": lambda: dag.run(parallel=True),
        }
        if threaded:
            systems["Dask threaded (quillrun_dask)"] = threaded(dag)
            systems["Dask threaded, 64 threads"] = lambda: quillrun_dask.run(dag, scheduler=wide_pool)
        return systems

    def wall_rows(name, dag, critical):
        systems = wall_systems(dag)
        times = side_by_side(systems, repeats)
        for system, seconds in times.items():
            out["uneven"].append({"case": name, "system": system, "seconds": seconds, "critical": critical})
        print(f"{name}: critical {critical:.3f} s " + " ".join(f"{k}={v:.3f}" for k, v in times.items()), flush=True)
        return times

    two, critical = chains_dag([[0.2, 0.01, 0.2, 0.01], [0.01, 0.2, 0.01, 0.2]])
    wall_rows("two uneven chains", two, critical)
    for seed in range(4):
        dag, critical = random_dag(200, seed)
        times = wall_rows(f"random 200-node DAG, seed {seed}", dag, critical)
        for system, seconds in times.items():
            out["points"].append({"system": system, "critical": critical, "seconds": seconds})
    for n, seed in [(50, 10), (100, 11), (400, 12)]:
        dag, critical = random_dag(n, seed)
        for system, seconds in side_by_side(wall_systems(dag), max(3, repeats // 2)).items():
            out["points"].append({"system": system, "critical": critical, "seconds": seconds})

    # One wide level: 1,000 nodes sleeping 50 ms, as many threads as nodes
    # (run(parallel=True) without max_threads: a pool that grows while its
    # workers sleep).
    wide_level = level_dag(napping(0.05), 1_000)
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=1_000)
    nap = napping(0.05)
    list(pool.map(lambda _: nap({}, {}), range(1_000)))  # its threads start on first use
    times = side_by_side(
        {
            "quillrun execute(parallel=True)": lambda: wide_level.execute(parallel=True),
            "quillrun run(parallel=True)": lambda: wide_level.run(parallel=True),
            "quillrun run(parallel=True, max_threads=1000)": lambda: wide_level.run(parallel=True, max_threads=1000),
            "ThreadPoolExecutor(1000), its threads started": lambda: list(
                pool.map(lambda _: nap({}, {}), range(1_000))
            ),
        },
        repeats,
    )
    pool.shutdown()
    for system, seconds in times.items():
        out["wide"].append({"system": system, "seconds": seconds})
    print("wide level " + " ".join(f"{k}={v:.3f}s" for k, v in times.items()), flush=True)

    # max_threads as a limit on nodes running at once: one level of 4 nodes of
    # 20 ms and 12 of 2 ms, at most 4 at a time (ideal: a quarter of the 0.104 s).
    g = quillrun.PyGraph()
    g.add(label="root")
    durations = [0.02] * 4 + [0.002] * 12
    for seconds in durations:
        sub = quillrun.PyGraph()
        sub.add(napping(seconds))
        g.branch(sub)
    mixed = g.build()
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=4)
    times = side_by_side(
        {
            "quillrun execute() (sequential)": mixed.execute,
            "quillrun execute(parallel=True, max_threads=4)": lambda: mixed.execute(parallel=True, max_threads=4),
            "quillrun run(parallel=True, max_threads=4)": lambda: mixed.run(parallel=True, max_threads=4),
            "ThreadPoolExecutor(4)": lambda: list(pool.map(lambda t: time.sleep(t), durations)),
        },
        repeats,
    )
    pool.shutdown()
    base = times["quillrun execute() (sequential)"]
    for system, seconds in times.items():
        out["limited"].append({"system": system, "ratio": seconds / base})
    print("max_threads=4 " + " ".join(f"{k}={v / base:.2f}" for k, v in times.items()), flush=True)

    # Per-node overhead: 10,000 trivial nodes in 8 chains.
    wide, _ = chains_dag([[None] * 1250 for _ in range(8)], function_of=lambda _: trivial)
    n = len(wide.nodes)
    systems = {
        "quillrun execute(parallel=True)": lambda: wide.execute(parallel=True),
        "quillrun run(parallel=True)": lambda: wide.run(parallel=True),
        "plain-Python dataflow on a ThreadPoolExecutor(8)": plain_dataflow_executor(wide, 8),
        "quillrun execute() (sequential)": wide.execute,
    }
    per_node = {name: seconds / n * 1e6 for name, seconds in side_by_side(systems, repeats).items()}
    if threaded:
        # Dask's graph ordering alone takes minutes on the 10,000-node DAG: it is
        # measured on the same shape at 1,000 nodes (8 chains of 125).
        # quillrun is measured there too: per-node costs are compared at the same N.
        small, _ = chains_dag([[None] * 125 for _ in range(8)], function_of=lambda _: trivial)
        small_times = side_by_side(
            {"quillrun run(parallel=True), at 1,000 nodes": lambda: small.run(parallel=True),
             "Dask threaded (quillrun_dask), at 1,000 nodes": threaded(small)},
            3,
        )
        for name, seconds in small_times.items():
            per_node[name] = seconds / len(small.nodes) * 1e6
    for system, us in per_node.items():
        out["overhead"].append({"system": system, "us_per_node": us})
    print("overhead " + " ".join(f"{k}={v:.2f}us" for k, v in per_node.items()), flush=True)

    # GIL-releasing work: 16 nodes hashing 4 MiB each, two independent chains.
    hashed, _ = chains_dag([[None] * 8, [None] * 8], function_of=lambda _: hash_step)
    times = side_by_side(
        {
            "quillrun execute() (sequential)": hashed.execute,
            "quillrun execute(parallel=True)": lambda: hashed.execute(parallel=True),
            "quillrun run(parallel=True)": lambda: hashed.run(parallel=True),
        },
        repeats,
    )
    base = times["quillrun execute() (sequential)"]
    for system, seconds in times.items():
        out["hashing"].append({"system": system, "speedup": base / seconds})
    print("hashing " + " ".join(f"{k}={base / v:.2f}x" for k, v in times.items()), flush=True)

    # The convoy: a 20,000-node chain with a CPU-bound Python thread beside it.
    chain, _ = chains_dag([[None] * 20_000], function_of=lambda _: trivial)
    for system, run in {
        "execute()": chain.execute,
        "run()": chain.run,
        "run(parallel=True)": lambda: chain.run(parallel=True),
    }.items():
        alone = timed(run, repeats)
        busy = with_cpu_thread(lambda: timed(run, repeats))
        out["convoy"].append({"system": system, "alone": alone / 20_000 * 1e6, "busy": busy / 20_000 * 1e6})
        print(f"convoy {system}: {alone / 20_000 * 1e6:.2f} -> {busy / 20_000 * 1e6:.2f} us/node", flush=True)

    # Hooks on trivial nodes, against execute().
    sink = open(os.devnull, "w")
    saved, sys.stderr = sys.stderr, sink
    try:
        times = side_by_side(
            {
                "execute()": chain.execute,
                "run()": chain.run,
                "run(on_node=lambda n: None)": lambda: chain.run(on_node=lambda n: None),
                "run(progress=True)": lambda: chain.run(progress=True),
                "run(parallel=True, on_node=...)": lambda: chain.run(parallel=True, on_node=lambda n: None),
                "run(parallel=True, progress=True)": lambda: chain.run(parallel=True, progress=True),
            },
            repeats,
        )
    finally:
        sys.stderr = saved
        sink.close()
    base = times["execute()"]
    for system, seconds in times.items():
        out["hooks"].append({"system": system, "ratio": seconds / base, "us_per_node": seconds / 20_000 * 1e6})
    print("hooks " + " ".join(f"{k}={v / base:.2f}x" for k, v in times.items()), flush=True)
    return out


def plot_dataflow(rows, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6.4, 4.4))
    for system, marker in zip(dict.fromkeys(r["system"] for r in rows["points"]), "osD^"):
        points = [r for r in rows["points"] if r["system"] == system]
        ax.scatter([r["critical"] for r in points], [r["seconds"] for r in points], label=system, marker=marker)
    top = max(max(r["critical"], r["seconds"]) for r in rows["points"]) * 1.05
    ax.plot([0, top], [0, top], color="grey", linewidth=0.8, linestyle="--", label="critical path")
    ax.set_xlabel("critical path (s)")
    ax.set_ylabel("wall time (s)")
    ax.set_title("Random DAGs of sleeping nodes (long-tailed durations)")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


DATAFLOW_BEGIN = "<!-- section 5: generated by bench.py --section dataflow -->"
DATAFLOW_END = "<!-- end of section 5 -->"


def dataflow_report(rows):
    lines = [DATAFLOW_BEGIN, "## 5. Parallel runs without level barriers", ""]
    if "measured" in rows:
        lines += [rows["measured"], ""]
    lines.append(
        "`execute(parallel=True)` runs level by level on a fresh thread per node; `run(parallel=True)` starts each "
        "node when its prerequisites (`PyDag.prerequisites`) are met, on workers kept for the run; "
        "`quillrun_dask.run` on Dask's threaded scheduler runs the same DAG. Wall time and its ratio to the critical "
        "path (sleeping nodes, the sum of the sleeps along the longest path):"
    )
    lines += ["", "| case | critical path | system | wall time | / critical path |", "|---|---|---|---|---|"]
    for r in rows["uneven"]:
        lines.append(
            f"| {r['case']} | {r['critical']:.3f} s | {r['system']} | {r['seconds']:.3f} s | "
            f"{r['seconds'] / r['critical']:.2f} |"
        )
    lines += ["", "![wall time against the critical path](benchmarks/dataflow.png)", ""]
    lines.append(
        "Dask's threaded scheduler uses a thread per core unless told otherwise; sleeping nodes do not need a core, "
        "so the row with 64 threads is the fair one for these DAGs, and `run(parallel=True)` (no `max_threads`: a "
        "pool that grows while its workers wait) is compared with it."
    )
    lines += ["", "One level of 1,000 nodes sleeping 50 ms, as many threads as nodes or (run(parallel=True) "
              "without max_threads) a pool grown while its workers sleep (ideal: 0.050 s):", ""]
    lines += ["| system | wall time |", "|---|---|"]
    for r in rows["wide"]:
        lines.append(f"| {r['system']} | {r['seconds']:.3f} s |")
    lines += ["", "`max_threads` as a limit on nodes running at once: one level of 4 nodes sleeping 20 ms and 12 "
              "sleeping 2 ms, at most 4 at a time; time relative to the sequential run (ideal: 0.104 s of sleep on 4 "
              "threads, 0.25):", ""]
    lines += ["| system | / sequential |", "|---|---|"]
    for r in rows["limited"]:
        lines.append(f"| {r['system']} | {r['ratio']:.2f} |")
    lines.append("")
    lines.append(
        "Overhead per node: 10,000 trivial nodes (`return {\"x\": 1}`) in 8 independent chains; µs per node, "
        "lower is better:"
    )
    lines += ["", "| system | µs per node | / run(parallel=True) at the same N |", "|---|---|---|"]
    dataflow = next(r["us_per_node"] for r in rows["overhead"] if r["system"] == "quillrun run(parallel=True)")
    small = next((r["us_per_node"] for r in rows["overhead"]
                  if r["system"] == "quillrun run(parallel=True), at 1,000 nodes"), None)
    for r in rows["overhead"]:
        base = small if r["system"].endswith("at 1,000 nodes") else dataflow
        lines.append(f"| {r['system']} | {r['us_per_node']:.2f} | {r['us_per_node'] / base:.2f} |")
    lines += ["", "GIL-releasing work: 16 nodes hashing 4 MiB each in two independent chains; speed-up over "
              "the sequential run (2 cores: the ideal is 2.00):", ""]
    lines += ["| system | speed-up |", "|---|---|"]
    for r in rows["hashing"]:
        lines.append(f"| {r['system']} | {r['speedup']:.2f} |")
    lines += ["", "The GIL convoy: a 20,000-node chain of trivial nodes, alone and with a CPU-bound Python thread "
              "spinning beside it (µs per node):", ""]
    lines += ["| system | alone | with a CPU-bound thread | ratio |", "|---|---|---|---|"]
    for r in rows["convoy"]:
        lines.append(f"| {r['system']} | {r['alone']:.2f} | {r['busy']:.2f} | {r['busy'] / r['alone']:.1f} |")
    lines += ["", "Hooks: the same chain, per trivial node, against `execute()` (progress output to /dev/null):", ""]
    lines += ["| system | µs per node | / execute() |", "|---|---|---|"]
    for r in rows["hooks"]:
        lines.append(f"| {r['system']} | {r['us_per_node']:.2f} | {r['ratio']:.2f} |")
    lines.append(DATAFLOW_END)
    return "\n".join(lines) + "\n"


def replace_section(path, begin, end, section):
    """Puts `section` (which starts with `begin` and ends with `end`) into the file
    at `path` in place of the one between those markers, or at its end."""
    text = path.read_text(encoding="utf-8") if path.exists() else "# Benchmarks\n"
    if begin in text:
        before, rest = text.split(begin, 1)
        after = rest.split(end, 1)[1].lstrip("\n")
        text = before + section + ("\n" + after if after else "")
    else:
        text = text.rstrip("\n") + "\n\n" + section
    path.write_text(text, encoding="utf-8")


def write_dataflow_section(rows, path):
    """Puts section 5 into BENCHMARKS.md, replacing the one there."""
    replace_section(path, DATAFLOW_BEGIN, DATAFLOW_END, dataflow_report(rows))


# --- report ----------------------------------------------------------------------------


def plot(chain_rows, engine_rows, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 5))
    for system in dict.fromkeys(r["system"] for r in chain_rows):
        points = [(r["n"], r["ns_per_node"]) for r in chain_rows if r["system"] == system]
        ax.plot(*zip(*points), marker="o", label=system)
    points = [(r["n"], r["execute"]) for r in engine_rows]
    ax.plot(*zip(*points), marker="s", linestyle="--", label="quillrun no-op nodes (engine only)")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("nodes in the chain")
    ax.set_ylabel("time per node (ns, median)")
    ax.set_title("Per-node cost of running a chain of trivial nodes")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def source_commit():
    """The commit measured, with a mark when the checkout has changes."""
    try:
        commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True, text=True,
                                check=True).stdout.strip()
        # What the benchmarks write themselves is not a change to what they measure.
        changed = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no", "--", ".",
                                  ":!BENCHMARKS.md", ":!benchmarks/*.png"], cwd=ROOT,
                                 capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    return commit + (" with local changes" if changed else "")


def write_report(chain_rows, engine_rows, level_rows, path, command, instruction_rows=None, loads=None):
    lines = ["# Benchmarks", ""]
    lines.append(f"Regenerate with `{command}` (writes this file and `benchmarks/per_node.png`).")
    lines.append("")
    if loads:
        lines.append(
            f"Measured from commit {source_commit()}; load average over one minute {loads[0]:.2f} when the run "
            f"started and {loads[1]:.2f} when it ended."
        )
        lines.append("")
    cpu = platform.processor() or platform.machine()
    lines.append(
        f"Machine: {os.cpu_count()} cores ({cpu}), {platform.system()} {platform.release()}; "
        f"Python {platform.python_version()}; quillrun {quillrun_version()}; "
        f"Dask {dask.__version__ if dask else 'not installed'}. "
        "Shared, noisy machine: read the ratios, measured side by side in one run; each figure is a median."
    )
    lines += ["", "## 1. Per-node cost, sequential chain of trivial Python callables", ""]
    lines.append("Node k reads `v{k-1}` as `x` and writes `x + 1` as `v{k}`. ns per node:")
    lines.append("")
    sizes = sorted({r["n"] for r in chain_rows})
    systems = list(dict.fromkeys(r["system"] for r in chain_rows))
    lines.append(
        "| system | "
        + " | ".join(f"N={n:,}" for n in sizes)
        + " | / plain executor | / quillrun sequential | / C floor | (at N) |"
    )
    lines.append("|---|" + "---|" * (len(sizes) + 4))
    by = {(r["system"], r["n"]): r["ns_per_node"] for r in chain_rows}
    c_floor = "C floor (node contract)"
    for system in systems:
        cells = [f"{by[(system, n)]:,.0f}" if (system, n) in by else "–" for n in sizes]
        largest = max(n for n in sizes if (system, n) in by)
        to_plain = by[(system, largest)] / by[("plain-Python executor", largest)]
        to_quillrun = by[(system, largest)] / by[("quillrun sequential", largest)]
        to_floor = f"{by[(system, largest)] / by[(c_floor, largest)]:.2f}" if (c_floor, largest) in by else "–"
        lines.append(
            f"| {system} | " + " | ".join(cells) + f" | {to_plain:.2f} | {to_quillrun:.2f} | {to_floor} | {largest:,} |"
        )
    lines.append("")
    lines.append(
        "The C floor (`benchmarks/floor/_quillrun_floor.c`) does only what the node contract forces: per node two "
        "fresh dicts, one call, the mapped results into a dict context, and the GIL released and taken back. The "
        "Python floor only calls the callables with ready dicts. The plain-Python executor is the loop one would "
        "write by hand with the same semantics, its mappings kept as tuples of pairs, and the leanest such loop we "
        "could write beside it (its comprehension spelled out as a loop); the graphlib and networkx "
        "executors order the nodes with that library, then run the same loop. A parallel run of a chain starts no "
        "thread, so parallel runs are measured on wide DAGs (sections 3 and 5)."
    )
    lines += ["", "![per-node time](benchmarks/per_node.png)", ""]
    lines += ["## 2. Engine cost without Python (no-op nodes, one input and one output mapping)", ""]
    lines.append("ns per node; memory is resident growth per node for the graph, the built DAG and one run.")
    lines.append("")
    keys = ["add", "build", "execute", "execute_parallel", "to_mermaid", "graphlib_static_order", "kib_per_node"]
    lines.append("| N | " + " | ".join(keys) + " |")
    lines.append("|---|" + "---|" * len(keys))
    for r in engine_rows:
        lines.append(f"| {r['n']:,} | " + " | ".join(f"{r[k]:,.2f}" if k == "kib_per_node" else f"{r[k]:,.0f}" for k in keys) + " |")
    if len(engine_rows) >= 2:
        big, small = engine_rows[-1], engine_rows[-2]
        lines.append("")
        lines.append(
            f"Scaling, time(N={big['n']:,}) / time(N={small['n']:,}) (10x the nodes): "
            + ", ".join(f"{k} {big[k] * big['n'] / (small[k] * small['n']):.1f}" for k in keys[:5])
            + f". `build` is {big['graphlib_static_order'] / big['build']:.0f}x faster than graphlib's `static_order`."
        )
        lines.append("")
        lines.append(
            "The str `to_mermaid` returns: "
            + ", ".join(f"N={r['n']:,}: {r['to_mermaid_mib']:,.1f} MiB" for r in engine_rows)
            + ". The text is written straight into it, so it is the only fresh memory a call touches. Below "
            "32 MiB glibc hands back memory freed by the previous call; above it (from about 700,000 nodes) it maps "
            "every such block anew, and the kernel's providing of its pages (prefaulted in one call)"
            " is what the per-node time gains from 100,000 to 1,000,000 nodes."
        )
    lines += ["", "## 3. Parallel levels", ""]
    lines.append("One level of W nodes; time relative to quillrun's sequential run of the same DAG (lower is better).")
    for work in dict.fromkeys(r["work"] for r in level_rows):
        lines += ["", f"**{work}**", ""]
        widths = sorted({r["width"] for r in level_rows if r["work"] == work})
        systems = list(dict.fromkeys(r["system"] for r in level_rows if r["work"] == work))
        lines.append("| system | " + " | ".join(f"W={w}" for w in widths) + " |")
        lines.append("|---|" + "---|" * len(widths))
        by = {(r["system"], r["width"]): r["ratio"] for r in level_rows if r["work"] == work}
        for system in systems:
            lines.append(f"| {system} | " + " | ".join(f"{by[(system, w)]:.2f}" for w in widths) + " |")
    lines += ["", instructions_section(instruction_rows)]
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")


INSTRUCTIONS_BEGIN = "<!-- section 4: generated by bench.py --section instructions -->"
INSTRUCTIONS_END = "<!-- end of section 4 -->"


def instructions_section(rows):
    """Section 4 between its markers: the table, or why there is none."""
    lines = [INSTRUCTIONS_BEGIN, "## 4. Instructions per node (callgrind)", ""]
    if not rows:
        lines += ["Not counted: `bash benchmarks/run.sh --section instructions` counts them (it needs valgrind).", INSTRUCTIONS_END]
        return "\n".join(lines) + "\n"
    lines.append(
        "The chain of section 1 at N=20,000, counted by `valgrind --tool=callgrind` "
        "(`benchmarks/instructions.py`): instructions of three runs minus one run, per node, with the cyclic "
        "garbage collector off during the counted runs (whether it starts depends on allocations left over "
        "from set-up, not on the system measured). Counts do not move with the machine's load; read "
        f"differences under 2% as equal. Counted from commit {source_commit()}."
    )
    lines += ["", instructions_table(rows), INSTRUCTIONS_END]
    return "\n".join(lines) + "\n"


def write_instructions_section(rows, path):
    """Puts section 4 into BENCHMARKS.md, replacing the one there."""
    replace_section(path, INSTRUCTIONS_BEGIN, INSTRUCTIONS_END, instructions_section(rows))


def instructions_table(rows):
    """Section 4's text and table from instructions.measure()'s rows."""
    sys.path.insert(0, str(ROOT / "benchmarks"))
    import instructions

    lines = [
        "The C floors (`benchmarks/floor/_quillrun_floor.c`) do only what a node contract forces. The dict floor "
        "keeps the context in a dict (two fresh dicts, one call, the mapped results into the dict, the GIL released "
        "and taken back per node). The slot floors keep it in an array of slots, every variable numbered and every "
        "key interned before the run: for `add` nodes two fresh dicts, one call and the mapped results into their "
        "slots; for function nodes (`add_function`, the same chain with `def step(x): return x + 1`) one call "
        "with keyword arguments and the return value into its slot; with the GIL released and taken back around "
        "each node (what `execute()` must do) or kept (what `run()` may do), and with timed records: each node's "
        "wall time read around its call and kept with its number and outcome in a 24-byte record (what `run()` "
        "must do: `Run.nodes` reports every node). Each quillrun row is divided by the floor of its own node kind "
        "and contract: `execute()` by the floor releasing the GIL, `run()` by the floor keeping it, with timed "
        "records.",
        "",
        "| system | instructions per node | / its floor | / dict floor | / plain executor |",
        "|---|---|---|---|---|",
    ]
    plain = rows.get("plain-Python executor")
    for system, count in rows.items():
        floor = instructions.FLOOR_OF.get(system)
        own = f"{count / rows[floor]:.2f} ({floor})" if floor in rows else "–"
        dict_floor = f"{count / rows['dict floor, add']:.2f}" if "dict floor, add" in rows else "–"
        lines.append(f"| {system} | {count:,.0f} | {own} | {dict_floor} | {count / plain:.2f} |" if plain
                     else f"| {system} | {count:,.0f} | {own} | {dict_floor} | – |")
    return "\n".join(lines)


# --- function nodes, the wiring check, runs asked for results ---------------------------


def step_function(x):
    return x + 1


def first_function():
    return 0


def function_chain_dag(n):
    """The chain of section 1 with plain functions: node k reads v{k-1} as x, returns v{k}."""
    g = quillrun.PyGraph()
    g.add_function(first_function, "v0")
    for k in range(1, n):
        g.add_function(step_function, f"v{k}", inputs={f"v{k - 1}": "x"})
    return g.build()


def timed_turns(systems, repeats):
    """Median seconds per system, the systems taking turns within each round."""
    times = {name: [] for name in systems}
    for _ in range(repeats):
        for name, run in systems.items():
            start = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(values) for name, values in times.items()}


def bench_function_nodes(sizes, repeats):
    """A chain of add_function() nodes against the same chain of (inputs, variant) callables."""
    rows = []
    for n in sizes:
        spec = chain_spec(n)
        callables = quillrun_dag(spec)
        functions = function_chain_dag(n)
        assert functions.execute() == callables.execute()
        medians = timed_turns(
            {
                "add: (inputs, variant) callable, execute()": callables.execute,
                "add_function: plain function, execute()": functions.execute,
                "add: (inputs, variant) callable, run()": callables.run,
                "add_function: plain function, run()": functions.run,
            },
            repeats,
        )
        for name, seconds in medians.items():
            rows.append({"n": n, "system": name, "ns_per_node": seconds / n * 1e9})
            print(f"function nodes n={n:>7} {name:<44} {seconds / n * 1e9:>8.0f} ns/node", flush=True)
        for mode in ("execute()", "run()"):
            ratio = medians[f"add_function: plain function, {mode}"] / medians[f"add: (inputs, variant) callable, {mode}"]
            print(f"function nodes n={n:>7} ratio add_function/add, {mode}: {ratio:.2f}", flush=True)
    return rows


def joined_branches_dag(n):
    """n nodes: a main chain where every other node forks a one-node branch that the next node joins."""
    g = quillrun.PyGraph()
    g.add(first, inputs={}, outputs={"y": "v0"})
    k = 1
    while k < n - 1:
        sub = quillrun.PyGraph()
        sub.add(step, inputs={f"v{k - 1}": "x"}, outputs={"y": f"w{k}"})
        g.join(g.branch(sub))
        g.add(step, inputs={f"w{k}": "x"}, outputs={"y": f"v{k + 1}"})
        k += 2
    return g.build()


def bench_gil_gate(width=8_000, repeats=5):
    """CPU time of a wide level of trivial Python nodes with no thread limit,
    against the same level four threads at a time. The unlimited level's
    workers wait for the GIL behind a gate of their own: were they all to wait
    inside CPython, each would wake at every switch interval, and the level
    would cost several times the CPU (measured: about 4.5x without the gate,
    2x with). Each pair runs side by side; the best pair counts."""
    g = quillrun.PyGraph()
    g.add(label="root")
    for k in range(width):
        sub = quillrun.PyGraph()
        sub.add(lambda i, v, k=k: {"v": k}, outputs={"v": "v"})
        g.branch(sub)
    dag = g.build()
    dag.execute(parallel=True)

    def cpu(max_threads):
        start = time.process_time()
        dag.execute(parallel=True, max_threads=max_threads)
        return time.process_time() - start

    ratio = min(cpu(None) / cpu(4) for _ in range(repeats))
    print(f"gil gate: level of {width} nodes, CPU time unlimited / 4 threads = {ratio:.2f}", flush=True)
    return ratio


def bench_check(n, repeats):
    """PyDag.check() beside one execute() of the same trivial nodes."""
    for name, dag in (("chain", quillrun_dag(chain_spec(n))), ("joined branches", joined_branches_dag(n))):
        assert dag.check() == ()
        medians = timed_turns({"check()": dag.check, "execute()": dag.execute}, repeats)
        print(
            f"check n={len(dag.nodes):>7} {name:<16} check() {medians['check()'] * 1e3:7.1f} ms, "
            f"execute() {medians['execute()'] * 1e3:7.1f} ms, ratio {medians['check()'] / medians['execute()']:.2f}",
            flush=True,
        )


def data_chain(n):
    """function_chain_dag's chain built by PyDataGraph: the same add_function calls."""
    g = quillrun.PyDataGraph()
    g.add_function(first_function, "v0")
    for k in range(1, n):
        g.add_function(step_function, f"v{k}", inputs={f"v{k - 1}": "x"})
    return g.build()


def data_random(n, seed=1):
    """n no-op add() nodes of a PyDataGraph, each reading one to three variables written
    by nodes anywhere before it: an arbitrary DAG, the worst case for a reachability index."""
    import random

    rng = random.Random(seed)
    g = quillrun.PyDataGraph()
    for k in range(n):
        reads = rng.sample(range(k), min(k, rng.randint(1, 3)))
        g.add(None, None, {f"v{j}": f"p{i}" for i, j in enumerate(reads)}, {"o": f"v{k}"})
    return g.build()


def bench_data_graph(sizes, repeats):
    """PyDataGraph: adding and building against PyGraph.add_function, the per-node run cost, check()
    on an arbitrary data-wired DAG, and the example pipeline against its critical path."""
    for n in sizes:
        medians = timed_turns({"PyGraph": lambda: function_chain_dag(n), "PyDataGraph": lambda: data_chain(n)}, repeats)
        print(
            f"data graph n={n:>7} add_function + build: PyGraph {medians['PyGraph'] / n * 1e6:6.2f} us/node, "
            f"PyDataGraph {medians['PyDataGraph'] / n * 1e6:6.2f} us/node, ratio "
            f"{medians['PyDataGraph'] / medians['PyGraph']:.2f}",
            flush=True,
        )
    n = sizes[-1]
    by_order, by_data = function_chain_dag(n), data_chain(n)
    assert by_order.execute() == by_data.execute()
    medians = timed_turns({"PyGraph": by_order.run, "PyDataGraph": by_data.run}, repeats)
    print(
        f"data graph n={n:>7} run() per node: PyGraph {medians['PyGraph'] / n * 1e9:5.0f} ns, PyDataGraph "
        f"{medians['PyDataGraph'] / n * 1e9:5.0f} ns, ratio {medians['PyDataGraph'] / medians['PyGraph']:.2f}",
        flush=True,
    )
    for size in sizes:
        dag = data_random(size)
        assert dag.check() == ()
        medians = timed_turns({"check()": dag.check, "execute()": dag.execute}, repeats)
        print(
            f"data graph n={size:>7} random DAG: check() {medians['check()'] * 1e3:7.1f} ms "
            f"({medians['check()'] / size * 1e6:.2f} us/node), execute() {medians['execute()'] * 1e3:7.1f} ms",
            flush=True,
        )
    sys.path.insert(0, str(ROOT / "examples"))
    import features

    dag = features.build()
    ratios, walls, bounds = [], [], []
    for _ in range(repeats):
        sequential = dag.run({"path": "orders.csv"})
        bound = features.critical_path(dag, sequential)
        parallel = dag.run({"path": "orders.csv"}, parallel=True)
        ratios.append(parallel.seconds / bound)
        walls.append(parallel.seconds)
        bounds.append(bound)
    print(
        f"data graph example pipeline ({len(dag.nodes)} nodes, {len(dag.levels)} levels): run(parallel=True) "
        f"{statistics.median(walls):.3f} s, critical path {statistics.median(bounds):.3f} s, wall / critical path: "
        f"median {statistics.median(ratios):.3f}, max {max(ratios):.3f} ({repeats} runs)",
        flush=True,
    )


ARRAY_BYTES = 100 << 20


def bigger(previous):
    """A node of the memory chain: a new 100 MB array made from the one before."""
    return bytearray(len(previous)) if previous is not None else bytearray(ARRAY_BYTES)


def bench_results_memory(length=10):
    """Peak traced memory of a chain of `length` nodes each making a 100 MB array from
    the one before: every value kept (plain run()) against run(results=[last])."""
    import tracemalloc

    g = quillrun.PyGraph()
    g.add_function(lambda: bytearray(ARRAY_BYTES), "a0", label="a0")
    for k in range(1, length):
        g.add_function(bigger, f"a{k}", label=f"a{k}", inputs={f"a{k - 1}": "previous"})
    dag = g.build()
    peaks = {}
    for name, run in (("run()", dag.run), ("run(results=[last])", lambda: dag.run(results=[f"a{length - 1}"]))):
        gc.collect()
        tracemalloc.start()
        result = run()
        peaks[name] = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        del result
        print(
            f"memory chain of {length} x 100 MB: {name:<20} peak {peaks[name] / ARRAY_BYTES:5.2f} arrays "
            f"({peaks[name] / 2**20:,.0f} MiB)",
            flush=True,
        )
    return peaks


def bench_wide_result(keys=1_000_000, repeats=7):
    """A node whose callable returns a prebuilt dict of `keys` str keys, one of them
    mapped: what looking at the returned dict costs, against the same callable
    returning a one-key dict."""
    big = {f"k{i}": i for i in range(keys)}
    small = {"k0": 0}
    dags = {}
    for name, result in (("million-key dict", big), ("one-key dict", small)):
        g = quillrun.PyGraph()
        g.add(lambda inputs, variant, result=result: result, outputs={"k0": "out"})
        dags[name] = g.build()
    medians = timed_turns({name: dag.execute for name, dag in dags.items()}, repeats)
    print(
        f"wide result: a node returning a {keys:,}-key dict with one key mapped "
        f"{medians['million-key dict'] * 1e3:.1f} ms, returning a one-key dict {medians['one-key dict'] * 1e6:.1f} us",
        flush=True,
    )


def quillrun_version():
    try:
        from importlib.metadata import version

        return version("quillrun")
    except Exception:
        return "unknown"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="small sizes, print only")
    parser.add_argument(
        "--only",
        choices=["function-nodes", "check", "results-memory", "gil-gate", "data-graph", "wide-result"],
        help="run one section and print it, leaving BENCHMARKS.md alone",
    )
    parser.add_argument(
        "--section", choices=["dataflow", "instructions"], help="run one section only and replace it in BENCHMARKS.md"
    )
    parser.add_argument(
        "--no-instructions", action="store_true", help="leave section 4 (valgrind) for a run of --section instructions"
    )
    args = parser.parse_args()
    if args.only == "function-nodes":
        bench_function_nodes([1_000, 100_000], repeats=11)
        return
    if args.only == "check":
        bench_check(100_000, repeats=7)
        return
    if args.only == "results-memory":
        bench_results_memory()
        return
    if args.only == "gil-gate":
        bench_gil_gate()
        return
    if args.only == "wide-result":
        bench_wide_result()
        return
    if args.only == "data-graph":
        bench_data_graph([10_000, 100_000], repeats=5)
        return
    if args.section == "instructions":
        sys.path.insert(0, str(ROOT / "benchmarks"))
        import instructions

        write_instructions_section(instructions.measure(), ROOT / "BENCHMARKS.md")
        print("wrote section 4 of BENCHMARKS.md")
        return
    if args.section == "dataflow":
        load_at_start = os.getloadavg()[0]
        rows = bench_dataflow(repeats=5)
        rows["measured"] = (
            f"This section alone (`bash benchmarks/run.sh --section dataflow`), from commit {source_commit()}; load "
            f"average over one minute {load_at_start:.2f} when it started and {os.getloadavg()[0]:.2f} when it ended."
        )
        plot_dataflow(rows, ROOT / "benchmarks" / "dataflow.png")
        write_dataflow_section(rows, ROOT / "BENCHMARKS.md")
        print("wrote section 5 of BENCHMARKS.md and benchmarks/dataflow.png")
        return
    if args.quick:
        chain = bench_chain([1_000, 10_000], repeats=5)
        engine = bench_engine([10_000, 100_000], repeats=3)
        bench_levels([2, 8], repeats=3)
        bench_function_nodes([1_000, 10_000], repeats=5)
        bench_check(100_000, repeats=3)
        bench_results_memory()
        return
    load_at_start = os.getloadavg()[0]
    chain = bench_chain([1_000, 10_000, 100_000], repeats=11)
    engine = bench_engine([10_000, 100_000, 1_000_000], repeats=5)
    levels = bench_levels([2, 4, 8, 16, 32], repeats=9)
    counted = None
    if shutil.which("valgrind") and not args.no_instructions:
        sys.path.insert(0, str(ROOT / "benchmarks"))
        import instructions

        counted = instructions.measure()
    dataflow = bench_dataflow(repeats=5)
    plot(chain, engine, ROOT / "benchmarks" / "per_node.png")
    plot_dataflow(dataflow, ROOT / "benchmarks" / "dataflow.png")
    write_report(chain, engine, levels, ROOT / "BENCHMARKS.md", "bash benchmarks/run.sh", counted,
                 (load_at_start, os.getloadavg()[0]))
    write_dataflow_section(dataflow, ROOT / "BENCHMARKS.md")
    print("wrote BENCHMARKS.md and benchmarks/per_node.png")


if __name__ == "__main__":
    main()
