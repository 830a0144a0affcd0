"""Features over an order table, wired by their data: a loader split into
column nodes, features over those columns, a few of them waiting on slow,
uneven I/O (a rates service, a weather feed, a CRM), and a report.

Each function's name is the variable it writes and its parameters the
variables it reads, so one add_functions call wires all 21 of them. Run it with
`.venv/bin/python examples/features.py`: it runs the pipeline sequentially and
in parallel, prints the report, the parallel run's wall time against the
critical path (the longest chain of node durations, as the sequential run
measured them), and what results= and overrides= run.
"""

from __future__ import annotations

import math
import random
import time
from collections import Counter, defaultdict
from typing import Any, Callable

import quillrun

Table = dict[str, list[Any]]

# Seconds each slow node waits on its I/O (time.sleep lets go of the GIL, as a socket read does).
WAITS = {
    "table": 0.05,
    "exchange_rates": 0.30,
    "weather": 0.20,
    "segments": 0.15,
    "holidays": 0.08,
    "store_hours": 0.03,
}


def io(name: str) -> None:
    time.sleep(WAITS[name])


def table(path: str, rows: int = 2_000) -> Table:
    """The loader: reads the order table (made up here), column by column."""
    io("table")
    rng = random.Random(path)
    return {
        "amount": [round(rng.uniform(1, 200), 2) for _ in range(rows)],
        "quantity": [rng.choice([1, 1, 2, 3]) for _ in range(rows)],
        "region": [rng.choice(["north", "south", "east", "west"]) for _ in range(rows)],
        "customer": [rng.randrange(rows // 4) for _ in range(rows)],
        "day": [rng.randrange(28) for _ in range(rows)],
    }


def amount(table: Table) -> list[float]:
    return list(table["amount"])


def quantity(table: Table) -> list[int]:
    return list(table["quantity"])


def region(table: Table) -> list[str]:
    return list(table["region"])


def customer(table: Table) -> list[int]:
    return list(table["customer"])


def day(table: Table) -> list[int]:
    return list(table["day"])


def unit_price(amount: list[float], quantity: list[int]) -> list[float]:
    return [a / q for a, q in zip(amount, quantity)]


def log_amount(amount: list[float]) -> list[float]:
    return [math.log(a) for a in amount]


def large_orders(amount: list[float], threshold: float = 150.0) -> int:
    return sum(a > threshold for a in amount)


def exchange_rates(region: list[str]) -> dict[str, float]:
    """From a rates service: one request for the regions present."""
    io("exchange_rates")
    return {r: 1.0 + 0.1 * i for i, r in enumerate(sorted(set(region)))}


def amount_eur(amount: list[float], region: list[str], exchange_rates: dict[str, float]) -> float:
    return round(sum(a / exchange_rates[r] for a, r in zip(amount, region)), 2)


def daily_totals(day: list[int], amount: list[float]) -> dict[int, float]:
    totals: dict[int, float] = defaultdict(float)
    for d, a in zip(day, amount):
        totals[d] += a
    return dict(totals)


def weather(day: list[int]) -> dict[int, str]:
    """From a weather feed."""
    io("weather")
    return {d: "rain" if d % 3 == 0 else "sun" for d in set(day)}


def rainy_share(daily_totals: dict[int, float], weather: dict[int, str]) -> float:
    rainy = sum(total for d, total in daily_totals.items() if weather[d] == "rain")
    return round(rainy / sum(daily_totals.values()), 3)


def holidays(day: list[int]) -> set[int]:
    """From a calendar service."""
    io("holidays")
    return {d for d in set(day) if d % 7 == 6}


def store_hours(region: list[str]) -> dict[str, int]:
    """From the stores' database."""
    io("store_hours")
    return {r: 10 + len(r) for r in set(region)}


def customer_orders(customer: list[int]) -> Counter[int]:
    return Counter(customer)


def segments(customer_orders: Counter[int]) -> dict[int, str]:
    """From a CRM."""
    io("segments")
    return {c: "loyal" if n > 5 else "casual" for c, n in customer_orders.items()}


def segment_revenue(customer: list[int], amount: list[float], segments: dict[int, str]) -> dict[str, float]:
    revenue: dict[str, float] = defaultdict(float)
    for c, a in zip(customer, amount):
        revenue[segments[c]] += a
    return {k: round(v, 2) for k, v in sorted(revenue.items())}


def report(
    amount_eur: float,
    rainy_share: float,
    segment_revenue: dict[str, float],
    large_orders: int,
    log_amount: list[float],
    unit_price: list[float],
    holidays: set[int],
    store_hours: dict[str, int],
) -> str:
    return (
        f"revenue {amount_eur:.2f} EUR, {rainy_share:.1%} on rainy days, {large_orders} large orders, "
        f"mean log amount {sum(log_amount) / len(log_amount):.3f}, max unit price {max(unit_price):.2f}, "
        f"{len(holidays)} holidays, {len(store_hours)} stores; by segment {segment_revenue}"
    )


FUNCTIONS: list[Callable[..., Any]] = [table, amount, quantity, region, customer, day, unit_price, log_amount, large_orders,
             exchange_rates, amount_eur, daily_totals, weather, rainy_share, holidays, store_hours,
             customer_orders, segments, segment_revenue, report]


def build() -> quillrun.PyDag:
    g = quillrun.PyDataGraph()
    g.add_functions(*FUNCTIONS)
    g.add_function(lambda amount: (min(amount), max(amount)), ("low", "high"), label="bounds")
    return g.build()


def critical_path(dag: quillrun.PyDag, timed: quillrun.Run) -> float:
    """The longest chain of node durations (as `timed` measured them) along the DAG's dependencies."""
    seconds = {node.id: node.seconds for node in timed.nodes}
    longest: dict[int, float] = {}
    for node_id in dag.execution_order:
        longest[node_id] = seconds[node_id] + max((longest[d] for d in dag.nodes[node_id].dependencies), default=0.0)
    return max(longest.values())


def main() -> None:
    dag = build()
    inputs = {"path": "orders.csv"}
    start = time.perf_counter()
    sequential = dag.run(inputs, check=True)
    sequential_seconds = time.perf_counter() - start
    parallel = dag.run(inputs, parallel=True)
    assert parallel.context == sequential.context, "both modes must agree"
    print(parallel.context["report"])
    bound = critical_path(dag, sequential)
    print(f"{len(dag.nodes)} nodes in {len(dag.levels)} levels; sequential {sequential_seconds:.2f} s, "
          f"parallel {parallel.seconds:.2f} s, critical path {bound:.2f} s "
          f"({parallel.seconds / bound:.2f}x)")
    only = dag.run(inputs, results=["rainy_share"])
    print("results=['rainy_share'] ran:", ", ".join(sorted(str(n.label) for n in only.nodes)))
    given = dag.run(inputs, results=["segment_revenue"], overrides={"segments": {c: "casual" for c in range(5000)}})
    print("with segments given, ran:", ", ".join(sorted(str(n.label) for n in given.nodes)))


if __name__ == "__main__":
    main()
