"""KeyboardInterrupt and SystemExit end a run; forked children, cycles and
context variables behave as in plain Python."""

import contextvars
import decimal
import functools
import gc
import os
import signal
import subprocess
import sys
import textwrap
import time
import weakref

import pytest

import quillrun
from quillrun import PyGraph

from conftest import fan_out, run_python

# A child that builds `PIPELINE` and runs it; it prints "running" once a node
# is about to block, and what ended the run. Its SIGTERM handler raises Custom;
# SIGINT raises KeyboardInterrupt even when the suite runs as a background job
# (which starts with SIGINT ignored, and Python then leaves it so). The node
# blocks reading a pipe that every signal also writes a byte to, so that a
# signal landing just before it blocks wakes it all the same (one landing
# between a sleep's last check and its system call would leave it asleep). On
# the main thread the handler raises at the loop's next turn; on a worker the
# node blocks for good, and the run's own thread sees the signal.
CHILD = """
import os, signal, sys, quillrun
class Custom(Exception):
    pass
def handler(signum, frame):
    raise Custom
signal.signal(signal.SIGTERM, handler)
signal.signal(signal.SIGINT, signal.default_int_handler)
woken, wake = os.pipe()
os.set_blocking(wake, False)
signal.set_wakeup_fd(wake, warn_on_full_buffer=False)
def block(i, v):
    print("running", flush=True)
    while True:
        os.read(woken, 1)
PIPELINE
try:
    RUN
except (KeyboardInterrupt, Custom) as e:
    print(type(e).__name__, flush=True)
    sys.exit(3)
print("finished", flush=True)
"""

CHAIN = """
g = quillrun.PyGraph()
g.add(block)
g.add(lambda i, v: print("next node ran") or {})
dag = g.build()
"""

LEVEL = """
g = quillrun.PyGraph()
g.add(label="root")
for f in (block, lambda i, v: {}, lambda i, v: {}):
    s = quillrun.PyGraph()
    s.add(f)
    g.join(g.branch(s))
g.add(lambda i, v: print("next level ran") or {})
dag = g.build()
"""


