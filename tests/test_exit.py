"""The interpreter exits cleanly while quillrun still has threads inside
callables: workers an interrupt left running, daemon threads in a run."""

import pytest

from conftest import run_python

# A worker left running by the interrupt wakes up while the interpreter
# finalizes; the callable dropped its parameters, so the run's own references
# to the dicts are the last ones when CPython ends the thread.
WORKER_OUTLIVES_THE_SCRIPT = """
import sys, time, types, quillrun
class Linger:
    def __del__(self, time=time):
        time.sleep(0.3)  # finalization goes on while the worker wakes up
holder = types.ModuleType("holder")  # cleared at exit, unlike __main__, which the worker keeps
holder.linger = Linger()
sys.modules["holder"] = holder
del holder
def slow(i, v):
    del i, v
    time.sleep(0.1)
    return {}
def interrupt(i, v):
    raise KeyboardInterrupt
g = quillrun.PyGraph()
g.add(label="root")
for f in (slow, interrupt):
    s = quillrun.PyGraph()
    s.add(f, inputs={"x": "x"})
    g.branch(s)
try:
    g.build().run(parallel=True, inputs={"x": [1]})
except KeyboardInterrupt:
    pass
"""

# Daemon threads loop over runs whose results free an object with a slow
# __del__: the interpreter ends them inside that finalizer, which the run
# calls while it drops the callable's returned dict.
DAEMONS_IN_A_FINALIZER = """
import threading, time, quillrun
class Slow:
    def __del__(self):
        time.sleep(0.01)
g = quillrun.PyGraph()
g.add(lambda i, v: {"x": Slow()}, outputs={"y": "y"})
dag = g.build()
def loop():
    while True:
        dag.execute()
for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.05)
"""


# Two workers of one level each interrupt the main thread from their node:
# the first to run ends the run, and the script, while the other waits to
# make its thread state (a pause the test-only module switches on, after the
# worker found the interpreter running). The interpreter finalizes meanwhile,
# and the process lingers after it: the worker must not make its state from
# an interpreter that has freed its thread states.
WORKER_MAKES_ITS_STATE_AT_EXIT = """
import _thread, quillrun, _quillrun_testcore as core
g = quillrun.PyGraph()
g.add(label="root")
for _ in range(2):
    s = quillrun.PyGraph()
    s.add(lambda i, v: _thread.interrupt_main() or {{}})
    g.branch(s)
dag = g.build()
core.delay_thread_states(0.4)
try:
    dag.{call}(parallel=True)
except KeyboardInterrupt:
    pass
"""


@pytest.mark.parametrize("call", ["execute", "run"])
def test_exit_while_a_worker_makes_its_thread_state(call):
    for _ in range(2):
        result = run_python(WORKER_MAKES_ITS_STATE_AT_EXIT.format(call=call), timeout=60)
        assert result.returncode == 0, result.stderr
        assert result.stderr == ""


@pytest.mark.parametrize("source", [WORKER_OUTLIVES_THE_SCRIPT, DAEMONS_IN_A_FINALIZER], ids=["worker", "daemons"])
def test_exit_while_threads_are_inside_callables(source):
    for _ in range(5):
        result = run_python(source, timeout=30)
        assert result.returncode == 0, result.stderr
        assert result.stderr == ""


# A daemon thread's run ends with the progress bar's last update and its
# close, both slow to draw (as on a slow terminal): the script ends while the
# bar has let go of the GIL, and the interpreter ends the thread there, while
# a finalizer keeps the interpreter finalizing.
BAR_DRAWS_AT_EXIT = """
import sys, threading, time, types, quillrun
class Linger:
    def __del__(self, time=time):
        time.sleep(0.3)
holder = types.ModuleType("holder")
holder.linger = Linger()
sys.modules["holder"] = holder
del holder
drawing = threading.Event()
class SlowBar:
    def __init__(self, **kwargs):
        pass
    def {slow}(self, *args, drawing=drawing, time=time):
        drawing.set()
        time.sleep(0.1)
    def {other}(self, *args):
        pass
sys.modules["tqdm"] = sys.modules["tqdm.auto"] = types.SimpleNamespace(tqdm=SlowBar)
g = quillrun.PyGraph()
g.add(lambda i, v: {{}})
dag = g.build()
threading.Thread(target=lambda: dag.run(parallel={parallel}, progress=True), daemon=True).start()
drawing.wait()
"""


@pytest.mark.parametrize("parallel", [False, True], ids=["sequential", "parallel"])
@pytest.mark.parametrize("slow, other", [("update", "close"), ("close", "update")])
def test_exit_while_a_daemon_run_draws_its_progress_bar(slow, other, parallel):
    result = run_python(BAR_DRAWS_AT_EXIT.format(slow=slow, other=other, parallel=parallel), timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""


# A finalizer runs a DAG while the interpreter finalizes, on the thread that
# finalizes it (a module cleared at exit holds the object): that thread takes
# the GIL back as always, and the process exits; workers could not take it
# any more, so a parallel run is refused.
RUN_IN_A_FINALIZER = """
import os, sys, types, quillrun
g = quillrun.PyGraph()
g.add(lambda i, v: {{"x": 1}}, outputs={{"x": "x"}})
g.add(lambda i, v: {{"y": i["x"] + 1}}, inputs={{"x": "x"}}, outputs={{"y": "y"}})
class Late:
    def __init__(self, dag):
        self.dag = dag
    def __del__(self, write=os.write):
        dag = self.dag
        try:
            result = {call}
        except RuntimeError as error:
            result = error.args
        write(1, repr(result).encode())
holder = types.ModuleType("holder")
holder.late = Late(g.build())
sys.modules["holder"] = holder
del holder
"""


REFUSED = "(\"can't start a parallel run's threads at interpreter shutdown\",)"


@pytest.mark.parametrize(
    "call, printed",
    [
        ("dag.execute()", "{'x': 1, 'y': 2}"),
        ("dag.run().context", "{'x': 1, 'y': 2}"),
        ("dag.execute(parallel=True)", REFUSED),
        ("dag.run(parallel=True).context", REFUSED),
    ],
    ids=["execute", "run", "execute-parallel", "run-parallel"],
)
def test_a_finalizer_runs_a_dag_at_exit(call, printed):
    result = run_python(RUN_IN_A_FINALIZER.format(call=call), timeout=30)
    assert (result.returncode, result.stdout, result.stderr) == (0, printed, "")
