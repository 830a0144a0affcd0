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

import os
import sys
import time
import traceback
import uuid
from collections.abc import Callable, Hashable, Iterable, Mapping
from typing import Any, Literal

import quillrun

__all__ = ["to_dask", "run", "UnpicklableError"]


class _Halted(dict):  # type: ignore[type-arg]
    """What a node that failed or was skipped wrote with on_error="skip": nothing,
    in a form its dependents recognise."""

    __slots__ = ()


def _halted(result: Any) -> bool:
    return result is True or isinstance(result, _Halted)


class _NodeTask:
    """Everything a node's task needs besides the outputs of its candidates."""

    __slots__ = (
        "id", "label", "function", "returns", "inputs", "outputs", "sources", "candidates", "on_error", "home"
    )

    def __init__(
        self,
        node: quillrun.NodeInfo,
        returns: tuple[tuple[str, ...], bool] | None,
        sources: dict[str, list[int]],
        candidates: int,
        on_error: str,
    ) -> None:
        self.id = node.id
        self.label = node.label
        self.function = node.function
        # None for an (inputs, variant) callable; for a plain function, the
        # names of its results in return order and whether they come as a tuple
        self.returns = returns
        self.inputs = node.inputs
        self.outputs = node.outputs
        # context name -> positions among the task's candidate results, earliest first
        self.sources = sources
        self.candidates = candidates  # the arguments after them wait for dependencies
        self.on_error = on_error
        self.home = os.getpid()  # the process that built the graph: a failure elsewhere is pickled


class UnpicklableError(Exception):
    """Stands for a node's exception that could not be pickled on its way from a
    worker process to the client: its message is the exception's type and text,
    ``type_name`` the type's qualified name and ``traceback`` the formatted
    traceback, as text."""

    def __init__(self, message: str, type_name: str, traceback: str) -> None:
        super().__init__(message)
        self.type_name = type_name
        self.traceback = traceback

    def __reduce__(self) -> tuple[Any, ...]:
        return type(self), (str(self), self.type_name, self.traceback)


def _far_from_client(task: _NodeTask) -> bool:
    """Whether a failure of ``task`` is pickled on its way to the client: in
    another process than the one that built the graph, or on a distributed
    worker (which pickles errors even when it runs in the client's process)."""
    if os.getpid() != task.home:
        return True
    worker = sys.modules.get("distributed.worker")
    if worker is None:
        return False
    try:
        worker.get_worker()
    except ValueError:
        return False
    return True


def _travels(error: BaseException) -> bool:
    """Whether ``error`` survives pickling with its chain, as distributed and
    Dask's process pool send it (through tblib where it is installed)."""
    import pickle

    import cloudpickle  # type: ignore[import-untyped]

    try:
        import tblib.pickling_support  # type: ignore[import-untyped]

        tblib.pickling_support.install(error)
    except ImportError:
        pass
    try:
        pickle.loads(cloudpickle.dumps(error))
    except Exception:
        return False
    return True


def _portable(task: _NodeTask, error: BaseException) -> BaseException:
    """``error``, or its stand-in where it must leave this process and cannot."""
    if not _far_from_client(task) or _travels(error):
        return error
    kind = type(error)
    return UnpicklableError(
        f"{kind.__name__}: {error}", f"{kind.__module__}.{kind.__qualname__}", "".join(traceback.format_exception(error))
    )


def _node_error(task: _NodeTask, error: BaseException, seconds: float) -> quillrun.NodeError:
    """The NodeError that PyDag.run() would raise, with ``.run`` None."""
    failure = quillrun._node_error(quillrun.NodeRun((task.id, task.label, False, error, seconds)))
    cause = _portable(task, error)
    if cause is not error:
        failure.node = quillrun.NodeRun((task.id, task.label, False, cause, seconds))
        failure.__cause__ = cause
    return failure


def _failed(task: _NodeTask, error: BaseException, seconds: float, returned: bool) -> dict[str, Any]:
    """Settles a failed call: reported on standard error as execute() does with
    "continue" and "skip" (the node's dependents then do not run), else raised
    as the NodeError PyDag.run() raises. ``returned``: the callable returned
    something other than a dict."""
    if task.on_error != "raise" and isinstance(error, Exception):
        if returned:
            quillrun._report_not_a_dict()
        else:
            sys.excepthook(type(error), error, error.__traceback__)
        return _Halted() if task.on_error == "skip" else {}
    # Raised outside the handler of `error`, so that the NodeError's context
    # does not hold an exception that may not be picklable.
    raise _node_error(task, error, seconds)


