"""A small sales-report pipeline: load, clean, two analysis branches, a report.

Run it with `bash scripts/example.sh`; it runs the pipeline sequentially and
in parallel with run(), given its parameters as inputs (with a progress bar
when tqdm is installed), prints the report and how long each node took, and
writes the pipeline's diagram to pipeline.md (a fenced Mermaid block that
GitHub and most editors render).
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


def load(inputs: dict[str, Any], variant: dict[str, Any]) -> dict[str, Any]:
    """Generates raw order records, a few of them broken."""
    rng = random.Random(inputs["seed"])
    rows = []
    for order in range(inputs["orders"]):
        rows.append(
            {
                "order": order,
                "region": rng.choice(REGIONS + [""]),
                "product": rng.choice(PRODUCTS),
                "quantity": rng.choice([1, 1, 2, 3, 5, -1]),
                "price": round(rng.uniform(0.5, 40.0), 2),
            }
        )
    return {"rows": rows}


def clean(inputs: dict[str, Any], variant: dict[str, Any]) -> dict[str, Any]:
    rows = [r for r in inputs["rows"] if r["region"] and r["quantity"] > 0]
    return {"rows": rows, "dropped": len(inputs["rows"]) - len(rows)}


def revenue_by_region(inputs: dict[str, Any], variant: dict[str, Any]) -> dict[str, Any]:
    totals: dict[str, float] = defaultdict(float)
    for r in inputs["orders"]:
        totals[r["region"]] += r["quantity"] * r["price"]
    return {"totals": {region: round(total, 2) for region, total in sorted(totals.items())}}


def top_products(inputs: dict[str, Any], variant: dict[str, Any]) -> dict[str, Any]:
    units: Counter[str] = Counter()
    for r in inputs["orders"]:
        units[r["product"]] += r["quantity"]
    return {"top": units.most_common(3)}


def summarise(inputs: dict[str, Any], variant: dict[str, Any]) -> dict[str, Any]:
    orders = inputs["orders"]
    revenue = sum(r["quantity"] * r["price"] for r in orders)
    return {"summary": {"orders": len(orders), "revenue": round(revenue, 2)}}


def report(inputs: dict[str, Any], variant: dict[str, Any]) -> dict[str, Any]:
    lines = [
        f"{inputs['summary']['orders']} orders ({inputs['dropped']} dropped), "
        f"revenue {inputs['summary']['revenue']:.2f}",
        "by region: " + ", ".join(f"{k} {v:.2f}" for k, v in inputs["by_region"].items()),
        "top products: " + ", ".join(f"{name} ({units})" for name, units in inputs["top"]),
    ]
    return {"text": "\n".join(lines)}


def build_pipeline() -> quillrun.PyDag:
    g = quillrun.PyGraph()
    g.add(load, "load", inputs={"seed": "seed", "n_orders": "orders"}, outputs={"rows": "raw_rows"})
    g.add(clean, "clean", inputs={"raw_rows": "rows"}, outputs={"rows": "orders", "dropped": "dropped"})

    # Two analyses fork off "clean" and run beside the main chain.
    by_region = quillrun.PyGraph()
    by_region.add(revenue_by_region, "revenue by region", inputs={"orders": "orders"}, outputs={"totals": "by_region"})
    region_branch = g.branch(by_region)
    products = quillrun.PyGraph()
    products.add(top_products, "top products", inputs={"orders": "orders"}, outputs={"top": "top"})
    product_branch = g.branch(products)

    g.add(summarise, "summarise", inputs={"orders": "orders"}, outputs={"summary": "summary"})
    # The report needs both analyses: it joins their branches.
    g.join(region_branch, product_branch)
    g.add(
        report,
        "report",
        inputs=[("summary", "summary"), ("dropped", "dropped"), ("by_region", "by_region"), ("top", "top")],
        outputs={"text": "report"},
    )
    return g.build()


def main() -> int:
    dag = build_pipeline()
    params = {"seed": 7, "n_orders": 2000}
    progress = importlib.util.find_spec("tqdm") is not None  # pip install 'quillrun[progress]'
    sequential = dag.run(params)
    parallel = dag.run(params, parallel=True, max_threads=4, progress=progress)
    assert sequential.context["report"] == parallel.context["report"], "both modes must agree"
    print(parallel.context["report"])
    print("levels:", dag.levels)
    for node in parallel.nodes:
        print(f"  {node.label:<18} {node.seconds * 1000:7.2f} ms")

    out = Path(sys.argv[1] if len(sys.argv) > 1 else "pipeline.md")
    out.write_text("# The example pipeline\n\n```mermaid\n" + dag.to_mermaid() + "```\n", encoding="utf-8")
    print(f"diagram written to {out}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
