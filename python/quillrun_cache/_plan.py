"""Which nodes of a run come from the cache: keys, the nodes each one needs,
and what a run hands to the cache as it goes.

A node's key is made from its code's fingerprint and the keys of the
versions of the variables it reads: a version written by a node is known by
that node's key (and, since a node that returns no value for a variable
leaves the version before it in place, by that earlier version's key too),
a run input by its content. So every key of a run is known before anything
runs, without loading or hashing what nodes return. Which writer's version a
node reads is the run's own rule: ``PyDag.prerequisites`` for parallel runs,
the execution order for sequential ones.
"""

from __future__ import annotations

import types
import warnings
from collections.abc import Mapping, Sequence
from typing import Any

import quillrun

from ._fingerprint import Fingerprinter, Unfingerprintable, digest_bytes
from ._store import CorruptEntry, Store, VanishedEntry
from ._warning import CacheWarning

# What run() does with each node (one byte per node position).
LEAVE_OUT = 0  # not needed: neither called nor loaded
RUN_AND_STORE = 1
RUN = 2  # no key (or a no-op): called, nothing stored
LOAD = 3


class Keyless:
    """Stands for the key of a node or version that cannot be computed."""

    __slots__ = ("reason",)

    def __init__(self, reason: str) -> None:
        self.reason = reason


def node_name(node: quillrun.NodeInfo) -> str:
    return f"node {node.id}" + (f" ({node.label})" if node.label is not None else "")


