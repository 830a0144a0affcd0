"""run(parallel=True) without max_threads on wide levels: what a node costs, and
when the run ends after its last node returned.

    .venv/bin/python benchmarks/pool.py
    PYTHONPATH=/path/to/another/build .venv/bin/python benchmarks/pool.py   # the same, on another build

One level of trivial nodes (µs per node; against max_threads=8), and one level
of nodes sleeping 50 ms (the whole run, and the time from the last node's
return to run() returning: the workers ending). Medians of a few runs; times,
so compare them side by side within one run of this script.
"""

from __future__ import annotations

import statistics
import sys
import time

import quillrun
from bench import level_dag as level  # one root node, then `width` branches of one node


def trivial(inputs, variant):
    return {}


def per_node(width, repeats, **options):
    dag = level(trivial, width)
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        dag.run(parallel=True, **options)
        times.append(time.perf_counter() - start)
    return statistics.median(times) / width * 1e6


def sleeping(width, repeats, **options):
    """Median seconds of the run, and of its end after the last node returned."""
    returned = []

    def node(inputs, variant):
        time.sleep(0.05)
        returned.append(time.perf_counter())
        return {}

    dag = level(node, width)
    runs, ends = [], []
    for _ in range(repeats):
        returned.clear()
        start = time.perf_counter()
        dag.run(parallel=True, **options)
        done = time.perf_counter()
        runs.append(done - start)
        ends.append(done - max(returned))
    return statistics.median(runs), statistics.median(ends)


def main():
    print(f"quillrun from {quillrun.__file__}", file=sys.stderr)
    print("| one level of 10,000 trivial nodes | µs per node |")
    print("|---|---|")
    for label, options in (("max_threads=None", {}), ("max_threads=8", {"max_threads": 8})):
        print(f"| run(parallel=True, {label}) | {per_node(10_000, 5, **options):.2f} |", flush=True)
    print()
    print("| one level of nodes sleeping 50 ms | whole run (s) | its end after the last node returned (s) |")
    print("|---|---|---|")
    for width in (1_000, 6_000):
        for label, options in (("max_threads=None", {}), (f"max_threads={width:,}", {"max_threads": width})):
            run, end = sleeping(width, 3, **options)
            print(f"| {width:,} nodes, run(parallel=True, {label}) | {run:.3f} | {end:.3f} |", flush=True)


if __name__ == "__main__":
    main()
