"""Type information for quillrun: pipelines of Python callables as a DAG."""

from typing import Any, Callable, final

__all__ = ["PyGraph", "PyDag"]

# A node's callable: called with (inputs, variant parameters), both fresh
# dicts keyed by name; returns a dict whose str keys name its outputs.
_NodeCallable = Callable[[dict[str, Any], dict[str, Any]], dict[str, Any]]

# inputs: (context name, parameter name) pairs; outputs: (result name, context name).
_PortMapping = dict[str, str] | list[tuple[str, str]]

@final
class PyGraph:
    """Python wrapper for Graph builder"""

    def __new__(cls) -> PyGraph: ...
    def add(
        self,
        function: _NodeCallable | None = ...,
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

    def branch(self, subgraph: PyGraph) -> int:
        """Create a branch in the graph

        Args:
            subgraph: PyGraph instance representing the branch

        Returns:
            Branch ID (usize)
        """

    def build(self) -> PyDag:
        """Build the DAG from the graph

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

    def to_mermaid(self) -> str:
        """Get Mermaid diagram representation

        Returns:
            String containing the Mermaid diagram
        """