class Plan:
    """The keys of one run's nodes, the stored entries among them, and what
    becomes of each node."""

    def __init__(
        self,
        store: Store,
        dag: quillrun.PyDag,
        inputs: Mapping[str, Any],
        parallel: bool,
        scope: Sequence[bool] | None,
        results: Sequence[str] | None,
        overrides: Mapping[str, Any] | None = None,
    ) -> None:
        self.store = store
        self.nodes = dag.nodes
        n = len(self.nodes)
        calls = quillrun._node_calls(dag)
        self.reads: list[dict[str, int | None]] = [{} for _ in range(n)]
        self.previous: list[dict[str, int | None]] = [{} for _ in range(n)]
        self.in_scope = [False] * n
        if parallel:
            self.order = [node_id for level in dag.levels for node_id in level]
            for position, prerequisite in enumerate(dag.prerequisites):
                if prerequisite is not None:
                    _, self.reads[position], self.previous[position] = prerequisite
                    self.in_scope[position] = True
        else:
            self.order = list(dag.execution_order)
            last: dict[str, int] = {}
            for position in self.order:
                node = self.nodes[position]
                self.reads[position] = {variable: last.get(variable) for variable in node.inputs}
                self.previous[position] = {variable: last.get(variable) for variable in node.outputs.values()}
                for variable in node.outputs.values():
                    last[variable] = position
                self.in_scope[position] = True
        if scope is not None:
            self.in_scope = [a and bool(b) for a, b in zip(self.in_scope, scope)]
        self.results = results
        self.noop = [node.function is None for node in self.nodes]
        self.keys: list[str | Keyless] = [Keyless("not in the run")] * n
        self.parts: list[dict[str, str]] = [{} for _ in range(n)]
        self.names = [""] * n
        fingerprints = Fingerprinter()
        versions: dict[tuple[int | None, str], bytes | Keyless] = {}
        input_digests: dict[str, bytes | Keyless] = {}

        given = self.overrides = dict(overrides or {})

        def version(writer: int | None, variable: str) -> bytes | Keyless:
            # An overridden variable has its given value wherever it is read
            # (its writers do not run); a no-op, or a node that is not in the
            # run, writes nothing, so the version before stands.
            while writer is not None and variable not in given and (self.noop[writer] or not self.in_scope[writer]):
                writer = self.previous[writer].get(variable)
            if writer is not None and variable not in given:
                return versions[writer, variable]
            known = input_digests.get(variable)
            if known is None:
                if variable in given:
                    try:
                        known = digest_bytes(b"override" + fingerprints.value(given[variable]))
                    except Unfingerprintable as error:
                        known = Keyless(f"override {variable!r} cannot be fingerprinted: {error}")
                elif variable not in inputs:
                    known = digest_bytes(b"absent")
                else:
                    try:
                        known = digest_bytes(b"input" + fingerprints.value(inputs[variable]))
                    except Unfingerprintable as error:
                        known = Keyless(f"input {variable!r} cannot be fingerprinted: {error}")
                input_digests[variable] = known
            return known

        seen: dict[str, int] = {}
        for position in self.order:
            node = self.nodes[position]
            function = node.function
            name = f"{getattr(function, '__module__', '')}.{getattr(function, '__qualname__', type(function).__qualname__)}"
            name += f"|{node.label}"
            seen[name] = seen.get(name, 0) + 1
            self.names[position] = f"{name}|{seen[name]}"
            if self.noop[position] or not self.in_scope[position]:
                continue
            key = self._key(position, calls[position], fingerprints, version)
            self.keys[position] = key
            for variable in dict.fromkeys(node.outputs.values()):
                if isinstance(key, Keyless):
                    versions[position, variable] = Keyless(f"reads {variable!r} from {node_name(node)}, which has no key")
                    continue
                earlier = version(self.previous[position].get(variable), variable)
                if isinstance(earlier, Keyless):
                    # Where this node returns no value, the version before stands.
                    versions[position, variable] = earlier
                    continue
                versions[position, variable] = digest_bytes(b"v" + bytes.fromhex(key) + variable.encode() + earlier)
        self.entries = store.lookup(key for key in self.keys if isinstance(key, str))

    def _key(self, position: int, call: Any, fingerprints: Fingerprinter, version: Any) -> str | Keyless:
        node = self.nodes[position]
        function = node.function
        options = getattr(function, "__quillrun_cache__", None)
        if options is not None and not options.enabled:
            return Keyless("caching is turned off for it (cache_key(enabled=False))")
        try:
            if options is not None and options.version is not None:
                parts = {"version": fingerprints.value(options.version)}
            elif isinstance(function, types.FunctionType):
                parts = fingerprints.function_parts(function)
            else:
                parts = {"code": fingerprints.code(function)}
            if options is not None:
                for label, dependency in options.depends_on:
                    parts[f"depends on {label}"] = fingerprints.value(dependency())
        except Unfingerprintable as error:
            return Keyless(str(error))
        except Exception as error:
            return Keyless(f"its fingerprint failed ({type(error).__name__}: {error})")
        named = {part: digest.hex() for part, digest in parts.items()}
        # The engine's version too: how a node is called and what it returns is its business.
        pieces = [repr((quillrun.__version__, call, sorted(node.outputs.items()))).encode()]
        pieces += [f"{part}={digest}".encode() for part, digest in sorted(named.items())]
        for variable, parameter in node.inputs.items():
            read = version(self.reads[position].get(variable), variable)
            if isinstance(read, Keyless):
                return Keyless(read.reason)
            named[f"input {variable!r}"] = read.hex()
            pieces.append(f"{variable}>{parameter}=".encode() + read)
        self.parts[position] = named
        return digest_bytes(b"\0".join(pieces)).hex()

    def output_variables(self, position: int, outputs: Sequence[str]) -> set[str]:
        """The context variables a node writes with the results named ``outputs``."""
        mapping = self.nodes[position].outputs
        return {mapping[name] for name in outputs if name in mapping}

    def decide(self) -> bytearray:
        """What becomes of each node: hits that something needs are loaded,
        hits nothing needs are left out, the rest run."""
        n = len(self.nodes)
        hit = [isinstance(self.keys[p], str) and self.keys[p] in self.entries for p in range(n)]
        self.hit = hit
        runs = [self.in_scope[p] and not hit[p] for p in range(n)]
        demanded = [False] * n

        def demand(writer: int | None, variable: str) -> None:
            if variable in self.overrides:
                return  # its given value stands
            while writer is not None:
                if self.noop[writer] or not self.in_scope[writer]:
                    pass  # it writes nothing in this run
                elif hit[writer]:
                    if variable in self.output_variables(writer, self.entries[self.keys[writer]].outputs):  # type: ignore[index]
                        demanded[writer] = True
                        return
                else:
                    demanded[writer] = True  # it runs, and may or may not return the variable
                writer = self.previous[writer].get(variable)

        last: dict[str, int] = {}
        for position in self.order:
            if self.in_scope[position]:
                for variable in self.nodes[position].outputs.values():
                    last[variable] = position
        wanted = self.results if self.results is not None else list(last)
        for variable in wanted:
            if variable in last:
                demand(last[variable], variable)
        for position in self.order:
            if runs[position]:
                for variable in self.nodes[position].inputs:
                    demand(self.reads[position].get(variable), variable)
        actions = bytearray(n)
        for position in range(n):
            if not self.in_scope[position]:
                continue
            if runs[position]:
                actions[position] = RUN_AND_STORE if isinstance(self.keys[position], str) else RUN
            elif demanded[position]:
                actions[position] = LOAD
        return actions


