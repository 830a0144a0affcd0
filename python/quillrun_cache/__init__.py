"""Incremental runs for quillrun: a node whose code and inputs have not changed
is not run again, its outputs come from a cache on disk.

    import quillrun

    cache = quillrun.Cache(".quillrun-cache")
    print(cache.explain(dag, {"path": "data.csv"}))   # what would run, and why
    run = dag.run({"path": "data.csv"}, cache=cache)  # only that runs

A node's key is its code's fingerprint (compiled code, nested code, defaults,
closure values, the globals it names, recursively through your own modules;
installed packages by name and version) and the keys of the values it reads
(a run input by its content, a node's output by that node's key), so a whole
run's keys are known before anything runs. A key that cannot be computed
means the node runs, with a CacheWarning saying why; never a hit.
``cache_key`` gives a node an explicit version, names what else it depends on
(a file it reads), or turns caching off for it.

Needs the ``cache`` extra (``pip install 'quillrun[cache]'``, for xxhash).
"""

from __future__ import annotations

import os
from collections.abc import Callable, Iterable, Mapping, Sequence
from pathlib import Path
from typing import Any, Literal, NamedTuple, TypeVar

__all__ = ["Cache", "CacheWarning", "Explanation", "NodePlan", "cache_key"]

_INSTALL = "quillrun's cache needs the xxhash package: pip install 'quillrun[cache]'"

from ._warning import CacheWarning

try:
    from ._plan import LOAD, Keyless, Plan, Session
except ModuleNotFoundError as _missing:  # xxhash is not installed
    if _missing.name != "xxhash":
        raise
    _MISSING_XXHASH = True
else:
    _MISSING_XXHASH = False

_F = TypeVar("_F", bound=Callable[..., Any])


class _KeyOptions:
    __slots__ = ("version", "depends_on", "enabled")

    def __init__(self, version: object, depends_on: tuple[tuple[str, Callable[[], object]], ...], enabled: bool):
        self.version = version
        self.depends_on = depends_on
        self.enabled = enabled


def _file_state(path: Path) -> Callable[[], object]:
    """What a node reading ``path`` depends on: the file's bytes (a folder's
    names and files, recursively), or its absence."""

    def state() -> object:
        if path.is_dir():
            return sorted((entry.name, state_of(entry)) for entry in path.iterdir())
        try:
            return path.read_bytes()
        except FileNotFoundError:
            return None

    def state_of(entry: Path) -> object:
        return _file_state(entry)()

    return state


def cache_key(
    *,
    version: object = None,
    depends_on: Iterable[str | os.PathLike[str] | Callable[[], object]] = (),
    enabled: bool = True,
) -> Callable[[_F], _F]:
    """Decorates a node's function to control its cache key.

    version: any fingerprintable value; when given, it replaces the code's
        fingerprint altogether (the key is the version and the inputs' keys), so
        the node is re-run exactly when you change it.
    depends_on: what else the node's result depends on: a path (the file's
        content, a folder's files, or its absence) or a callable returning a
        fingerprintable value (called before every run), e.g. a loader's file.
    enabled: False: the node always runs and stores nothing, and neither do
        the nodes reading its outputs (their keys would rest on it).
    """
    dependencies: list[tuple[str, Callable[[], object]]] = []
    for dependency in depends_on:
        if callable(dependency):
            name = getattr(dependency, "__qualname__", None) or repr(dependency)
            dependencies.append((f"{name}()", dependency))
        elif isinstance(dependency, (str, os.PathLike)):
            path = Path(dependency)
            dependencies.append((repr(str(path)), _file_state(path)))
        else:
            raise TypeError(f"depends_on takes paths and callables, not {type(dependency).__name__}")
    options = _KeyOptions(version, tuple(dependencies), bool(enabled))

    def decorate(function: _F) -> _F:
        try:
            function.__quillrun_cache__ = options  # type: ignore[attr-defined]
        except (AttributeError, TypeError):
            raise TypeError(
                f"cache_key() cannot mark {function!r}: it takes no attributes; wrap it in a def"
            ) from None
        return function

    return decorate


class NodePlan(NamedTuple):
    """What a cached run would do with one node: ``action`` is "run", "load"
    (from the cache) or "skip" (neither called nor loaded: nothing it would
    return is needed), ``reason`` says why."""

    id: int
    label: str | None
    action: Literal["run", "load", "skip"]
    reason: str


class Explanation(tuple[NodePlan, ...]):
    """The NodePlan of each node, in the order the run takes them; ``str()``
    shows them as a table."""

    __slots__ = ()

    def __str__(self) -> str:
        rows = [("node", "label", "action", "reason")]
        rows += [(str(p.id), p.label if p.label is not None else "-", p.action, p.reason) for p in self]
        widths = [max(len(row[i]) for row in rows) for i in range(3)]
        return "\n".join(
            f"{row[0]:>{widths[0]}}  {row[1]:<{widths[1]}}  {row[2]:<{widths[2]}}  {row[3]}".rstrip() for row in rows
        )

    @property
    def to_run(self) -> tuple[int, ...]:
        """The ids of the nodes that would run."""
        return tuple(p.id for p in self if p.action == "run")


