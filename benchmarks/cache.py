"""Benchmarks of incremental runs (PyDag.run(cache=...)), side by side with their
leanest baselines in one process:

1. fingerprint throughput of a large array against a plain memory copy of the same bytes;
2. storing and loading one entry against pickling to a file and back;
3. the cost per node of a fully cached chain of trivial nodes, against a run without cache;
4. an unchanged re-run of a pipeline of sleeping nodes against its first run.

    .venv/bin/python benchmarks/cache.py [--write] [--node-seconds S] [--nodes N]

--write puts the section "6. Incremental runs" into BENCHMARKS.md.
"""

from __future__ import annotations

import argparse
import os
import pickle
import platform
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy

import quillrun
from quillrun_cache._fingerprint import Fingerprinter
from quillrun_cache._store import Store

ROOT = Path(__file__).resolve().parent.parent


def best(function, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def bench_fingerprint(megabytes, repeats):
    array = numpy.random.default_rng(0).integers(0, 255, size=megabytes << 20, dtype=numpy.uint8)
    target = numpy.empty_like(array)
    hashed = best(lambda: Fingerprinter().value(array), repeats)
    copied = best(lambda: numpy.copyto(target, array), repeats)
    gb = array.nbytes / 1e9
    return [
        ("fingerprint of a %d MB uint8 array" % megabytes, f"{gb / hashed:.1f} GB/s"),
        ("plain memory copy of the same bytes (numpy.copyto)", f"{gb / copied:.1f} GB/s"),
        ("fingerprint time / copy time", f"{hashed / copied:.2f}"),
    ]


def bench_store(folder, repeats):
    rows = []
    store = Store(Path(folder) / "store", None)
    counter = iter(range(10**9))  # a fresh key for every entry
    for name, value in [("a list of 10 ints", list(range(10))), ("an 8 MB float64 array", numpy.ones(1 << 20))]:
        outputs = {"out": value}
        stored = best(lambda: store.save(f"k{next(counter)}", outputs, "bench", {}), repeats)
        key = f"k{next(counter)}"
        store.save(key, outputs, "bench", {})
        entry = store.lookup([key])[key]
        loaded = best(lambda: store.load(entry), repeats)
        plain = Path(folder) / "plain.pkl"

        def plain_store():
            with open(plain, "wb") as stream:
                stream.write(pickle.dumps(outputs, protocol=5))

        def plain_load():
            with open(plain, "rb") as stream:
                pickle.loads(stream.read())

        plain_stored = best(plain_store, repeats)
        plain_loaded = best(plain_load, repeats)
        rows.append(
            (
                f"store / load {name}",
                f"{stored * 1e6:.0f} / {loaded * 1e6:.0f} µs "
                f"(pickle to a file and back: {plain_stored * 1e6:.0f} / {plain_loaded * 1e6:.0f} µs)",
            )
        )
    return rows


def trivial(inputs, variant):
    return {"y": inputs.get("x", 0) + 1}


def chain_dag(n, function):
    g = quillrun.PyGraph()
    for k in range(n):
        g.add(function, f"n{k}", inputs={f"v{k - 1}": "x"} if k else None, outputs={"y": f"v{k}"})
    return g.build()


def bench_cached_nodes(folder, n, repeats):
    dag = chain_dag(n, trivial)
    cache = quillrun.Cache(Path(folder) / "chain")
    dag.run(cache=cache)
    cached = best(lambda: dag.run(cache=cache), repeats)
    plain = best(lambda: dag.run(), repeats)
    asked = best(lambda: dag.run(cache=cache, results=[f"v{n - 1}"]), repeats)
    explained = best(lambda: cache.explain(dag), repeats)
    return [
        (f"fully cached chain of {n} trivial nodes, per node", f"{cached / n * 1e6:.1f} µs (loads every node)"),
        ("the same chain without cache, per node", f"{plain / n * 1e6:.2f} µs"),
        ("fully cached, results=[last], per node", f"{asked / n * 1e6:.1f} µs (loads one node)"),
        ("cache.explain() of the chain, per node", f"{explained / n * 1e6:.1f} µs"),
    ]


def napper(seconds):
    def nap(inputs, variant):
        time.sleep(seconds)
        return {"y": [inputs.get("x", [0])[0] + 1] * 1000}

    return nap


def bench_rerun(folder, n, seconds):
    dag = chain_dag(n, napper(seconds))
    cache = quillrun.Cache(Path(folder) / "naps")
    start = time.perf_counter()
    dag.run(cache=cache)
    first = time.perf_counter() - start
    again = best(lambda: dag.run(cache=cache), 3)
    asked = best(lambda: dag.run(cache=cache, results=[f"v{n - 1}"]), 3)
    return [
        (f"first run, {n} nodes of {seconds:g} s each", f"{first:.2f} s"),
        ("unchanged re-run, every output loaded", f"{again * 1e3:.1f} ms = {again / first * 100:.2f} % of the first run"),
        ("unchanged re-run, results=[last]", f"{asked * 1e3:.1f} ms = {asked / first * 100:.2f} % of the first run"),
    ]


def report(sections):
    lines = [
        "## 6. Incremental runs (cache)",
        "",
        f"`python benchmarks/cache.py --write` on {platform.python_implementation()} {platform.python_version()}, "
        f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} at the start; best of several runs, each "
        "figure beside its baseline measured in the same process.",
        "",
    ]
    for title, rows in sections:
        lines += [f"### {title}", "", "| measure | figure |", "|---|---|"]
        lines += [f"| {a} | {b} |" for a, b in rows]
        lines.append("")
    return "\n".join(lines)


def write_section(text):
    path = ROOT / "BENCHMARKS.md"
    current = path.read_text(encoding="utf-8")
    head = "## 6. Incremental runs (cache)"
    if head in current:
        before, _, after = current.partition(head)
        rest = after.split("\n## ", 1)
        current = before + (("## " + rest[1]) if len(rest) > 1 else "")
        current = current.rstrip("\n") + "\n\n"
    else:
        current = current.rstrip("\n") + "\n\n"
    path.write_text(current + text, encoding="utf-8")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--write", action="store_true")
    parser.add_argument("--nodes", type=int, default=5)
    parser.add_argument("--node-seconds", type=float, default=1.0)
    parser.add_argument("--megabytes", type=int, default=256)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        sections = [
            ("Fingerprint throughput", bench_fingerprint(args.megabytes, 5)),
            ("Store and load one entry", bench_store(folder, 20)),
            ("Cost per cached node", bench_cached_nodes(folder, 500, 5)),
            ("Unchanged re-run of a pipeline of sleeping nodes", bench_rerun(folder, args.nodes, args.node_seconds)),
        ]
    text = report(sections)
    print(text)
    if args.write:
        write_section(text)


if __name__ == "__main__":
    sys.exit(main())
