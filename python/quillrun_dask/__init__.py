"""Run a built quillrun pipeline on Dask: a local scheduler or a distributed cluster.

    import quillrun_dask
    from distributed import Client

    with Client("tcp://scheduler:8786") as client:
        context = quillrun_dask.run(dag, {"seed": 7}, scheduler=client)

The results are those of ``dag.execute(parallel=True)``: a node sees the outputs
of every node of earlier levels and none of its own level; where several nodes
of one level write the same variable, the later one in the level's order wins.
There is no barrier between levels, though: each node's task waits only for the
nodes it depends on in the DAG and the earlier-level nodes that can write a
variable it reads, so independent chains flow through the cluster at their own
pace.

Values cross process boundaries by pickling (cloudpickle, so lambdas and
closures work): callables must be picklable, and object identity holds only
within one worker process.
"""

from __future__ import annotations

import time
import traceback
import uuid
from collections.abc import Callable, Hashable, Mapping
from typing import Any, Literal

import quillrun

__all__ = ["to_dask", "run"]


class _Opaque:
    """Hides a value from Dask's search for keys inside task arguments (it
    looks into tuples, lists and dicts, not into other objects)."""

    __slots__ = ("value",)

    def __init__(self, value: Any) -> None:
        self.value = value


class _NodeTask:
    """Everything a node's task needs besides the outputs of its candidates."""

    __slots__ = ("id", "label", "function", "inputs", "outputs", "sources", "on_error")

    def __init__(self, node: quillrun.NodeInfo, sources: dict[str, list[int]], on_error: str) -> None:
        self.id = node.id
        self.label = node.label
        self.function = node.function
        self.inputs = node.inputs
        self.outputs = node.outputs
        # context name -> positions among the task's candidate results, earliest first
        self.sources = sources
        self.on_error = on_error


def _seed(opaque: _Opaque) -> dict[str, Any]:
    return opaque.value  # type: ignore[no-any-return]


def _failed(task: _NodeTask, error: BaseException, seconds: float) -> dict[str, Any]:
    if task.on_error == "continue":
        if isinstance(error, _NotADict):
            import sys

            sys.stderr.write("Error: Python function did not return a dict\n")
        else:
            traceback.print_exception(error)
        return {}
    name = f"node {task.id}" + (f" ({task.label})" if task.label is not None else "")
    failure = quillrun.NodeError(f"{name} failed: {type(error).__name__}: {error}")
    failure.node = quillrun.NodeRun((task.id, task.label, False, error, seconds))  # type: ignore[arg-type]
    failure.run = None  # type: ignore[assignment]
    raise failure from error


class _NotADict(TypeError):
    pass


def _run_node(task: _NodeTask, seed: dict[str, Any] | None, *candidates: Any) -> dict[str, Any]:
    """Runs one node: each input from the latest candidate that wrote it, else
    from the seed (None when the node reads nothing the seed holds); returns the
    context variables the node wrote. Arguments after the candidates only make
    the task wait for the nodes it depends on."""
    seed = seed or {}
    inputs: dict[str, Any] = {}
    for name, parameter in task.inputs.items():
        for position in reversed(task.sources.get(name, ())):
            if name in candidates[position]:
                inputs[parameter] = candidates[position][name]
                break
        else:
            if name in seed:
                inputs[parameter] = seed[name]
    if task.function is None:
        return {}
    start = time.perf_counter()
    try:
        result = task.function(inputs, {})
        if not isinstance(result, dict):
            raise _NotADict(f"Python function did not return a dict (it returned {type(result).__qualname__!r})")
    except (KeyboardInterrupt, SystemExit):
        raise
    except Exception as error:
        return _failed(task, error, time.perf_counter() - start)
    return {context: result[impl] for impl, context in task.outputs.items() if impl in result}


def _finished(outputs: dict[str, Any]) -> None:
    """Stands for a finished node where only the order matters, so that a
    dependent does not fetch the node's outputs to wait for it."""


def _collect(seed: dict[str, Any], *outputs: dict[str, Any]) -> dict[str, Any]:
    """The final context: the seed, then every node's outputs in level order."""
    context = dict(seed)
    for written in outputs:
        context.update(written)
    return context


