"""A level of I/O-bound nodes: parallel mode overlaps them on native threads.

Each "download" sleeps to stand in for network or disk I/O, which releases the
GIL. The parallel run takes about one download's time instead of the sum.
"""

from __future__ import annotations

import time
from typing import Any, Callable

import quillrun

SOURCES = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta"]


def download(source: str) -> Callable[[dict[str, Any], dict[str, Any]], dict[str, Any]]:
    def node(inputs: dict[str, Any], variant: dict[str, Any]) -> dict[str, Any]:
        time.sleep(0.1)  # stands in for I/O; the GIL is free meanwhile
        return {"body": f"<{source}: {len(source) * 100} bytes>"}

    return node


def build() -> quillrun.PyDag:
    g = quillrun.PyGraph()
    g.add(label="start")
    for source in SOURCES:
        fetch = quillrun.PyGraph()
        fetch.add(download(source), f"download {source}", outputs={"body": source})
        g.branch(fetch)
    return g.build()


def main() -> None:
    dag = build()
    for parallel, max_threads in [(False, None), (True, None), (True, 2)]:
        start = time.perf_counter()
        result = dag.execute(parallel=parallel, max_threads=max_threads)
        elapsed = time.perf_counter() - start
        print(f"parallel={parallel!s:<5} max_threads={max_threads!s:<4} {elapsed:.2f} s, {len(result)} bodies")


if __name__ == "__main__":
    main()
