import subprocess
import sys
import textwrap

import pytest

import quillrun


@pytest.fixture(scope="session")
def core():
    """The test-only companion module built from the same sources."""
    try:
        import _quillrun_testcore
    except ImportError:
        pytest.fail("_quillrun_testcore is missing: build with QUILLRUN_TESTING=ON (bash scripts/test.sh does)")
    return _quillrun_testcore


def fan_out(functions, root=None, **node_args):
    """A root node followed by one single-node branch per function: after the
    build the branch nodes form one level, in the given order."""
    g = quillrun.PyGraph()
    g.add(root, label="root")
    for function in functions:
        sub = quillrun.PyGraph()
        sub.add(function, **node_args)
        g.branch(sub)
    return g


def run_python(source, timeout=None):
    """Runs `source` in a fresh interpreter and returns the completed process."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
