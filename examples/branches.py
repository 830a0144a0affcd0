"""Branches: side chains that fork off the main chain, nested ones included.

A branch forks off the node most recently added to the graph it is attached
to, and never joins back: nodes added afterwards depend on the fork point.
"""

from __future__ import annotations

from typing import Any

import quillrun


def emit(name: str, value: Any) -> Any:
    def node(inputs: dict[str, Any], variant: dict[str, Any]) -> dict[str, Any]:
        return {"out": value}

    node.__name__ = name
    return node


def main() -> None:
    g = quillrun.PyGraph()
    g.add(emit("load", [5, 3, 8, 1]), "load", outputs={"out": "numbers"})

    # A branch of two nodes, itself carrying a nested branch.
    stats = quillrun.PyGraph()
    stats.add(lambda i, v: {"out": sorted(i["xs"])}, "sort", inputs={"numbers": "xs"}, outputs={"out": "sorted"})
    nested = quillrun.PyGraph()
    nested.add(lambda i, v: {"out": i["xs"][-1]}, "max", inputs={"sorted": "xs"}, outputs={"out": "max"})
    stats.branch(nested)  # forks off "sort"
    stats.add(lambda i, v: {"out": i["xs"][0]}, "min", inputs={"sorted": "xs"}, outputs={"out": "min"})
    print("branch id:", g.branch(stats))  # forks off "load"

    g.add(lambda i, v: {"out": sum(i["xs"])}, "total", inputs={"numbers": "xs"}, outputs={"out": "total"})
    dag = g.build()

    result = dag.execute(parallel=True)
    print({k: result[k] for k in sorted(result)})
    print(dag.to_mermaid())


if __name__ == "__main__":
    main()