def _run_node(task: _NodeTask, seed: dict[str, Any] | None, *candidates: Any) -> dict[str, Any]:
    """Runs one node: each input from the latest candidate that wrote it, else
    from the seed (None when the node reads nothing the seed holds); returns the
    context variables the node wrote. Arguments after the candidates only make
    the task wait for the nodes it depends on."""
    if task.on_error == "skip" and any(_halted(waited) for waited in candidates[task.candidates :]):
        return _Halted()  # a dependency failed or was skipped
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
    failure: BaseException
    try:
        if task.returns is None:
            result = task.function(inputs, {})
        else:  # a function node, called as the engine calls it
            names, as_tuple = task.returns
            returned = task.function(**inputs)
            result = dict(zip(names, quillrun._function_result(task.function, returned, len(names), as_tuple)))
    except (KeyboardInterrupt, SystemExit) as exit:
        if not _far_from_client(task):
            raise
        # On a distributed worker it would end the worker's process, and the
        # task would be retried on the next worker (pickling loses its code,
        # too): it ends the run inside a NodeError instead, which run() turns
        # back into the exit on the client.
        failure = exit
    except Exception as error:
        failure = error
    else:
        if isinstance(result, dict):
            return {context: result[impl] for impl, context in task.outputs.items() if impl in result}
        return _failed(task, quillrun._not_a_dict(result), time.perf_counter() - start, True)
    return _failed(task, failure, time.perf_counter() - start, False)


def _finished(outputs: dict[str, Any]) -> bool:
    """Stands for a finished node where only the order matters, so that a
    dependent does not fetch the node's outputs to wait for it: whether the
    node failed or was skipped with on_error="skip"."""
    return isinstance(outputs, _Halted)


def _collect(seed: dict[str, Any], names: tuple[str, ...] | None, *outputs: dict[str, Any]) -> dict[str, Any]:
    """The final context: the seed, then every node's outputs in level order;
    only the asked ``names`` where there are some."""
    context = dict(seed)
    for written in outputs:
        context.update(written)
    return context if names is None else {name: context[name] for name in names if name in context}


def _scope(dag: quillrun.PyDag, results: Iterable[str], seed: Mapping[str, Any]) -> tuple[list[str], list[bool]]:
    """The asked names, and by node id whether the node runs: the nodes that
    write an asked variable and their ancestors."""
    if isinstance(results, str):
        raise TypeError("argument 'results': results must be an iterable of names, not a str")
    names = list(results)
    nodes = dag.nodes
    asked = set(names)
    runs = [any(variable in asked for variable in node.outputs.values()) for node in nodes]
    written = {variable for node in nodes for variable in node.outputs.values()}
    unknown = [name for name in names if name not in written and name not in seed]
    if unknown:
        raise ValueError(f"results: no node writes {', '.join(map(repr, unknown))} and the inputs do not give it")
    stack = [node.id for node in nodes if runs[node.id]]
    while stack:
        for dependency in nodes[stack.pop()].dependencies:
            if not runs[dependency]:
                runs[dependency] = True
                stack.append(dependency)
    return names, runs


