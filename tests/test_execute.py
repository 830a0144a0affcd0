import collections
import io
import sys
import threading

import pytest

from quillrun import PyGraph

from conftest import run_python


def const(**values):
    return lambda inputs, variant: dict(values)


@pytest.fixture(params=[False, True], ids=["sequential", "parallel"])
def parallel(request):
    return request.param


def test_worked_example_passes_the_very_objects(parallel):
    r, calls = object(), []

    def a(inputs, variant):
        calls.append(("a", inputs, variant))
        return {"y": r}

    def b(inputs, variant):
        calls.append(("b", inputs, variant))
        return {"z": [inputs["x"]]}

    g = PyGraph()
    g.add(a, outputs=[("y", "raw")])
    g.add(b, inputs=[("raw", "x")], outputs=[("z", "result")])
    result = g.build().execute(parallel)
    assert set(result) == {"raw", "result"}
    assert result["raw"] is r and result["result"][0] is r
    assert calls == [("a", {}, {}), ("b", {"x": r}, {})]


def test_shared_mutable_object_is_seen_by_later_nodes(parallel):
    g = PyGraph()
    g.add(const(items=[1]), outputs={"items": "items"})

    def append(inputs, variant):
        inputs["items"].append(2)
        return {}

    g.add(append, inputs={"items": "items"})
    g.add(lambda i, v: {"seen": list(i["items"])}, inputs={"items": "items"}, outputs={"seen": "seen"})
    assert g.build().execute(parallel) == {"items": [1, 2], "seen": [1, 2]}


def test_later_writer_wins_and_runs_are_independent():
    g = PyGraph()
    g.add(const(v=1), outputs={"v": "x"})
    g.add(const(v=2), outputs={"v": "x"})
    dag = g.build()
    first, second = dag.execute(), dag.execute()
    assert first == second == {"x": 2} and first is not second


def test_each_run_starts_from_an_empty_context():
    seen = []
    g = PyGraph()
    g.add(lambda i, v: seen.append(dict(i)) or {"n": len(seen)}, inputs={"n": "n"}, outputs={"n": "n"})
    dag = g.build()
    assert dag.execute() == {"n": 1}
    assert dag.execute() == {"n": 2}
    assert seen == [{}, {}]


def test_sequential_node_sees_everything_written_before_it():
    # nodes: a 0, c 1, b1 2, b2 3; b2 does not depend on c but runs after it.
    g = PyGraph()
    g.add(label="a")
    s = PyGraph()
    s.add(label="b1")
    s.add(lambda i, v: {"got": i.get("x")}, inputs={"x": "x"}, outputs={"got": "got"})
    g.branch(s)
    g.add(const(v="from c"), outputs={"v": "x"})
    dag = g.build()
    assert dag.execute(False, 3) == {"x": "from c", "got": "from c"}  # max_threads is ignored sequentially


def test_result_dict_subclass_and_non_str_keys():
    g = PyGraph()
    g.add(lambda i, v: collections.OrderedDict([(1, "a"), ("y", 2), ("\udc80", 3)]), outputs={"y": "y", "1": "one"})
    assert g.build().execute() == {"y": 2}


class OddKey(str):
    """A str whose hash and equality ignore its text."""

    def __hash__(self):
        return 7

    def __eq__(self, other):
        return self is other


@pytest.mark.parametrize(
    "returned, expected",
    [
        ({OddKey("y"): 1}, {"y": 1}),  # found by its text, not by dict lookup
        ({"y": 1, OddKey("y"): 2}, {"y": 2}),  # one text twice: the last in the dict's order
        ({OddKey("y"): 2, "y": 1}, {"y": 1}),  # ... also when the last is the str the code names
        ({**{f"k{n}": n for n in range(100_000)}, "y": 3}, {"y": 3}),  # unmapped keys are left alone
    ],
    ids=["subclass", "same-text", "same-text-str-last", "many-unmapped"],
)
def test_results_are_taken_by_the_text_of_mapped_keys(parallel, returned, expected):
    g, s = PyGraph(), PyGraph()
    g.add(label="root")
    s.add(lambda i, v: returned, outputs={"y": "y2"})
    g.branch(s)
    g.add(lambda i, v: returned, outputs={"y": "y"})  # the same level as the branch's node
    result = g.build().execute(parallel)
    assert result == {**expected, "y2": expected["y"]}
    assert all(type(key) is str for key in result)


def test_results_under_keys_made_at_run_time():
    # Keys equal to the output names but other objects than the names' own str.
    made = "".join(["out", "put"])
    assert made == "output" and made is not sys.intern("output")
    g = PyGraph()
    g.add(lambda i, v: {made: 1, "".join(["ot", "her"]): 2}, outputs={"output": "a", "other": "b"})
    g.add(lambda i, v: {"output": i["a"] + 1, "other": i["b"] + 1}, inputs={"a": "a", "b": "b"},
          outputs=[("output", "b"), ("other", "a"), ("output", "c")])  # "output" goes to c alone
    assert g.build().execute() == {"a": 3, "b": 2, "c": 2}


