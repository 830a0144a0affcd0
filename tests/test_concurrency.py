"""What parallel runs rely on: hooks and records kept in one order under
their locks, the collector leaving a running DAG alone, and workers an
interrupt left behind keeping the DAG alive and handing over the references
they give up."""

import pytest

from quillrun import PyGraph

from conftest import fan_out, run_python


def test_hooks_see_the_nodes_of_a_level_in_the_order_of_the_records():
    dag = fan_out([lambda i, v: {}] * 32).build()
    for _ in range(50):
        seen = []
        run = dag.run(parallel=True, on_node=seen.append)
        assert [n.id for n in seen] == [n.id for n in run.nodes]


# The first hook sleeps, without the GIL but holding the hooks' turn, while
# the other workers finish trivial nodes, keeping the GIL from one node to
# the next: they must let it go before they wait for the turn, or the hook
# never gets it back. In a fresh interpreter, so that a hang times out.
HOOK_SLEEPS_WHILE_NODES_FINISH = """
import time, quillrun
g = quillrun.PyGraph()
g.add(label="root")
for _ in range(16):
    s = quillrun.PyGraph()
    s.add(lambda i, v: {})
    g.branch(s)
slept = []
def hook(node):
    if node.label != "root" and not slept:
        slept.append(node)
        time.sleep(0.05)
print(len(g.build().run(parallel=True, max_threads=MAX_THREADS, on_node=hook).nodes))
"""


@pytest.mark.parametrize("max_threads", [None, 4])
def test_workers_waiting_for_the_hooks_turn_let_go_of_the_gil(max_threads):
    result = run_python(HOOK_SLEEPS_WHILE_NODES_FINISH.replace("MAX_THREADS", str(max_threads)), timeout=60)
    assert result.stdout == "17\n", result.stderr


@pytest.mark.parametrize("parallel", [False, True])
def test_clearing_a_running_dag_leaves_it_intact(core, parallel):
    # What the collector would do to a DAG on an unreachable cycle while it
    # is still running.
    def clear_me(i, v):
        core.clear(dag)
        return {"x": 1}

    g = PyGraph()
    g.add(clear_me, outputs={"x": "x"})
    g.add(lambda i, v: {"y": i["x"] + 1}, inputs={"x": "x"}, outputs={"y": "y"})
    dag = g.build()
    assert dag.execute(parallel=parallel) == {"x": 1, "y": 2}
    assert len(dag.nodes) == 2


# A worker left running by the interrupt measures its callable's reference
# count before and after the caller dropped the DAG, then ends; the DAG and
# the callable must then be freed by a later call into quillrun, once the
# worker's thread has handed its references over.
ABANDONED_WORKER = """
import gc, sys, threading, time, weakref, quillrun
started, dropped = threading.Event(), threading.Event()
counts = []
class Slow:
    def __call__(self, i, v):
        counts.append(sys.getrefcount(self))
        started.set()
        dropped.wait(60)
        counts.append(sys.getrefcount(self))
        return {}
def interrupt(i, v):
    started.wait(60)  # the slow node is running
    raise KeyboardInterrupt
slow = Slow()
freed = weakref.ref(slow)
g = quillrun.PyGraph()
g.add(label="root")
for f in (slow, interrupt):
    s = quillrun.PyGraph()
    s.add(f)
    g.branch(s)
dag = g.build()
del g, s, f, slow
try:
    RUN
except KeyboardInterrupt:
    pass
del dag
gc.collect()
dropped.set()
deadline = time.monotonic() + 60
while freed() is not None and time.monotonic() < deadline:
    time.sleep(0.01)  # until the worker's thread has ended
    quillrun.PyGraph().build().execute()  # applies the references handed over
    gc.collect()
print("kept alive", counts[0] == counts[1])
print("freed", freed() is None)
"""


@pytest.mark.parametrize("run", ["dag.execute(parallel=True)", "dag.run(parallel=True)"])
def test_an_abandoned_worker_keeps_the_dag_alive_and_hands_it_back(run):
    result = run_python(ABANDONED_WORKER.replace("RUN", run), timeout=180)
    assert result.stdout == "kept alive True\nfreed True\n", result.stderr