class Cache:
    """A cache of node outputs in the folder ``path`` (made private to you if
    missing; a folder that others can write to is refused, since loading a
    value unpickles it, which runs code).

    Pass it to ``PyDag.run(cache=...)``: a node whose key is stored is not
    called, its outputs are loaded (as copies: unpickled anew); a stored node
    whose outputs nothing needs (its readers are stored too, and it writes no
    asked result) is neither called nor loaded; every other node runs and its
    outputs are stored as soon as it returns. ``max_size`` (bytes of values)
    evicts the least recently used entries once exceeded.
    """

    def __init__(self, path: str | os.PathLike[str], *, max_size: int | None = None) -> None:
        if _MISSING_XXHASH:
            raise ImportError(_INSTALL)
        if max_size is not None and (not isinstance(max_size, int) or max_size < 0):
            raise ValueError(f"max_size must be None or a number of bytes >= 0, not {max_size!r}")
        from ._store import Store

        self._store = Store(Path(path), max_size)

    @property
    def path(self) -> Path:
        """The cache's folder."""
        return self._store.path

    @property
    def max_size(self) -> int | None:
        """The size limit in bytes of stored values, or None."""
        return self._store.max_size

    def __len__(self) -> int:
        """The number of stored entries (one per node key)."""
        return self._store.stats()[0]

    @property
    def size(self) -> int:
        """The bytes of the stored values."""
        return self._store.stats()[1]

    def clear(self) -> None:
        """Removes every entry."""
        self._store.clear()

    def __repr__(self) -> str:
        return f"quillrun.Cache({str(self.path)!r}, max_size={self.max_size!r})"

    def explain(
        self,
        dag: Any,
        inputs: Mapping[str, Any] | None = None,
        *,
        results: Iterable[str] | None = None,
        overrides: Mapping[str, Any] | None = None,
        parallel: bool = False,
    ) -> Explanation:
        """Which nodes ``dag.run(inputs, cache=self, results=results,
        overrides=overrides, parallel=parallel)`` would run, load or leave out,
        and why, without running or loading anything."""
        seed = dict(inputs or {})
        names = list(results) if results is not None else None
        given = dict(overrides) if overrides is not None else None
        scope = dag._run_scope("raise", names, seed, given)
        plan = Plan(self._store, dag, seed, parallel, None if scope is None else scope[1], names, given)
        actions = plan.decide()
        last = self._store.last_parts(plan.names)
        explained = []
        for position in plan.order:
            node = plan.nodes[position]
            action = actions[position]
            key = plan.keys[position]
            kind: Literal["run", "load", "skip"]
            if action == LOAD:
                kind, reason = "load", "stored"
            elif plan.hit[position] and plan.in_scope[position]:
                kind, reason = "skip", "stored, and nothing needs its outputs"
            elif not plan.in_scope[position]:
                kind, reason = "skip", "not needed for the results"
            elif plan.noop[position]:
                kind, reason = "run", "no-op"
            elif isinstance(key, Keyless):
                kind, reason = "run", f"not cacheable: {key.reason}"
            else:
                kind, reason = "run", _why_changed(plan.parts[position], last.get(plan.names[position]))
            explained.append(NodePlan(node.id, node.label, kind, reason))
        return Explanation(explained)

    def _start(
        self,
        dag: Any,
        inputs: Mapping[str, Any] | None,
        parallel: bool,
        scope: Sequence[bool] | None,
        results: Sequence[str] | None,
        overrides: Mapping[str, Any] | None = None,
    ) -> tuple[bytes, Session]:
        """For PyDag.run(cache=self): what to do with each node (a byte per
        node: 0 leave out, 1 run and store, 2 run, 3 load) and the run's session,
        whose _load(position) gives a hit's outputs and _ran(position, outputs)
        stores a node's."""
        plan = Plan(self._store, dag, dict(inputs or {}), parallel, scope, results, overrides)
        session = Session(plan)
        return bytes(session.actions), session


def _why_changed(parts: dict[str, str], last: dict[str, str] | None) -> str:
    """Why a node with fingerprint ``parts`` has no entry, given the parts of
    its last stored entry."""
    if last is None:
        return "no entry"
    changed_code = [p for p in parts if not p.startswith("input ") and last.get(p) != parts[p]]
    changed_code += [p for p in last if not p.startswith("input ") and p not in parts]
    changed_inputs = [p[len("input ") :] for p in parts if p.startswith("input ") and last.get(p) != parts[p]]
    reasons = []
    if changed_code:
        reasons.append("code changed: " + ", ".join(changed_code))
    for variable in changed_inputs:
        reasons.append(f"input {variable} changed")
    return "; ".join(reasons) or "no entry (evicted, or its last run stored nothing)"

