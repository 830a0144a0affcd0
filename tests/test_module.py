import gc
import inspect

import pytest

import quillrun
from quillrun import PyDag, PyGraph

from conftest import run_python


def test_module_surface():
    assert quillrun.__doc__ == "Initialize the Python module"
    assert quillrun.__all__ == ["PyGraph", "PyDag"]
    for cls, name, doc in [
        (PyGraph, "PyGraph", "Python wrapper for Graph builder"),
        (PyDag, "PyDag", "Python wrapper for DAG executor"),
    ]:
        assert cls.__module__ == "builtins"
        assert cls.__name__ == cls.__qualname__ == name
        assert cls.__doc__ == doc
        assert cls.__bases__ == (object,)
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert gc.is_tracked(PyGraph())  # self-referencing pipelines are collected


@pytest.mark.parametrize(
    "method, signature, doc_start",
    [
        (PyGraph.add, "(self, /, function=Ellipsis, label=Ellipsis, inputs=Ellipsis, outputs=Ellipsis)",
         "Add a node to the graph\n\nArgs:\n    function: Optional Python callable. If None, creates a no-op node.\n"),
        (PyGraph.branch, "(self, /, subgraph)", "Create a branch in the graph\n\nArgs:\n"),
        (PyGraph.build, "(self, /)", "Build the DAG from the graph\n\nReturns:\n    PyDag instance ready for execution"),
        (PyDag.execute, "(self, /, parallel=Ellipsis, max_threads=Ellipsis)", "Execute the DAG\n\nArgs:\n"),
        (PyDag.to_mermaid, "(self, /)", "Get Mermaid diagram representation\n\nReturns:\n    String containing"),
    ],
)
def test_method_signatures_and_docstrings(method, signature, doc_start):
    assert str(inspect.signature(method)) == signature
    assert method.__doc__.startswith(doc_start)


def test_full_docstrings():
    assert PyGraph.add.__doc__.endswith(
        "    outputs: Optional list of (impl_var, broadcast_var) tuples or dict\n\nReturns:\n    Self for method chaining"
    )
    assert PyGraph.branch.__doc__.endswith(
        "subgraph: PyGraph instance representing the branch\n\nReturns:\n    Branch ID (usize)"
    )
    assert PyDag.execute.__doc__ == (
        "Execute the DAG\n\nArgs:\n"
        "    parallel (bool): If True, execute nodes at the same level concurrently. Default: False\n"
        "    max_threads (Optional[int]): Maximum number of threads to use per level. None = unlimited. "
        "Default: None\n\nReturns:\n    Dictionary containing the execution context"
    )


def test_pydag_has_no_constructor():
    with pytest.raises(TypeError, match="^No constructor defined$"):
        PyDag()