def to_dask(
    dag: quillrun.PyDag,
    inputs: Mapping[str, Any] | None = None,
    on_error: Literal["raise", "continue", "skip"] = "raise",
    results: Iterable[str] | None = None,
) -> tuple[dict[Hashable, Any], Hashable]:
    """A plain Dask task graph of ``dag`` and the key that computes its final context.

    The graph is a dict of ``dask.task_spec`` tasks, which every Dask scheduler accepts.
    Node ``i`` is the key ``(name, i)`` and the final context ``(name, "context")`` for one
    fresh ``name``. ``on_error`` and ``results`` as for ``run()``.
    """
    from dask.task_spec import DataNode, Task, TaskRef

    if on_error not in ("raise", "continue", "skip"):
        raise ValueError(f"on_error must be 'raise', 'continue' or 'skip', not {on_error!r}")
    nodes = dag.nodes
    calls = quillrun._node_calls(dag)
    name = "quillrun-" + uuid.uuid4().hex[:12]
    seed = dict(inputs or {})
    names: list[str] | None = None
    runs = [True] * len(nodes)
    if results is not None:
        names, runs = _scope(dag, results, seed)
    seed_key = (name, "inputs")
    graph: dict[Hashable, Any] = {seed_key: DataNode(seed_key, seed)}
    writers: dict[str, list[int]] = {}  # context name -> ids of earlier-level writers, in level order
    ranked: list[int] = []
    for level in dag.levels:
        level = tuple(node_id for node_id in level if runs[node_id])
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
            task = _NodeTask(node, calls[node_id], sources, len(candidates), on_error)
            # `writers` lists each variable's writers in level order, so every
            # source list is in level order too: the last one that wrote wins.
            # Only a node that reads a seeded variable waits for the seed: a
            # dependency would draw the task to the worker that holds it.
            reads_seed = TaskRef(seed_key) if any(context_name in seed for context_name in node.inputs) else None
            waits = [TaskRef((name, c)) for c in candidates]
            for dependency in node.dependencies:
                if dependency in position and on_error != "skip":
                    continue  # already waited for as a writer (with "skip", its state is needed too)
                if nodes[dependency].outputs:
                    finished = (name, "finished", dependency)
                    if finished not in graph:
                        graph[finished] = Task(finished, _finished, TaskRef((name, dependency)))
                    waits.append(TaskRef(finished))
                else:  # writes nothing: its result is an empty dict
                    waits.append(TaskRef((name, dependency)))
            graph[(name, node_id)] = Task((name, node_id), _run_node, task, reads_seed, *waits)
        for node_id in level:
            for context_name in nodes[node_id].outputs.values():
                writers.setdefault(context_name, []).append(node_id)
        ranked.extend(level)
    key = (name, "context")
    kept = tuple(names) if names is not None else None
    graph[key] = Task(key, _collect, TaskRef(seed_key), kept, *[TaskRef((name, node_id)) for node_id in ranked])
    return graph, key


def _leaves_process(get: Callable[..., Any]) -> bool:
    """Whether ``get`` runs tasks in other processes: a distributed client, or Dask's process pool."""
    owner = getattr(get, "__self__", None)
    module = type(owner).__module__ if owner is not None else getattr(get, "__module__", None) or ""
    return module.split(".")[0] == "distributed" or module == "dask.multiprocessing"


def _check_picklable(dag: quillrun.PyDag) -> None:
    import cloudpickle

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
    on_error: Literal["raise", "continue", "skip"] = "raise",
    check: bool = False,
    results: Iterable[str] | None = None,
) -> dict[str, Any]:
    """Runs ``dag`` on Dask and returns the final context, as ``execute(parallel=True)`` would.

    ``scheduler``: anything Dask's own ``scheduler=`` takes: a ``distributed.Client``, a name
    (``"sync"``, ``"threads"``, ``"processes"``, ``"distributed"`` for the active client), a
    ``get(graph, keys)`` function such as ``dask.get``, or a ``concurrent.futures`` executor;
    None means Dask's current default (the configured scheduler, else the active client, else
    the threaded one).

    ``on_error="raise"`` stops at the first failing node with ``quillrun.NodeError`` naming
    it; ``"continue"`` reports failures on the worker's standard error and goes on, as
    ``execute()`` does; ``"skip"`` reports them too, and the nodes that depend on a failed
    node, directly or not, do not run. ``check=True`` checks the wiring first, as
    ``dag.run(check=True)`` does, and raises its ``quillrun.WiringError``. ``results``: the names of the variables to return;
    only the nodes that write them and their ancestors run. ``SystemExit`` and
    ``KeyboardInterrupt`` from a node end the run and are raised here, on a cluster too.
    """
    import dask.base
    import dask.threaded

    if check:
        problems = dag.check(inputs)
        if problems:
            quillrun._raise_wiring_error(problems)
    graph, key = to_dask(dag, inputs, on_error, results)
    chosen = dask.base.get_scheduler(scheduler=scheduler)  # type: ignore[no-untyped-call]
    get: Callable[..., Any] = chosen or dask.threaded.get
    if _leaves_process(get):
        _check_picklable(dag)
    try:
        return get(graph, key)  # type: ignore[no-any-return]
    except quillrun.NodeError as error:
        node = getattr(error, "node", None)
        if error.__cause__ is None and isinstance(node, quillrun.NodeRun):  # pickled without its chain
            error.__cause__ = node.error
        cause = error.__cause__
        if isinstance(cause, (SystemExit, KeyboardInterrupt)):  # it ended the run in a worker process
            raise type(cause)(*cause.args) from error
        raise
