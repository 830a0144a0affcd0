"""The example pipeline on a Dask cluster: a LocalCluster of two worker
processes here, the address of a real scheduler in production.

Needs the dask extra: pip install 'quillrun[dask]'. Prints the report and which
worker process ran each node.
"""

from __future__ import annotations

import ast
from typing import Any

import cloudpickle  # type: ignore[import-untyped]
from distributed import Client, LocalCluster, get_task_stream

import pipeline
import quillrun_dask

# The node functions live in pipeline.py, which the workers of a real cluster
# cannot import: send them by value.
cloudpickle.register_pickle_by_value(pipeline)


def main() -> None:
    dag = pipeline.build_pipeline()
    params = {"seed": 7, "n_orders": 2000}
    # Everything on this machine's loopback interface; use Client("tcp://host:8786") for a real cluster.
    with LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1", dashboard_address=None) as cluster:  # type: ignore[no-untyped-call]
        with Client(cluster) as client, get_task_stream(client) as stream:  # type: ignore[no-untyped-call]
            context = quillrun_dask.run(dag, params, scheduler=client)
        ran_on: dict[int, str] = {}
        for event in stream.data:  # pyright: ignore[reportAttributeAccessIssue]
            key: Any = event["key"]
            if isinstance(key, str) and key.startswith("("):
                key = ast.literal_eval(key)
            if isinstance(key, tuple) and isinstance(key[1], int):
                ran_on[key[1]] = event["worker"]
    print(context["report"])
    for node in dag.nodes:
        print(f"  {node.label:<18} ran on {ran_on.get(node.id, '?')}")


if __name__ == "__main__":
    main()
