"""How failures inside your callables are reported.

execute(): never raised, always shown. A callable that raises has its
traceback printed to sys.stderr; one that returns something other than a dict
is reported there too. Either way the node writes nothing and the run goes on.

run(): failures are data. By default the first failing node stops the run and
NodeError names it; with on_error="continue" the run goes on and Run.failed
lists every failed node. Nothing is printed.
"""

from __future__ import annotations

import contextlib
import io
from typing import Any

import quillrun


def fine(inputs: dict[str, Any], variant: dict[str, Any]) -> dict[str, Any]:
    return {"value": 10}


def divide_by_zero(inputs: dict[str, Any], variant: dict[str, Any]) -> dict[str, Any]:
    return {"value": inputs["value"] / 0}


def forgets_to_return(inputs: dict[str, Any], variant: dict[str, Any]) -> Any:
    total = inputs["value"] + 1  # computed, but never returned


def main() -> None:
    g = quillrun.PyGraph()
    g.add(fine, "fine", outputs={"value": "value"})
    g.add(divide_by_zero, "divide", inputs={"value": "value"}, outputs={"value": "value"})
    g.add(forgets_to_return, "no dict", inputs={"value": "value"}, outputs={"value": "value"})
    g.add(lambda i, v: {"seen": i.get("value")}, "after", inputs={"value": "value"}, outputs={"seen": "seen"})
    dag = g.build()

    messages = io.StringIO()
    with contextlib.redirect_stderr(messages):
        result = dag.execute()
    print("result:", result)  # the failing nodes wrote nothing; the run went on
    print("reported on stderr:")
    for line in messages.getvalue().splitlines():
        print("   ", line)

    try:
        dag.run()
    except quillrun.NodeError as error:
        print("run() raised:", error)
        assert error.run is not None  # the partial Run (quillrun_dask, which has none, leaves None)
        print("  cause:", repr(error.__cause__), "- partial context:", error.run.context)

    run = dag.run(on_error="continue")
    print("run(on_error='continue'):", run.context)
    for node in run.failed:
        print(f"  node {node.id} ({node.label}) failed: {node.error!r}")


if __name__ == "__main__":
    main()
