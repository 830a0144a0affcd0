"""Run a built quillrun pipeline on Dask: a local scheduler or a distributed cluster.

    import quillrun_dask
    from distributed import Client

    with Client("tcp://scheduler:8786") as client:
        context = quillrun_dask.run(dag, {"seed": 7}, scheduler=client)

The results are those of ``dag.execute(parallel=True)``: a node sees the outputs
of every node of earlier levels and none of its own level; where several nodes
of one level write the same variable, the later one in the level's order wins.
There is no barrier between levels, though: each node's task waits only for
what ``dag.prerequisites`` names (the nodes it depends on, and the version of
each variable it reads), the rule ``run(parallel=True)`` follows in process, so
independent chains flow through the cluster at their own pace.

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


class _Missing:
    """The value of a variable that no node wrote and the inputs lack."""

    __slots__ = ()

    def __reduce__(self) -> str:
        return "_MISSING"  # the one instance, in every process

    def __repr__(self) -> str:
        return "<missing>"


_MISSING: Any = _Missing()


class _Halted(dict):  # type: ignore[type-arg]
    """What a node that failed or was skipped wrote with on_error="skip": nothing,
    in a form its dependents recognise."""

    __slots__ = ()


def _halted(result: Any) -> bool:
    return result is True or isinstance(result, _Halted)


class _NodeTask:
    """Everything a node's task needs besides the values it reads."""

    __slots__ = ("id", "label", "function", "returns", "reads", "versions", "outputs", "on_error", "home")

    def __init__(
        self,
        node: quillrun.NodeInfo,
        returns: tuple[tuple[str, ...], bool] | None,
        reads: list[tuple[str, str, int]],
        on_error: str,
    ) -> None:
        self.id = node.id
        self.label = node.label
        self.function = node.function
        # None for an (inputs, variant) callable; for a plain function, the
        # names of its results in return order and whether they come as a tuple
        self.returns = returns
        # (context name, parameter, position among the task's versions, or -1 for the inputs)
        self.reads = reads
        self.versions = sum(1 for _, _, at in reads if at >= 0)  # the arguments after them wait for dependencies
        self.outputs = node.outputs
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


def _failed(task: _NodeTask, error: BaseException, seconds: float, returned: bool) -> dict[str, Any]:
    """Settles a failed call as a run in process does (quillrun._node_failed
    decides): raised as the NodeError PyDag.run() raises when it ends the run,
    else reported on standard error as execute() reports it, the node's
    dependents then not running with on_error="skip". ``returned``: the
    callable returned something other than a dict."""
    outcome = quillrun._node_failed(task.on_error, quillrun.NodeRun((task.id, task.label, False, error, seconds)), returned)
    if outcome is True:
        return _Halted()
    if outcome is False:
        return {}
    cause = _portable(task, error)
    if cause is not error:
        outcome.node = quillrun.NodeRun((task.id, task.label, False, cause, seconds))
        outcome.__cause__ = cause
    # Raised outside the handler of `error`, so that the NodeError's context
    # does not hold an exception that may not be picklable.
    raise outcome


def _run_node(task: _NodeTask, seed: dict[str, Any] | None, *versions: Any) -> dict[str, Any]:
    """Runs one node on the versions of the variables it reads (the run's inputs
    as ``seed`` where it reads them there, else None) and returns the context
    variables it wrote. Arguments after the versions only make the task wait
    for the nodes it depends on."""
    if task.on_error == "skip" and any(_halted(waited) for waited in versions[task.versions :]):
        return _Halted()  # a dependency failed or was skipped
    inputs: dict[str, Any] = {}
    for name, parameter, at in task.reads:
        value = versions[at] if at >= 0 else seed[name]  # type: ignore[index]
        if value is not _MISSING:
            inputs[parameter] = value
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
            result = dict(zip(names, quillrun._function_result(task.id, task.label, returned, len(names), as_tuple)))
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