@pytest.mark.parametrize(
    "function, message",
    [
        (lambda i, v: None, "Error: Python function did not return a dict\n"),
        (lambda i, v: [("y", 1)], "Error: Python function did not return a dict\n"),
        (lambda i: {}, "TypeError: <lambda>() takes 1 positional argument but 2 were given\n"),
        (lambda i, v: 1 / 0, "ZeroDivisionError: division by zero\n"),
    ],
)
def test_failing_callables_are_reported_and_the_run_goes_on(capsys, parallel, function, message):
    last_value = getattr(sys, "last_value", None)
    g = PyGraph()
    g.add(const(v=1), outputs={"v": "x"})
    g.add(function, outputs={"y": "x"})
    g.add(lambda i, v: {"after": i["x"]}, inputs={"x": "x"}, outputs={"after": "after"})
    assert g.build().execute(parallel) == {"x": 1, "after": 1}
    err = capsys.readouterr().err
    assert err.endswith(message)
    if "Error:" not in message:
        assert err.startswith("Traceback (most recent call last):\n")
    # The traceback printer does not record the last exception.
    assert getattr(sys, "last_value", None) is last_value


def test_stderr_without_write_swallows_messages(monkeypatch):
    monkeypatch.setattr(sys, "stderr", object())
    g = PyGraph()
    g.add(lambda i, v: None)
    g.add(lambda i, v: {"ok": True}, outputs={"ok": "ok"})
    assert g.build().execute() == {"ok": True}


def test_messages_go_to_the_current_sys_stderr(monkeypatch):
    stream = io.StringIO()
    monkeypatch.setattr(sys, "stderr", stream)
    g = PyGraph()
    g.add(lambda i, v: 5)
    g.build().execute()
    assert stream.getvalue() == "Error: Python function did not return a dict\n"


def test_inputs_dicts_are_fresh_per_call():
    def vandal(inputs, variant):
        inputs.clear()
        variant["x"] = 1
        return {}

    g = PyGraph()
    g.add(const(v=1), outputs={"v": "v"})
    g.add(vandal, inputs={"v": "v"})
    g.add(lambda i, v: {"i": i, "v": v}, inputs={"v": "v"}, outputs={"i": "i", "v": "variant"})
    assert g.build().execute() == {"v": 1, "i": {"v": 1}, "variant": {}}


@pytest.mark.parametrize("parallel", [False, True])
def test_system_exit_in_a_callable_ends_the_process(parallel):
    result = run_python(
        f"""
        import time, quillrun
        g = quillrun.PyGraph()
        g.add(label="root")
        for exits in (False, True, False):
            s = quillrun.PyGraph()
            s.add((lambda i, v: exit(7)) if exits else (lambda i, v: time.sleep(0.01) or {{}}))
            g.branch(s)
        g.build().execute(parallel={parallel})
        print("not reached")
        """
    )
    assert result.returncode == 7 and "not reached" not in result.stdout


def test_other_threads_run_while_a_pipeline_runs():
    started, finished = threading.Event(), threading.Event()

    def wait_for_other_thread(inputs, variant):
        started.set()
        return {"other": finished.wait(60)}

    def other():
        started.wait(60)
        finished.set()

    thread = threading.Thread(target=other)
    thread.start()
    g = PyGraph()
    g.add(wait_for_other_thread, outputs={"other": "other"})
    assert g.build().execute() == {"other": True}
    thread.join()


def test_nested_execute_and_to_mermaid_from_a_callable(parallel):
    inner = PyGraph()
    inner.add(const(v="inner"), outputs={"v": "v"})
    inner_dag = inner.build()

    def nested(inputs, variant):
        return {"run": inner_dag.execute(parallel), "text": inner_dag.to_mermaid()}

    g = PyGraph()
    g.add(label="root")
    for _ in range(3):
        s = PyGraph()
        s.add(nested, outputs={"run": "run", "text": "text"})
        g.branch(s)
    dag = g.build()

    def reenter(inputs, variant):
        return {"same": dag.to_mermaid() == dag_text}

    dag_text = dag.to_mermaid()
    result = dag.execute(parallel)
    assert result == {"run": {"v": "inner"}, "text": inner_dag.to_mermaid()}
    g2 = PyGraph()
    g2.add(reenter, outputs={"same": "same"})
    assert g2.build().execute() == {"same": True}


def test_large_contexts_replace_and_keep_every_variable(parallel):
    names = [f"var{k}" for k in range(300)]
    g = PyGraph()
    g.add(lambda i, v: {n: 0 for n in names}, outputs={n: n for n in names})
    g.add(lambda i, v: {n: 1 for n in names[::2]}, outputs={n: n for n in names[::2]})
    g.add(lambda i, v: {"sum": sum(i.values()), "count": len(i)}, inputs={n: n for n in names}, outputs={"sum": "sum", "count": "count"})
    result = g.build().execute(parallel)
    assert result == {**{n: k % 2 == 0 and 1 or 0 for k, n in enumerate(names)}, "sum": 150, "count": 300}
