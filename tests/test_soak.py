"""Reference and memory soak: every public path, repeated, must leave reference
counts, live object counts and resident memory where they were."""

import gc
import os
import sys

import pytest

from quillrun import PyDag, PyGraph

ROUNDS = 2000


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Payload:
    pass


PAYLOAD = Payload()


def producer(inputs, variant):
    return {"obj": PAYLOAD, "list": [1, 2], "junk": object()}


def consumer(inputs, variant):
    return {"seen": inputs.get("obj")}


def raiser(inputs, variant):
    raise ValueError("boom")


def junk(inputs, variant):
    return [PAYLOAD]


CALLABLES = [producer, consumer, raiser, junk]


def wide_dag():
    g = PyGraph()
    g.add(producer, "p", outputs={"obj": "obj", "list": "list"})
    for function in (consumer, raiser, junk, consumer, producer):
        s = PyGraph()
        s.add(function, inputs={"obj": "obj", "list": "list"}, outputs={"seen": "seen", "obj": "obj"})
        g.branch(s)
    g.add(consumer, inputs={"obj": "obj"}, outputs={"seen": "last"})
    return g.build()


def expect(error, call):
    try:
        call()
    except error:
        return
    raise AssertionError(f"{error} not raised")


def one_round(dag):
    # Methods on their success paths.
    dag.execute()
    dag.execute(parallel=True)
    dag.execute(True, 1)
    dag.to_mermaid()
    g = PyGraph()
    g.add(producer, "x", [("a", "b")], {"obj": "o"})
    s = PyGraph()
    s.add(consumer)
    g.branch(s)
    g.build().execute(parallel=True)
    # Every refusal of the error tables.
    g = PyGraph()
    g.add(producer)
    expect(ValueError, lambda: g.add(raiser, inputs=(("a", "b"),)))
    expect(TypeError, lambda: g.add(raiser, inputs=[["a", "b"]]))
    expect(ValueError, lambda: g.add(raiser, inputs=[("a", "b", "c")]))
    expect(TypeError, lambda: g.add(raiser, outputs={"a": 1}))
    expect(UnicodeEncodeError, lambda: g.add(raiser, label="\ud800"))
    expect(TypeError, lambda: g.add(raiser, label=PAYLOAD))
    expect(TypeError, lambda: g.add(1, 2, 3, 4, 5))
    expect(TypeError, lambda: g.add(raiser, function=raiser))
    expect(TypeError, lambda: g.branch(PAYLOAD))
    expect(RuntimeError, lambda: g.branch(g))
    expect(TypeError, lambda: g.branch())
    expect(TypeError, lambda: PyDag())
    expect(TypeError, lambda: PyGraph(PAYLOAD))
    expect(TypeError, lambda: dag.execute(parallel=PAYLOAD))
    expect(OverflowError, lambda: dag.execute(max_threads=-1))
    expect(TypeError, lambda: dag.execute(max_threads=PAYLOAD))
    other = PyGraph()
    g.branch(other)
    expect(ValueError, lambda: g.branch(other))
    g.build()
    expect(ValueError, lambda: g.add(raiser))
    expect(ValueError, lambda: g.branch(PyGraph()))
    expect(ValueError, lambda: g.build())


@pytest.fixture
def quiet_stderr(monkeypatch):
    class Sink:
        def write(self, text):
            return len(text)

        def flush(self):
            pass

    monkeypatch.setattr(sys, "stderr", Sink())


@pytest.mark.slow
def test_soak_every_public_path(quiet_stderr):
    dag = wide_dag()
    for _ in range(50):  # warm up caches and allocator pools
        one_round(dag)
    gc.collect()
    refs_before = {f.__name__: sys.getrefcount(f) for f in CALLABLES}
    payload_before = sys.getrefcount(PAYLOAD)
    objects_before = len(gc.get_objects())
    rss_before = rss_kib()
    for _ in range(ROUNDS):
        one_round(dag)
    gc.collect()
    assert {f.__name__: sys.getrefcount(f) for f in CALLABLES} == refs_before
    assert sys.getrefcount(PAYLOAD) == payload_before
    assert len(gc.get_objects()) - objects_before < 50
    # A leak of even one small object per round would show as hundreds of KiB.
    # Under AddressSanitizer freed memory waits in a quarantine of up to
    # 256 MiB, so resident size says nothing about leaks there.
    if not os.environ.get("QUILLRUN_SANITIZED"):
        assert rss_kib() - rss_before < 2048


def test_dropping_everything_releases_every_reference(quiet_stderr):
    gc.collect()
    refs_before = {f.__name__: sys.getrefcount(f) for f in CALLABLES}
    payload_before = sys.getrefcount(PAYLOAD)
    dags = [wide_dag() for _ in range(20)]
    results = [d.execute(parallel=True) for d in dags]
    assert sys.getrefcount(PAYLOAD) > payload_before
    del dags, results
    gc.collect()
    assert {f.__name__: sys.getrefcount(f) for f in CALLABLES} == refs_before
    assert sys.getrefcount(PAYLOAD) == payload_before
