"""A small sales-report pipeline: load, clean, two analyses, a summary, a report.

Run it with `bash scripts/example.sh`. The nodes are plain functions wired by
their data: a function's name is the variable it writes, its parameters the
variables it reads, so the two analyses and the summary, which share no data,
run side by side without being told. It checks the wiring and runs
the pipeline sequentially and in parallel with run(), given its parameters as
inputs (with a progress bar when tqdm is installed), prints the report and how
long each node took, asks for the report alone, shows a broken input skipping
only what depends on the failure, and writes the pipeline's diagram to
pipeline.md (a fenced Mermaid block that GitHub and most editors render).
"""

from __future__ import annotations

import importlib.util
import random
import sys
from collections import Counter, defaultdict
from pathlib import Path
from typing import Any

import quillrun

REGIONS = ["north", "south", "east", "west"]
PRODUCTS = ["quill", "ink", "parchment", "blotter", "seal", "wax"]


Row = dict[str, Any]


def raw_rows(seed: int, n_orders: int) -> list[Row]:
    """Generates raw order records, a few of them broken."""
    rng = random.Random(seed)
    rows = []
    for order in range(n_orders):
        rows.append(
            {
                "order": order,
                "region": rng.choice(REGIONS + [""]),
                "product": rng.choice(PRODUCTS),
                "quantity": rng.choice([1, 1, 2, 3, 5, -1]),
                "price": round(rng.uniform(0.5, 40.0), 2),
            }
        )
    return rows


def clean(raw_rows: list[Row]) -> tuple[list[Row], int]:
    kept = [r for r in raw_rows if r["region"] and r["quantity"] > 0]
    return kept, len(raw_rows) - len(kept)


def by_region(orders: list[Row]) -> dict[str, float]:
    totals: dict[str, float] = defaultdict(float)
    for r in orders:
        totals[r["region"]] += r["quantity"] * r["price"]
    return {region: round(total, 2) for region, total in sorted(totals.items())}


def top(orders: list[Row], how_many: int = 3) -> list[tuple[str, int]]:
    units: Counter[str] = Counter()
    for r in orders:
        units[r["product"]] += r["quantity"]
    return units.most_common(how_many)


def summary(orders: list[Row]) -> dict[str, Any]:
    revenue = sum(r["quantity"] * r["price"] for r in orders)
    return {"orders": len(orders), "revenue": round(revenue, 2)}


def report(summary: dict[str, Any], dropped: int, by_region: dict[str, float], top: list[tuple[str, int]]) -> str:
    lines = [
        f"{summary['orders']} orders ({dropped} dropped), revenue {summary['revenue']:.2f}",
        "by region: " + ", ".join(f"{k} {v:.2f}" for k, v in by_region.items()),
        "top products: " + ", ".join(f"{name} ({units})" for name, units in top),
    ]
    return "\n".join(lines)


def build_pipeline() -> quillrun.PyDag:
    g = quillrun.PyDataGraph()
    g.add_functions(raw_rows, by_region, top, summary, report)  # each writes the variable its name names
    g.add_function(clean, ("orders", "dropped"))  # a tuple return: one variable per item
    return g.build()


def main() -> int:
    dag = build_pipeline()
    params = {"seed": 7, "n_orders": 2000}
    progress = importlib.util.find_spec("tqdm") is not None  # pip install 'quillrun[progress]'
    # check=True: wiring mistakes (a missing input, a branch not joined) stop the run before any node starts.
    sequential = dag.run(params, check=True)
    parallel = dag.run(params, parallel=True, max_threads=4, progress=progress, check=True, on_error="skip")
    assert sequential.context["report"] == parallel.context["report"], "both modes must agree"
    print(parallel.context["report"])
    print("levels:", dag.levels)
    for node in parallel.nodes:
        print(f"  {node.label:<18} {node.seconds * 1000:7.2f} ms")

    # Only the report, every other value let go as soon as nothing later reads it.
    assert dag.run(params, results=["report"]).context == {"report": parallel.context["report"]}

    # A precomputed input for a node: clean does not run, nor raw_rows, which only clean needed.
    given = dag.run(overrides={"orders": sequential.context["orders"], "dropped": 0}, results=["report"])
    print("with orders given, ran:", ", ".join(sorted(str(node.label) for node in given.nodes)))

    # A broken input: "raw_rows" fails, the nodes that need its rows are skipped, nothing else fails.
    broken = dag.run({"seed": 7, "n_orders": "many"}, on_error="skip")
    for node in broken.failed:
        print(f"failed: {node.label}: {node.error!r}")
    print("skipped:", ", ".join(str(skipped.label) for skipped in broken.skipped))

    out = Path(sys.argv[1] if len(sys.argv) > 1 else "pipeline.md")
    out.write_text("# The example pipeline\n\n```mermaid\n" + dag.to_mermaid() + "```\n", encoding="utf-8")
    print(f"diagram written to {out}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