def _version(name: str, written: dict[str, Any], earlier: Any, in_seed: bool) -> Any:
    """The value of a variable after a node that may write it: what the node
    wrote, else the value before (``earlier``: the version before, or the
    inputs when ``in_seed``)."""
    if name in written:
        return written[name]
    return earlier[name] if in_seed else earlier


def _collect(seed: dict[str, Any], names: tuple[str, ...], everything: bool, *versions: Any) -> dict[str, Any]:
    """The final context: the inputs, then each variable's last version; or, for
    asked results (not ``everything``), only the ``names``. The arguments after
    the versions only make the task wait."""
    context = dict(seed) if everything else {}
    for name, value in zip(names, versions):
        if value is not _MISSING:
            context[name] = value
        elif name in seed:
            context[name] = seed[name]
    return context


def to_dask(
    dag: quillrun.PyDag,
    inputs: Mapping[str, Any] | None = None,
    on_error: Literal["raise", "continue", "skip"] = "raise",
    results: Iterable[str] | None = None,
    overrides: Mapping[str, Any] | None = None,
) -> tuple[dict[Hashable, Any], Hashable]:
    """A plain Dask task graph of ``dag`` and the key that computes its final context.

    The graph is a dict of ``dask.task_spec`` tasks, which every Dask scheduler accepts.
    Node ``i`` is the key ``(name, i)`` and the final context ``(name, "context")`` for one
    fresh ``name``; the value of variable ``v`` after node ``i`` is ``(name, "v", i, v)``.
    ``on_error``, ``results`` and ``overrides`` as for ``run()``.
    """
    from dask.task_spec import DataNode, Task, TaskRef

    seed = dict(inputs or {})
    # on_error, results and overrides are checked, and the nodes that run found, as run() does.
    scope = dag._run_scope(on_error, results, seed, overrides)
    seed.update(overrides or {})
    nodes = dag.nodes
    calls = quillrun._node_calls(dag)
    prerequisites = dag.prerequisites
    names: list[str] | None = None
    runs = [prerequisite is not None for prerequisite in prerequisites]
    if scope is not None:
        names, needed_nodes = scope
        runs = [a and b for a, b in zip(runs, needed_nodes)]
    name = "quillrun-" + uuid.uuid4().hex[:12]
    seed_key = (name, "inputs")
    graph: dict[Hashable, Any] = {seed_key: DataNode(seed_key, seed)}

    def before(writer: int, variable: str) -> int | None:
        return prerequisites[writer][2][variable]  # type: ignore[index]

    resolved: dict[tuple[int, str], int | None] = {}

    def source(writer: int | None, variable: str) -> int | None:
        """The writer whose version a reader of ``writer``'s version gets: the
        first one back along the variable's versions that runs."""
        passed = []
        while writer is not None and not runs[writer]:
            if (writer, variable) in resolved:
                writer = resolved[writer, variable]
                break
            passed.append(writer)
            writer = before(writer, variable)
        for skipped in passed:
            resolved[skipped, variable] = writer
        return writer

    last: dict[str, int] = {}  # variable -> its last writer, the variables in the order of their first write
    for level in dag.levels:
        for node_id in level:
            if runs[node_id]:
                for variable in nodes[node_id].outputs.values():
                    last[variable] = node_id

    # The versions some node reads, the final context takes or a later version falls back on.
    needed: set[tuple[int, str]] = set()

    def need(writer: int | None, variable: str) -> None:
        writer = source(writer, variable)
        while writer is not None and (writer, variable) not in needed:
            needed.add((writer, variable))
            writer = source(before(writer, variable), variable)

    for variable, last_writer in last.items():
        need(last_writer, variable)
    for node_id, prerequisite in enumerate(prerequisites):
        if runs[node_id]:
            for variable, writer in prerequisite[1].items():  # type: ignore[index]
                need(writer, variable)

    def version(writer: int | None, variable: str) -> Any:
        writer = source(writer, variable)
        return TaskRef((name, "v", writer, variable)) if writer is not None else _MISSING

    waited: set[int] = set()  # the nodes some task waits for

    def wait_for(node_id: int) -> Any:
        """A reference that waits for the node without fetching its outputs."""
        waited.add(node_id)
        if not nodes[node_id].outputs:  # it writes nothing: its result is an empty dict
            return TaskRef((name, node_id))
        finished = (name, "finished", node_id)
        if finished not in graph:
            graph[finished] = Task(finished, _finished, TaskRef((name, node_id)))
        return TaskRef(finished)

    for writer, variable in needed:
        waited.add(writer)
        earlier_writer = source(before(writer, variable), variable)
        in_seed = earlier_writer is None and variable in seed
        earlier = TaskRef(seed_key) if in_seed else version(earlier_writer, variable)
        graph[name, "v", writer, variable] = Task(
            (name, "v", writer, variable), _version, variable, TaskRef((name, writer)), earlier, in_seed
        )

    for node_id, prerequisite in enumerate(prerequisites):
        if not runs[node_id]:
            continue
        node = nodes[node_id]
        after, reads_from, _ = prerequisite  # type: ignore[misc]
        versions: list[Any] = []
        reads: list[tuple[str, str, int]] = []
        reads_seed = False
        read_writers: set[int] = set()
        for variable, parameter in node.inputs.items():
            writer = source(reads_from[variable], variable)
            if writer is not None:
                reads.append((variable, parameter, len(versions)))
                versions.append(version(writer, variable))
                read_writers.add(writer)
            elif variable in seed:
                reads.append((variable, parameter, -1))
                reads_seed = True
        # A dependency whose version the node reads is waited for through it,
        # except where the node must know whether the dependency ran ("skip").
        # A dependency that does not run (overrides stand for it) is not waited for.
        waits = [wait_for(d) for d in after if runs[d] and (on_error == "skip" or d not in read_writers)]
        # Only a node that reads an input waits for the inputs: a dependency
        # would draw the task to the worker that holds them.
        seed_ref = TaskRef(seed_key) if reads_seed else None
        task = _NodeTask(node, calls[node_id], reads, on_error)
        graph[name, node_id] = Task((name, node_id), _run_node, task, seed_ref, *versions, *waits)

    # The final context waits for every node that no other task waits for, so
    # that every node runs (and a failure anywhere is seen) before it is done.
    ends = [wait_for(node_id) for node_id, running in enumerate(runs) if running and node_id not in waited]
    kept = tuple(names) if names is not None else tuple(last)
    key = (name, "context")
    graph[key] = Task(
        key,
        _collect,
        TaskRef(seed_key),
        kept,
        names is None,
        *[version(last.get(variable), variable) for variable in kept],
        *ends,
    )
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
    overrides: Mapping[str, Any] | None = None,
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
    ``dag.run(check=True)`` does, and raises its ``quillrun.WiringError``. ``results``: the
    names of the variables to return; only the nodes that write them and their ancestors
    run. ``overrides``: precomputed values for variables nodes write, as for
    ``dag.run(overrides=...)``: those nodes do not run, nor any node needed only for them.
    ``SystemExit`` and ``KeyboardInterrupt`` from a node end the run and are raised
    here, on a cluster too.
    """
    import dask.base
    import dask.threaded

    graph, key = to_dask(dag, inputs, on_error, results, overrides)  # checks the arguments first, as dag.run() does
    if check:
        problems = dag.check(dict(inputs or {}) | dict(overrides or {}))
        # With overrides, only the nodes that run count.
        scope = dag._run_scope(on_error, results, dict(inputs or {}), overrides) if overrides else None
        if scope is not None:
            problems = tuple(problem for problem in problems if scope[1][problem.node])
        if problems:
            quillrun._raise_wiring_error(problems)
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
