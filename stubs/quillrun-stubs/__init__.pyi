"""Type information for quillrun: pipelines of Python callables as a DAG."""

from collections.abc import Iterable, Mapping
from typing import Any, Callable, Final, Literal, NoReturn, final

from _typeshed import structseq
from quillrun_cache import Cache as Cache

__all__ = ["PyGraph", "PyDag"]

__version__: Final[str]

# A node's callable: called with (inputs, variant parameters), both fresh
# dicts keyed by name; returns a dict whose str keys name its outputs.
# Annotate your own node functions with it (quillrun.NodeCallable).
NodeCallable = Callable[[dict[str, Any], dict[str, Any]], dict[str, Any]]

# inputs: (context name, parameter name) pairs; outputs: (result name, context name).
_PortMapping = dict[str, str] | list[tuple[str, str]]

# The direction of a diagram: top down, left to right, ..., or as fits the DAG.
_Direction = Literal["TD", "TB", "BT", "LR", "RL", "auto"]

@final
class PyGraph:
    """Python wrapper for Graph builder"""

    def __new__(cls) -> PyGraph: ...
    def add(
        self,
        function: NodeCallable | None = ...,
        label: str | None = ...,
        inputs: _PortMapping | None = ...,
        outputs: _PortMapping | None = ...,
    ) -> None:
        """Add a node to the graph

        Args:
            function: Optional Python callable. If None, creates a no-op node.
            label: Optional string label for the node
            inputs: Optional list of (broadcast_var, impl_var) tuples or dict
            outputs: Optional list of (impl_var, broadcast_var) tuples or dict

        Returns:
            Self for method chaining
        """

    def add_function(
        self,
        function: Callable[..., Any],
        returns: str | tuple[str, ...] | None = None,
        *,
        label: str | None = None,
        inputs: _PortMapping | None = None,
    ) -> None:
        """Add a node that calls a plain function with context variables

        Each parameter the function can take by keyword reads the context variable of its
        name; one without a default is required, one with a default optional. The node
        depends on the node added before it, as add()'s nodes do.

        Args:
            function: the callable; its signature is read now (inspect.signature)
            returns: None (no results), the context name of the return value, or a tuple
                of context names for the items of a returned tuple
            label: the node's label; by default the function's __name__
            inputs: dict or list of (context name, parameter name) pairs: read a context
                variable under another parameter name

        Returns:
            None
        """

    def branch(self, subgraph: PyGraph) -> int:
        """Create a branch in the graph

        Args:
            subgraph: PyGraph instance representing the branch

        Returns:
            Branch ID (usize)
        """

    def join(self, *branch_ids: int) -> None:
        """Join branches back into this graph

        The next node added depends, besides the node added before it, on the last node
        of each named branch of this graph.

        Args:
            branch_ids: ids that branch() returned on this graph

        Returns:
            None
        """

    def build(self) -> PyDag:
        """Build the DAG from the graph

        Returns:
            PyDag instance ready for execution
        """

@final
class PyDataGraph:
    """A pipeline builder wired by data: each node depends on the nodes
    writing the variables it reads, so independent nodes share a level."""

    def __new__(cls) -> PyDataGraph: ...
    def add_functions(self, /, *functions: Callable[..., Any]) -> None:
        """Add one node per function, each writing the variable its __name__ names

        Each parameter the function can take by keyword reads the variable of its name
        (one without a default is required, one with a default optional); the return value
        is stored under the function's name. The node depends on the writer of each
        variable it reads. All or nothing: a function refused adds none.

        Returns:
            None
        """

    def add_function(
        self,
        function: Callable[..., Any],
        returns: str | tuple[str, ...] | None = ...,
        *,
        label: str | None = None,
        inputs: _PortMapping | None = None,
        after: str | Iterable[str] | None = None,
    ) -> None:
        """Add a node that calls a plain function, wired by the variables it reads and writes

        Args:
            function: the callable; its signature is read now (inspect.signature)
            returns: the variable the return value is stored in; by default the function's
                __name__; a tuple of names for the items of a returned tuple; None to drop it
            label: the node's label; by default the function's __name__
            inputs: dict or list of (variable, parameter name) pairs: read a variable under
                another parameter name
            after: a label or labels of nodes this one runs after though it reads nothing
                they write

        Returns:
            None
        """

    def add(
        self,
        function: NodeCallable | None = None,
        label: str | None = None,
        inputs: _PortMapping | None = None,
        outputs: _PortMapping | None = None,
        *,
        after: str | Iterable[str] | None = None,
    ) -> None:
        """Add a node calling function(inputs, variant) -> dict, with explicit ports

        inputs and outputs are as for PyGraph.add(); the node depends on the writer of
        each variable its inputs name, and on the nodes labelled in after.

        Returns:
            None
        """

    def build(self) -> PyDag:
        """Build the DAG: each node depends on the writers of the variables it reads

        Raises ValueError, changing nothing, when two nodes write one variable, an after
        label names no node or several, or the nodes form a cycle (named whole).

        Returns:
            PyDag instance ready for execution
        """