def to_dask(
    dag: quillrun.PyDag,
    inputs: Mapping[str, Any] | None = None,
    on_error: Literal["raise", "continue"] = "raise",
) -> tuple[dict[Hashable, Any], Hashable]:
    """A plain Dask task graph of ``dag`` and the key that computes its final context.

    The graph is the dict form every Dask scheduler accepts. Node ``i`` is the key
    ``(name, i)`` and the final context ``(name, "context")`` for one fresh ``name``.
    """
    if on_error not in ("raise", "continue"):
        raise ValueError(f"on_error must be 'raise' or 'continue', not {on_error!r}")
    nodes = dag.nodes
    name = "quillrun-" + uuid.uuid4().hex[:12]
    seed = dict(inputs or {})
    seed_key = (name, "inputs")
    graph: dict[Hashable, Any] = {seed_key: (_seed, _Opaque(seed))}
    writers: dict[str, list[int]] = {}  # context name -> ids of earlier-level writers, in level order
    ranked: list[int] = []
    for level in dag.levels:
        for node_id in level:
            node = nodes[node_id]
            candidates: list[int] = []
            position: dict[int, int] = {}
            sources: dict[str, list[int]] = {}
            for context_name in node.inputs:
                for writer in writers.get(context_name, ()):
                    if writer not in position:
                        position[writer] = len(candidates)
                        candidates.append(writer)
                    sources.setdefault(context_name, []).append(position[writer])
            task = _NodeTask(node, sources, on_error)
            # `writers` lists each variable's writers in level order, so every
            # source list is in level order too: the last one that wrote wins.
            # Only a node that reads a seeded variable waits for the seed: a
            # dependency would draw the task to the worker that holds it.
            reads_seed = seed_key if any(context_name in seed for context_name in node.inputs) else None
            waits = [(name, c) for c in candidates]
            for dependency in node.dependencies:
                if dependency in position:
                    continue  # already waited for as a writer
                if nodes[dependency].outputs:
                    finished = (name, "finished", dependency)
                    graph.setdefault(finished, (_finished, (name, dependency)))
                    waits.append(finished)
                else:  # writes nothing: its result is an empty dict
                    waits.append((name, dependency))
            graph[(name, node_id)] = (_run_node, task, reads_seed, *waits)
        for node_id in level:
            for context_name in nodes[node_id].outputs.values():
                writers.setdefault(context_name, []).append(node_id)
        ranked.extend(level)
    key = (name, "context")
    graph[key] = (_collect, seed_key, *[(name, node_id) for node_id in ranked])
    return graph, key


def _is_distributed(scheduler: Any) -> bool:
    return type(scheduler).__module__.split(".")[0] == "distributed"


def _check_picklable(dag: quillrun.PyDag) -> None:
    import cloudpickle  # type: ignore[import-untyped]

    for node in dag.nodes:
        try:
            cloudpickle.dumps(node.function)
        except Exception as error:
            name = f"node {node.id}" + (f" ({node.label})" if node.label is not None else "")
            raise TypeError(f"{name}: its callable cannot be pickled to reach the cluster: {error}") from error


def run(
    dag: quillrun.PyDag,
    inputs: Mapping[str, Any] | None = None,
    scheduler: Any = None,
    on_error: Literal["raise", "continue"] = "raise",
) -> dict[str, Any]:
    """Runs ``dag`` on Dask and returns the final context, as ``execute(parallel=True)`` would.

    ``scheduler``: a ``distributed.Client``, or any ``get(graph, keys)`` function such as
    ``dask.threaded.get`` or ``dask.get``; None means Dask's current default (the active
    client, or the configured scheduler, or the threaded one). ``on_error="raise"`` stops at
    the first failing node with ``quillrun.NodeError`` naming it; ``"continue"`` reports
    failures on the worker's standard error and goes on, as ``execute()`` does.
    """
    graph, key = to_dask(dag, inputs, on_error)
    if scheduler is None:
        import dask
        import dask.base

        scheduler = dask.base.get_scheduler() or dask.threaded.get
    if _is_distributed(scheduler):
        _check_picklable(dag)
    get: Callable[..., Any] = scheduler if callable(scheduler) else scheduler.get
    return get(graph, key)  # type: ignore[no-any-return]