class Session:
    """The cache's side of one run: the loaded outputs of the hit nodes, and
    the outputs of the nodes that ran, stored as each returns."""

    def __init__(self, plan: Plan) -> None:
        self.plan = plan
        self.loaded: dict[int, dict[str, Any]] = {}
        self.taken: set[int] = set()  # the hit nodes whose outputs the run took
        while True:
            self.actions = plan.decide()
            failed = False
            for position, action in enumerate(self.actions):
                if action != LOAD or position in self.loaded:
                    continue
                key = plan.keys[position]
                try:
                    self.loaded[position] = plan.store.load(plan.entries[key])  # type: ignore[index]
                except VanishedEntry:
                    del plan.entries[key]  # type: ignore[arg-type]
                    failed = True
                except CorruptEntry as error:
                    warnings.warn(
                        f"quillrun cache: the entry of {node_name(plan.nodes[position])} is damaged ({error}); "
                        "the node runs again",
                        CacheWarning,
                        stacklevel=3,
                    )
                    del plan.entries[key]  # type: ignore[arg-type]
                    failed = True
            if not failed:
                break
        plan.store.touch(plan.keys[p] for p in self.loaded)  # type: ignore[misc]
        for position, action in enumerate(self.actions):
            key = plan.keys[position]
            if action == RUN and isinstance(key, Keyless) and not plan.noop[position]:
                warnings.warn(
                    f"quillrun cache: {node_name(plan.nodes[position])} runs and is not stored: {key.reason}",
                    CacheWarning,
                    stacklevel=3,
                )
        # The result names each node that ran returned, for telling whether
        # what a node read came from where its key says.
        self.returned: dict[int, set[str]] = {}

    def _load(self, position: int) -> dict[str, Any]:
        """The stored outputs of hit node ``position``, by result name."""
        self.taken.add(position)
        return self.loaded.pop(position)

    def _ran(self, position: int, outputs: dict[str, Any]) -> None:
        """Node ``position`` returned ``outputs`` (by result name): stored now,
        unless something it read did not come from the version its key names
        (a writer before it failed, was skipped or stopped)."""
        plan = self.plan
        self.returned[position] = plan.output_variables(position, list(outputs))
        for variable in plan.nodes[position].inputs:
            if variable in plan.overrides:
                continue
            writer = plan.reads[position].get(variable)
            while writer is not None:
                if plan.noop[writer] or not plan.in_scope[writer]:
                    written: set[str] = set()
                elif plan.hit[writer]:
                    written = plan.output_variables(writer, plan.entries[plan.keys[writer]].outputs)  # type: ignore[index]
                    if variable in written and writer not in self.taken:
                        return  # skipped or stopped before it was loaded
                elif writer in self.returned:
                    written = self.returned[writer]
                else:
                    return  # its writer did not finish: what it read is not what its key says
                if variable in written:
                    break
                writer = plan.previous[writer].get(variable)
        try:
            plan.store.save(plan.keys[position], outputs, plan.names[position], plan.parts[position])  # type: ignore[arg-type]
        except Exception as error:
            warnings.warn(
                f"quillrun cache: the outputs of {node_name(plan.nodes[position])} are not stored: "
                f"{type(error).__name__}: {error}",
                CacheWarning,
                stacklevel=2,
            )