@final
class PyDag:
    """Python wrapper for DAG executor"""

    def execute(self, parallel: bool = ..., max_threads: int | None = ...) -> dict[str, Any]:
        """Execute the DAG

        Args:
            parallel (bool): If True, execute nodes at the same level concurrently. Default: False
            max_threads (Optional[int]): Maximum number of threads to use per level. None = unlimited. Default: None

        Returns:
            Dictionary containing the execution context
        """

    def run(
        self,
        inputs: Mapping[str, Any] | None = None,
        *,
        parallel: bool = False,
        max_threads: int | None = None,
        on_error: Literal["raise", "continue", "skip"] = "raise",
        on_node: Callable[[NodeRun], object] | None = None,
        progress: bool = False,
        check: bool = False,
        results: Iterable[str] | None = None,
        overrides: Mapping[str, Any] | None = None,
        cache: Cache | None = None,
    ) -> Run:
        """Run the DAG and report every node.

        inputs seeds the context (objects kept as they are). With on_error="raise" the first
        failing node stops the run and NodeError is raised; with "continue" failures are
        recorded and the run goes on. on_node is called with each finished NodeRun, on the
        thread that ran the node; progress=True draws a tqdm progress bar. Nothing is printed.

        parallel=True starts each node as soon as its prerequisites are met, on at most
        max_threads workers kept for the whole run (None: as many as nodes are ready), where
        execute(parallel=True) takes one level at a time, max_threads threads per level.
        With on_error="skip" a failed node's dependents do not start (Run.skipped says which,
        and why) and every other node runs. results=[names] runs only the nodes those
        variables need, returns only them in Run.context and lets every other value go as
        soon as no node still to run uses it.
        overrides={name: value} gives precomputed values for variables nodes write: those
        nodes do not run, nor any node needed only for them.
        With check=True the wiring is checked first (see check()) and WiringError raised,
        listing every problem, before any node starts.
        With cache=quillrun.Cache(path) a node whose code and inputs are unchanged since a
        stored run is not called: its outputs are loaded (NodeRun.cached says so), or left
        out when nothing needs them; every other node's outputs are stored as it returns.

        Returns:
            Run: the final context, every node that ran, the failed ones, the wall time
        """

    def check(self, inputs: Mapping[str, Any] | Iterable[str] | None = None) -> tuple[WiringProblem, ...]:
        """Find wiring problems without running anything.

        inputs: the run's inputs (a mapping, or an iterable of their names), which seed variables.
        Reports, as WiringProblem records in execution order: a variable a node reads that no
        node before it writes and the inputs do not give ('missing_variable'; for function
        nodes only required parameters, for add() nodes every input); a variable a node reads
        that another node writes with no dependency between them ('unordered_read': a branch
        not joined); two nodes with no dependency between them writing one variable
        ('unordered_writes'); an add() callable that cannot be called as function(inputs,
        variant) ('bad_signature').

        Returns:
            tuple of WiringProblem, empty when the wiring is sound
        """

    def to_mermaid(self) -> str:
        """Get Mermaid diagram representation

        Returns:
            String containing the Mermaid diagram
        """

    def diagram(self, *, direction: _Direction = "auto") -> str:
        """The Mermaid flowchart of to_mermaid(), written so that it always renders.

        Every character Mermaid gives a meaning to in a label or a variable name is written
        as an entity and line breaks as <br/>, so any label and name is drawn as given; an
        arrow whose variable keeps its name is labelled with it once; branch entries are in
        class `branch`.

        direction: 'TD' (top down), 'LR' (left to right), 'TB', 'BT', 'RL', or 'auto':
        left to right for a DAG wider than it is deep, else top down."""

    def _repr_mimebundle_(self, include: Any = None, exclude: Any = None) -> dict[str, str]:
        """The diagram() for notebooks: text/vnd.mermaid, a Markdown mermaid block,
        and text/plain."""

    @property
    def nodes(self) -> tuple[NodeInfo, ...]:
        """The DAG's nodes as NodeInfo records, node i at position i."""

    @property
    def execution_order(self) -> tuple[int, ...]:
        """The node ids in the order a sequential run takes them."""

    @property
    def levels(self) -> tuple[tuple[int, ...], ...]:
        """The node ids by level, a node's level being the length of the longest dependency
        chain that leads to it. execute(parallel=True) runs one level at a time;
        run(parallel=True) starts each node once its prerequisites are met (see
        prerequisites), with the results of the level run."""

    @property
    def prerequisites(
        self,
    ) -> tuple[tuple[tuple[int, ...], dict[str, int | None], dict[str, int | None]] | None, ...]:
        """What each node of a parallel run without level barriers waits for, node i at position i
        (None for a node that never runs): a tuple (after, reads, previous).

        after: the ids of the nodes it depends on (order only).
        reads: input variable -> the node whose version of it the node reads (the latest
            writer of it below the node's level), or None for the run's inputs.
        previous: output variable -> the node holding the version before this node's
            (the writer before it by level, then place in level), or None for the inputs.

        The value of a variable after a node's version is that node's result when it
        returned one, else the value after the previous version. A node may start once
        its `after` nodes have finished and the versions it reads are known: the results
        are then those of execute(parallel=True, max_threads=1).
        """

    def _run_scope(
        self,
        on_error: str,
        results: Iterable[str] | None,
        inputs: Mapping[str, Any],
        overrides: Mapping[str, Any] | None = None,
        /,
    ) -> tuple[list[str] | None, tuple[bool, ...]] | None:
        """For runners outside the process: on_error, results and overrides
        checked as run() checks them, then None without results or overrides, else
        (the names or None, by node position whether the node runs)."""

