"""NodeInfo and NodeRun are named tuples of their own that the cyclic
collector sees: cycles through records, runs and NodeErrors are freed."""

import gc
import pickle
import weakref

import pytest

import quillrun
from quillrun import NodeError, NodeInfo, NodeRun, PyGraph


class Marker:
    """Something weakly referable to put on a cycle."""


def boom(i, v):
    raise ValueError("bad row")


def failing_dag(function=boom, label="boom"):
    g = PyGraph()
    g.add(function, label)
    return g.build()


def test_records_keep_the_struct_sequence_surface():
    dag = failing_dag()
    info = dag.nodes[0]
    node = dag.run(on_error="continue").nodes[0]
    assert isinstance(info, tuple) and isinstance(node, tuple)
    assert NodeInfo.__match_args__ == ("id", "label", "function", "inputs", "outputs", "dependencies", "branch_entry")
    assert (NodeRun.n_fields, NodeRun.n_sequence_fields, NodeRun.n_unnamed_fields) == (5, 5, 0)
    assert tuple(info) == (0, "boom", boom, {}, {}, (), False) and info[2] is info.function is boom
    id_, label, ok, error, seconds = node
    assert (id_, label, ok, type(error), node[-1]) == (0, "boom", False, ValueError, seconds)
    assert repr(info) == f"quillrun.NodeInfo(id=0, label='boom', function={boom!r}, inputs={{}}, outputs={{}}, dependencies=(), branch_entry=False)"
    assert repr(node).startswith("quillrun.NodeRun(id=0, label='boom', ok=False, error=ValueError('bad row'), seconds=")
    made = NodeRun((3, "x", True, None, 0.5))  # as the Dask runner makes them
    assert made == (3, "x", True, None, 0.5) and made.label == "x" and type(made) is NodeRun
    assert pickle.loads(pickle.dumps(made)) == made and type(pickle.loads(pickle.dumps(made))) is NodeRun
    with pytest.raises(TypeError, match=r"quillrun.NodeRun\(\) takes a 5-sequence \(2-sequence given\)"):
        NodeRun((1, 2))
    with pytest.raises(AttributeError):
        made.ok = False
    assert gc.is_tracked(info) and gc.is_tracked(node) and gc.is_tracked(made)


def cycle_through_the_traceback(marker):
    # The node's exception's traceback reaches this frame, which holds the run.
    run = failing_dag().run(on_error="continue")
    node = run.failed[0]
    return run, node


def cycle_through_on_node(marker):
    seen = []
    failing_dag().run(on_error="continue", on_node=seen.append)
    return seen


def cycle_through_a_kept_node_error(marker):
    try:
        failing_dag().run()
    except NodeError as e:
        err = e
    return err


def cycle_through_a_bound_method(marker):
    class Pipeline:
        def __init__(self):
            self.marker = marker
            self.nodes = failing_dag(self.step).nodes  # NodeInfo.function is self.step

        def step(self, i, v):
            return {}

    Pipeline()


@pytest.mark.parametrize(
    "make_cycle",
    [cycle_through_the_traceback, cycle_through_on_node, cycle_through_a_kept_node_error, cycle_through_a_bound_method],
)
def test_cycles_through_records_are_collected(make_cycle):
    def make():
        marker = Marker()
        make_cycle(marker)
        return weakref.ref(marker)

    gc.collect()
    gc.disable()  # only the explicit collection below may free the cycle
    try:
        ref = make()
        gc.collect()
    finally:
        gc.enable()
    assert ref() is None


def test_keeping_a_node_error_per_run_does_not_grow():
    dag = failing_dag()

    def keep_error():
        try:
            dag.run()
        except NodeError as e:
            err = e  # noqa: F841  a cycle: err -> error -> traceback -> this frame

    for _ in range(20):
        keep_error()
    gc.collect()
    before = len(gc.get_objects())
    for _ in range(500):
        keep_error()
    gc.collect()
    assert len(gc.get_objects()) - before < 50