@pytest.fixture
def dag():
    return PyGraph().build()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda d: PyGraph(1), "PyGraph.__new__() takes 0 positional arguments but 1 was given"),
        (lambda d: PyGraph(x=1), "PyGraph.__new__() got an unexpected keyword argument 'x'"),
        (lambda d: PyGraph().add(1, 2, 3, 4, 5), "PyGraph.add() takes from 0 to 4 positional arguments but 5 were given"),
        (lambda d: PyGraph().add(lable="x"), "PyGraph.add() got an unexpected keyword argument 'lable'"),
        (lambda d: PyGraph().add(None, function=None), "PyGraph.add() got multiple values for argument 'function'"),
        (lambda d: PyGraph().branch(), "PyGraph.branch() missing 1 required positional argument: 'subgraph'"),
        (lambda d: PyGraph().branch(PyGraph(), PyGraph()), "PyGraph.branch() takes 1 positional arguments but 2 were given"),
        (lambda d: PyGraph().build(1), "PyGraph.build() takes 0 positional arguments but 1 was given"),
        (lambda d: d.execute(True, 1, 2), "PyDag.execute() takes from 0 to 2 positional arguments but 3 were given"),
        (lambda d: d.to_mermaid(x=1), "PyDag.to_mermaid() got an unexpected keyword argument 'x'"),
    ],
)
def test_call_shape_errors(dag, call, message):
    with pytest.raises(TypeError) as info:
        call(dag)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call, exc_type, message, cause",
    [
        (lambda d: PyGraph().add(label=3), TypeError, "argument 'label': 'int' object cannot be converted to 'PyString'", True),
        (lambda d: PyGraph().add(label=b"x"), TypeError, "argument 'label': 'bytes' object cannot be converted to 'PyString'", True),
        (lambda d: PyGraph().branch(5), TypeError, "argument 'subgraph': 'int' object cannot be converted to 'PyGraph'", True),
        (lambda d: d.execute(parallel=1), TypeError, "argument 'parallel': 'int' object cannot be converted to 'PyBool'", True),
        (lambda d: d.execute(None), TypeError, "argument 'parallel': 'NoneType' object cannot be converted to 'PyBool'", True),
        (lambda d: d.execute(max_threads=1.5), TypeError, "argument 'max_threads': 'float' object cannot be interpreted as an integer", True),
        (lambda d: d.execute(max_threads=-1), OverflowError, None, False),
        (lambda d: d.execute(max_threads=2**64), OverflowError, None, False),
        (lambda d: PyGraph().add(label="\ud800"), UnicodeEncodeError, None, False),
    ],
)
def test_argument_conversion_errors(dag, call, exc_type, message, cause):
    with pytest.raises(exc_type) as info:
        call(dag)
    assert type(info.value) is exc_type
    if message is not None:
        assert str(info.value) == message
    assert (type(info.value.__cause__) is TypeError) == cause


def test_max_threads_accepts_index_objects(dag):
    class Three:
        def __index__(self):
            return 3

    assert dag.execute(True, Three()) == {}
    assert dag.execute(True, 2**64 - 1) == {}
    assert dag.execute(parallel=False, max_threads=0) == {}


class Outer:
    class Inner:
        pass


class Name(str):
    pass


def test_label_subclass_and_qualname_in_messages():
    g = PyGraph()
    g.add(label=Name("x"))
    with pytest.raises(TypeError, match="'Outer.Inner' object cannot be converted to 'PyString'"):
        g.add(label=Outer.Inner())


def test_panic_exception_class(core):
    assert "PanicException" not in quillrun.__all__
    panic = quillrun.PanicException
    assert core.panic_type() is panic  # the test module reaches this very instance
    assert type(core.make_dag([])) is quillrun.PyDag
    assert panic.__module__ == "quillrun" and panic.__name__ == "PanicException"
    assert issubclass(panic, BaseException) and not issubclass(panic, Exception)
    assert "BaseException" in panic.__doc__


def test_second_initialisation_fails():
    # 3.12 raises the sub-interpreter's error in the caller; 3.13 returns it.
    result = run_python(
        """
        import sys, quillrun
        if sys.version_info >= (3, 13):
            import _interpreters as interpreters
            failure = interpreters.run_string(interpreters.create("legacy"), "import quillrun")
            print(failure.formatted)
        else:
            import _xxsubinterpreters as interpreters
            try:
                interpreters.run_string(interpreters.create(isolated=False), "import quillrun")
            except Exception as error:
                print(error)
        """
    )
    assert "ImportError" in result.stdout
    assert "quillrun may only be initialized once per interpreter process" in result.stdout


def test_version_is_the_installed_package_version():
    import importlib.metadata

    assert quillrun.__version__ == importlib.metadata.version("quillrun")


def test_node_callable_is_the_type_of_a_node_function():
    import collections.abc
    import typing

    assert typing.get_origin(quillrun.NodeCallable) is collections.abc.Callable
    assert typing.get_args(quillrun.NodeCallable) == ([dict[str, object], dict[str, object]], dict[str, object])