@final
class NodeInfo(
    structseq[Any],
    tuple[int, str | None, Callable[..., Any] | None, dict[str, str], dict[str, str], tuple[int, ...], bool],
):
    """One node of a built DAG, as build() made it."""

    __match_args__: Final = ("id", "label", "function", "inputs", "outputs", "dependencies", "branch_entry")
    @property
    def id(self) -> int:
        """the node's id, its position in PyDag.nodes"""
    @property
    def label(self) -> str | None:
        """the node's label, or None"""
    @property
    def function(self) -> Callable[..., Any] | None:
        """the node's callable, or None for a no-op node"""
    @property
    def inputs(self) -> dict[str, str]:
        """dict: context variable -> parameter name"""
    @property
    def outputs(self) -> dict[str, str]:
        """dict: result name -> context variable"""
    @property
    def dependencies(self) -> tuple[int, ...]:
        """tuple of the ids this node depends on"""
    @property
    def branch_entry(self) -> bool:
        """whether the node is the first node of a branch"""

@final
class NodeRun(structseq[Any], tuple[int, str | None, bool, BaseException | None, float]):
    """One node that ran in PyDag.run()."""

    __match_args__: Final = ("id", "label", "ok", "error", "seconds")
    @property
    def id(self) -> int:
        """the node's id"""
    @property
    def label(self) -> str | None:
        """the node's label, or None"""
    @property
    def ok(self) -> bool:
        """whether the node ran without failing"""
    @property
    def error(self) -> BaseException | None:
        """the exception of a failed node, or None"""
    @property
    def seconds(self) -> float:
        """the wall time of the node's call; in a sequential run it may start where the node
        before it ended, and then also holds the engine's own step between them (gathering
        inputs, routing results: well under a microsecond)"""
    @property
    def cached(self) -> bool:
        """whether the node's outputs came from the cache instead of a call"""

