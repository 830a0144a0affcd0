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


def writers_and_ancestors(dag, names):
    """The ids of the nodes of `dag` writing one of `names`, and their ancestors:
    what a run asked for those results runs."""
    nodes = dag.nodes
    stack = [node.id for node in nodes if set(node.outputs.values()) & set(names)]
    found = set(stack)
    while stack:
        for dependency in nodes[stack.pop()].dependencies:
            if dependency not in found:
                found.add(dependency)
                stack.append(dependency)
    return found


def run_python(source, timeout=None):
    """Runs `source` in a fresh interpreter and returns the completed process."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


# A script prefix for subprocess tests that cannot start threads: `dag` is one
# root and a level of 64 nodes, and `address_space_capped(call)` calls `call`
# with the address space capped at what the process maps now plus 4 MiB (no
# room for a thread's stack), then lifts the cap.
CAPPED_WIDE_DAG = """
import resource, quillrun
g = quillrun.PyGraph()
g.add(label="root")
for _ in range(64):
    s = quillrun.PyGraph()
    s.add(lambda i, v: {"ok": True}, outputs={"ok": "ok"})
    g.branch(s)
dag = g.build()
def address_space_capped(call):
    size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (size + (4 << 20), hard))
    try:
        return call()
    except BaseException as error:
        return type(error).__name__, error.args[0].startswith("failed to spawn thread")
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
"""