@pytest.mark.parametrize(
    "pipeline, run",
    [
        (CHAIN, "dag.execute()"),
        (CHAIN, "dag.execute(parallel=True)"),
        (LEVEL, "dag.execute(parallel=True)"),
        (LEVEL, "dag.execute(parallel=True, max_threads=1)"),
        (CHAIN, "dag.run(on_error='continue')"),
        (LEVEL, "dag.run(parallel=True, on_error='continue')"),
    ],
)
@pytest.mark.parametrize(
    "signum, raised", [(signal.SIGINT, "KeyboardInterrupt"), (signal.SIGTERM, "Custom")], ids=["SIGINT", "SIGTERM"]
)
def test_a_signal_ends_a_run_blocked_in_a_node(pipeline, run, signum, raised):
    source = CHILD.replace("PIPELINE", pipeline).replace("RUN", run)
    child = subprocess.Popen([sys.executable, "-c", source], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "running\n"
        child.send_signal(signum)
        # Ended by the signal: the node never returns.
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    assert (child.returncode, out) == (3, raised + "\n"), err
    assert err == ""  # nothing is printed for the signal itself


@pytest.mark.slow
@pytest.mark.parametrize("method", ["execute", "run"])
def test_no_node_starts_once_sigint_is_seen_while_a_huge_level_starts(method):
    # The first node of a 20,000-node level sends SIGINT while the engine is
    # still starting the level's threads: no node starts once the signal is
    # seen. (A node let in just before may give the GIL to the handler at its
    # first instruction, and so see `seen` set: at most a few.) How many start
    # before it is seen depends on how busy the machine is.
    source = f"""
        import itertools, os, signal, time, quillrun
        seen = False
        started_after_seen = 0
        started = itertools.count()
        def handler(signum, frame):
            global seen
            seen = True
            raise KeyboardInterrupt
        signal.signal(signal.SIGINT, handler)
        def node(i, v):
            global started_after_seen
            started_after_seen += seen
            if next(started) == 0:
                os.kill(os.getpid(), signal.SIGINT)
            return {{}}
        g = quillrun.PyGraph()
        g.add(label="root")
        for _ in range(20_000):
            s = quillrun.PyGraph()
            s.add(node)
            g.branch(s)
        dag = g.build()
        try:
            dag.{method}(parallel=True)
        except KeyboardInterrupt:
            print(started_after_seen < 5)
    """
    result = run_python(source, timeout=120)
    assert result.stdout == "True\n", result.stderr


@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("exception", [KeyboardInterrupt("stop"), SystemExit(7)])
def test_interrupt_raised_by_a_node_ends_the_run(parallel, exception, capsys):
    ran = []

    def interrupt(i, v):
        raise exception

    g = fan_out([interrupt, lambda i, v: ran.append("sibling") or {}], root=lambda i, v: {"x": 1})
    g.join(1, 2)
    g.add(lambda i, v: ran.append("later") or {})
    dag = g.build()
    with pytest.raises(type(exception)) as info:
        dag.execute(parallel=parallel, max_threads=1)
    assert info.value is exception
    assert ran == []  # the sibling comes after it in either mode (max_threads=1)
    with pytest.raises(type(exception)):
        dag.run(parallel=parallel, on_error="continue")
    assert capsys.readouterr().err == ""
    # The DAG is fine afterwards.
    g = PyGraph()
    g.add(lambda i, v: {"y": 2}, outputs={"y": "y"})
    assert g.build().execute(parallel=parallel) == {"y": 2}


class Custom(Exception):
    pass


@pytest.fixture
def sigterm_raises_custom():
    def handler(signum, frame):
        raise Custom("from the handler")

    previous = signal.signal(signal.SIGTERM, handler)
    yield
    signal.signal(signal.SIGTERM, previous)


def signalled(i, v):
    # The handler runs on the main thread: inside this call when it runs
    # there, else in the engine's wait for the level, while this node sleeps.
    signal.raise_signal(signal.SIGTERM)
    time.sleep(0.2)
    return {}


@pytest.mark.parametrize("method", ["execute", "run", "run continue"])
@pytest.mark.parametrize("where", ["sequential", "single-node level", "worker", "function node"])
def test_an_exception_raised_by_a_signal_handler_ends_the_run(sigterm_raises_custom, where, method, capfd):
    ran = []
    if where == "worker":
        g = fan_out([signalled, lambda i, v: {}])
        g.join(1, 2)
    elif where == "function node":
        g = PyGraph()
        g.add_function(lambda: signalled({}, {}) and None)
    else:
        g = PyGraph()
        g.add(lambda i, v: {})
        g.add(signalled)
    g.add(lambda i, v: ran.append("later") or {})
    dag = g.build()
    parallel = where not in ("sequential", "function node")
    with pytest.raises(Custom, match="from the handler"):
        if method == "execute":
            dag.execute(parallel=parallel)
        else:
            dag.run(parallel=parallel, on_error="continue" if "continue" in method else "raise")
    assert ran == []
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("shape", ["bound method", "partial", "callable object"])
def test_handlers_of_other_shapes_are_told_too(shape, capfd):
    class Handler:
        def handle(self, signum, frame):
            raise Custom("from the handler")

        __call__ = handle

    handler = {
        "bound method": Handler().handle,
        "partial": functools.partial(Handler.handle, Handler()),
        "callable object": Handler(),
    }[shape]
    previous = signal.signal(signal.SIGTERM, handler)
    try:
        g = PyGraph()
        g.add(signalled)
        g.add(lambda i, v: print("later") or {})
        with pytest.raises(Custom):
            g.build().execute()
    finally:
        signal.signal(signal.SIGTERM, previous)
    assert capfd.readouterr() == ("", "")


def test_the_same_exception_raised_by_a_node_itself_fails_the_node(sigterm_raises_custom, capfd):
    def fails(i, v):
        raise Custom("of the node")

    g = PyGraph()
    g.add(fails, "fails")
    g.add(lambda i, v: {"y": 1}, outputs={"y": "y"})
    dag = g.build()
    assert dag.execute() == {"y": 1}
    assert "Custom: of the node" in capfd.readouterr().err
    with pytest.raises(quillrun.NodeError) as info:
        dag.run()
    assert type(info.value.__cause__) is Custom


@pytest.mark.parametrize(
    "run",
    [
        "dag.execute(parallel=True)",  # on a worker thread
        "threading.Thread(target=lambda: record(dag.execute)).start()",  # sequential, off the main thread
    ],
)
def test_system_exit_off_the_main_thread_does_not_hang(run):
    source = f"""
        import sys, threading, quillrun
        def record(call):
            try:
                call()
            except SystemExit as e:
                print("caught", e.code, flush=True)
        g = quillrun.PyGraph()
        g.add(label="root")
        for f in (lambda i, v: sys.exit(4), lambda i, v: {{}}):
            s = quillrun.PyGraph()
            s.add(f)
            g.branch(s)
        dag = g.build()
        {run}
    """
    result = run_python(source, timeout=30)
    if "Thread" in run:
        assert (result.returncode, result.stdout) == (0, "caught 4\n"), result.stderr
    else:
        assert result.returncode == 4, result.stderr


def test_finally_and_except_system_exit_in_the_caller():
    g = PyGraph()
    g.add(lambda i, v: sys.exit(5))
    cleaned = []
    with pytest.raises(SystemExit) as info:
        try:
            g.build().execute()
        finally:
            cleaned.append(True)
    assert info.value.code == 5 and cleaned == [True]


@pytest.mark.parametrize("run", ["dag.execute(parallel=True)", "dag.run(parallel=True)"])
def test_interrupted_workers_finish_on_their_own_threads(run):
    # The caller returns at once; the node still running keeps what it
    # touches alive until it ends, even though the caller dropped the DAG.
    source = """
        import gc, threading, time, quillrun
        started, released, done = threading.Event(), threading.Event(), threading.Event()
        def slow(i, v):
            started.set()
            released.wait(60)
            done.set()
            return {"late": i["x"]}
        def interrupt(i, v):
            started.wait(60)  # the slow node is running
            raise KeyboardInterrupt
        g = quillrun.PyGraph()
        g.add(lambda i, v: {"x": [1, 2]}, outputs={"x": "x"})
        for f in (slow, interrupt):
            s = quillrun.PyGraph()
            s.add(f, inputs={"x": "x"}, outputs={"late": "late"})
            g.branch(s)
        dag = g.build()
        try:
            RUN
        except KeyboardInterrupt:
            print("interrupted while the slow node ran", not done.is_set())
        del dag, g
        gc.collect()
        released.set()
        done.wait(60)
        time.sleep(0.1)
        print("slow node finished", done.is_set())
    """
    result = run_python(source.replace("RUN", run), timeout=180)
    assert result.stdout == "interrupted while the slow node ran True\nslow node finished True\n", result.stderr


def test_interrupt_while_a_worker_outlives_the_interpreter():
    source = """
        import time, quillrun
        def slow(i, v):
            time.sleep(0.3)
            return {}
        def interrupt(i, v):
            raise KeyboardInterrupt
        g = quillrun.PyGraph()
        g.add(label="root")
        for f in (slow, interrupt):
            s = quillrun.PyGraph()
            s.add(f)
            g.branch(s)
        g.build().execute(parallel=True)
    """
    for _ in range(5):
        result = run_python(source, timeout=30)
        # An uncaught KeyboardInterrupt ends the process by SIGINT.
        assert result.returncode == -signal.SIGINT, result.stderr
        assert result.stderr.rstrip().endswith("KeyboardInterrupt"), result.stderr
        assert "Fatal" not in result.stderr


@pytest.mark.slow
@pytest.mark.skipif(
    bool(os.environ.get("QUILLRUN_SANITIZED")),
    reason="AddressSanitizer's allocator can be forked while another thread holds its lock",
)
def test_forked_child_runs_pipelines_while_the_parent_runs_a_level():
    source = """
        import os, threading, time, quillrun
        def pipeline(width):
            g = quillrun.PyGraph()
            g.add(lambda i, v: {"x": 1}, outputs={"x": "x"})
            for k in range(width):
                s = quillrun.PyGraph()
                s.add(lambda i, v, k=k: {"y": i["x"] + k}, inputs={"x": "x"}, outputs={"y": f"y{k}"})
                g.branch(s)
            return g.build()
        busy = pipeline(64)
        stop = False
        def keep_busy():
            while not stop:
                busy.execute(parallel=True)
        threads = [threading.Thread(target=keep_busy) for _ in range(2)]
        for t in threads:
            t.start()
        time.sleep(0.1)
        hung = 0
        for _ in range(20):
            pid = os.fork()
            if pid == 0:
                dag = pipeline(4)
                ok = dag.execute() == dag.execute(parallel=True) == dag.execute(parallel=True, max_threads=1)
                os._exit(0 if ok else 1)
            deadline = time.monotonic() + 60
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    assert os.waitstatus_to_exitcode(status) == 0
                    break
                if time.monotonic() > deadline:
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                    hung += 1
                    break
                time.sleep(0.01)
        stop = True
        for t in threads:
            t.join()
        print("hung", hung)
    """
    result = run_python(source, timeout=300)
    assert result.stdout == "hung 0\n", result.stderr


@pytest.mark.parametrize("through", ["method", "closure"])
def test_pipelines_that_refer_to_themselves_are_collected(through):
    class Report:
        def __init__(self):
            self.payload = bytearray(1 << 20)
            g = PyGraph()
            if through == "method":
                g.add(self.load, outputs={"x": "x"})
            else:
                g.add(lambda i, v: {"x": self.payload[:1]}, outputs={"x": "x"})
            sub = PyGraph()
            sub.add(self.load)
            g.branch(sub)
            self.graph_left = PyGraph()
            self.graph_left.add(self.load)
            self.dag = g.build()

        def load(self, i, v):
            return {"x": 1}

    gc.collect()
    reports = [Report() for _ in range(5)]
    assert "x" in reports[0].dag.execute()
    refs = [weakref.ref(r) for r in reports]
    del reports
    gc.collect()
    assert [r() for r in refs] == [None] * 5


def test_gc_during_a_run_leaves_it_intact():
    g = PyGraph()
    g.add(lambda i, v: gc.collect() and {} or {"x": [1]}, outputs={"x": "x"})
    g.add(lambda i, v: {"y": i["x"]}, inputs={"x": "x"}, outputs={"y": "y"})
    dag = g.build()
    assert dag.execute(parallel=True) == {"x": [1], "y": [1]}


request_id = contextvars.ContextVar("request_id", default=None)


@pytest.mark.parametrize("max_threads", [None, 1])
def test_parallel_levels_see_the_callers_context_variables(max_threads):
    def node(name):
        def f(i, v):
            return {name: (request_id.get(), str(decimal.Decimal(1) / decimal.Decimal(7)))}

        return f

    g = fan_out([node("a"), node("b")], outputs={"a": "a", "b": "b"})
    dag = g.build()
    token = request_id.set("req-42")
    try:
        with decimal.localcontext(prec=5):
            sequential = dag.execute()
            parallel = dag.execute(parallel=True, max_threads=max_threads)
            dataflow = dag.run(parallel=True, max_threads=max_threads).context
    finally:
        request_id.reset(token)
    assert sequential["a"] == parallel["a"] == parallel["b"] == dataflow["a"] == dataflow["b"] == ("req-42", "0.14286")


stage = contextvars.ContextVar("stage", default=None)


def stage_dag(value):
    """A root that sets `stage` to `value`, then two nodes reading the caller's
    request id and `stage` into "a" and "b"."""

    def root(i, v):
        stage.set(value)
        return {}

    def read(name):
        return lambda i, v: {name: (request_id.get(), stage.get())}

    return fan_out([read("a"), read("b")], root=root, outputs={"a": "a", "b": "b"}).build()


@pytest.mark.parametrize("max_threads", [None, 1])
def test_level_workers_start_from_the_context_as_their_level_starts(max_threads):
    # The root is a level of its own, run on the calling thread in the
    # caller's context: what it sets is seen by the next level's workers, as
    # the caller's own variables are.
    dag = stage_dag("after root")

    def runs():
        request_id.set("req-42")
        return dag.execute(parallel=True, max_threads=max_threads)

    assert contextvars.copy_context().run(runs) == {"a": ("req-42", "after root"), "b": ("req-42", "after root")}


@pytest.mark.parametrize("options", [{}, {"on_error": "skip"}, {"results": ["a", "b"]}])
@pytest.mark.parametrize("max_threads", [None, 1])
def test_dataflow_nodes_and_hooks_run_in_copies_of_the_context_the_run_started_in(max_threads, options):
    # Every node of run(parallel=True) runs on a worker in its own copy of the
    # caller's context as the run started: what one node sets, no other node
    # and no hook sees; the caller's own variables are seen by all.
    dag = stage_dag("set by root")
    seen = []

    def runs():
        request_id.set("req-42")
        on_node = lambda n: seen.append((request_id.get(), stage.get()))  # noqa: E731
        return dag.run(parallel=True, max_threads=max_threads, on_node=on_node, **options)

    run = contextvars.copy_context().run(runs)
    assert run.context == {"a": ("req-42", None), "b": ("req-42", None)}
    assert seen == [("req-42", None)] * 3
    assert stage.get() is None