@final
class Run:
    """The outcome of PyDag.run(): the final context and every node that ran."""

    @property
    def context(self) -> dict[str, Any]:
        """The final context: a dict of every variable the run wrote or was given; with
        results=, only the asked results that the run has (in the order asked)."""
    @property
    def nodes(self) -> tuple[NodeRun, ...]:
        """One NodeRun per node that ran, in finishing order."""
    @property
    def failed(self) -> tuple[NodeRun, ...]:
        """The NodeRun of each node that failed, in finishing order."""
    @property
    def skipped(self) -> tuple[SkippedNode, ...]:
        """The SkippedNode of each node that on_error="skip" kept from running, in execution order."""
    @property
    def seconds(self) -> float:
        """The wall time of the whole run."""
    def to_mermaid(self) -> str:
        """The run diagram, top down with a legend: diagram(direction='TD')."""
    def diagram(self, *, direction: _Direction = "auto", legend: bool = True) -> str:
        """The DAG's Mermaid flowchart with each node in the class of how the run left it.

        Classes: ran, failed (thick red border), cached (taken from the cache), and, without
        a fill so that they recede in light and dark themes, skipped (a node it depends on
        failed), not_needed (outside results=) and not_reached (the run ended first).
        Labels and names are written as PyDag.diagram() writes them, so the text always
        renders. legend=True adds a subgraph naming each state drawn with its count.

        direction: 'TD' (top down), 'LR' (left to right), 'TB', 'BT', 'RL', or 'auto':
        left to right for a DAG wider than it is deep, else top down."""
    def _repr_mimebundle_(self, include: Any = None, exclude: Any = None) -> dict[str, str]:
        """The diagram() for notebooks: text/vnd.mermaid, a Markdown mermaid block,
        and text/plain."""

@final
class SkippedNode(structseq[Any], tuple[int, str | None, int]):
    """A node that PyDag.run(on_error="skip") did not start, and the failure why."""

    __match_args__: Final = ("id", "label", "cause")
    @property
    def id(self) -> int:
        """the id of the node that did not run"""
    @property
    def label(self) -> str | None:
        """its label, or None"""
    @property
    def cause(self) -> int:
        """the id of the failed node it depends on"""

_WiringKind = Literal["missing_variable", "unordered_read", "unordered_writes", "bad_signature"]

@final
class WiringProblem(structseq[Any], tuple[_WiringKind, int, str | None, str | None, int | None, str]):
    """One wiring problem that PyDag.check() found."""

    __match_args__: Final = ("kind", "node", "label", "variable", "other", "message")
    @property
    def kind(self) -> _WiringKind:
        """'missing_variable', 'unordered_read', 'unordered_writes' or 'bad_signature'"""
    @property
    def node(self) -> int:
        """the id of the node the problem is found at"""
    @property
    def label(self) -> str | None:
        """that node's label, or None"""
    @property
    def variable(self) -> str | None:
        """the context variable concerned, or None for 'bad_signature'"""
    @property
    def other(self) -> int | None:
        """the id of the other node writing the variable, or None"""
    @property
    def message(self) -> str:
        """the problem in words, naming the nodes by id and label"""

class WiringError(ValueError):
    """Raised by PyDag.run(check=True) before any node starts when the DAG's wiring has
    problems; .problems holds them as WiringProblem records (as PyDag.check() returns them).
    """

    problems: tuple[WiringProblem, ...]

class NodeError(Exception):
    """Raised by PyDag.run() when a node fails and on_error is "raise".

    Its __cause__ is the node's exception; .node is the failed NodeRun and .run the
    partial Run, or None where quillrun_dask raised it.
    """

    node: NodeRun
    run: Run | None

class PanicException(BaseException):
    """Raised when the native code of quillrun fails fatally.

    Like SystemExit, it derives from BaseException rather than Exception, so that
    ordinary exception handlers do not catch it and it typically propagates all the
    way up and ends the interpreter.
    """

# Private: how the engine tells a node's failure, for the Dask runner.
def _node_failed(on_error: str, node: NodeRun, returned: bool, /) -> NodeError | bool:
    """What a run with `on_error` makes of the failed NodeRun `node`
    (`returned`: its callable returned no dict): the NodeError PyDag.run() would
    raise (.run None) when the failure ends the run, else, once reported on
    sys.stderr as execute() reports it, whether the node's dependents are
    skipped."""

def _not_a_dict(result: object, /) -> TypeError:
    """The TypeError kept for a node whose callable returned `result`, not a dict."""

def _raise_wiring_error(problems: tuple[WiringProblem, ...], /) -> NoReturn:
    """Raises the WiringError that run(check=True) raises for `problems`."""

def _node_calls(dag: PyDag, /) -> tuple[tuple[tuple[str, ...], bool] | None, ...]:
    """Per node of `dag`: None for a node called as (inputs, variant), or for a function node
    (the names of its results in return order, whether they come as a tuple)."""

def _function_result(
    id: int, label: str | None, result: object, count: int, tuple: bool, /
) -> tuple[Any, ...]:
    """The results of the function node id (labelled label, or None) whose function returned `result`, as a tuple,
    or the node's error."""
