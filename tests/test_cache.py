"""PyDag.run(cache=quillrun.Cache(path)): what is called, loaded, stored, and never stale."""

from __future__ import annotations

import datetime
import gc
import os
import random
import re
import signal
import sqlite3
import subprocess
import sys
import textwrap
import warnings

import pytest

import quillrun

xxhash = pytest.importorskip("xxhash")

from quillrun_cache import CacheWarning, cache_key  # noqa: E402
from quillrun_cache._fingerprint import Fingerprinter  # noqa: E402


@pytest.fixture
def cache(tmp_path):
    return quillrun.Cache(tmp_path / "cache")


class Calls(list):
    """A record of calls that fingerprints do not see (it pickles as empty),
    so that the nodes appending to it keep their keys."""

    def __reduce__(self):
        return (Calls, ())


def chain(*steps):
    """A DAG of add() nodes: each step (function, inputs, outputs) after the one before."""
    g = quillrun.PyGraph()
    for function, inputs, outputs in steps:
        g.add(function, getattr(function, "__name__", None), inputs=inputs, outputs=outputs)
    return g.build()


def called(run):
    """The ids of the nodes a run called (not loaded from the cache)."""
    return sorted(node.id for node in run.nodes if not node.cached)


def counter():
    calls = Calls()

    def node(name, compute):
        def function(inputs, variant):
            calls.append(name)
            return {"out": compute(**inputs)}

        function.__name__ = name
        return function

    return calls, node


@pytest.mark.parametrize("parallel", [False, True])
def test_an_unchanged_run_calls_nothing_and_returns_the_same(cache, parallel):
    calls, node = counter()
    dag = chain(
        (node("load", lambda n: list(range(n))), {"n": "n"}, {"out": "raw"}),
        (node("double", lambda raw: [2 * x for x in raw]), {"raw": "raw"}, {"out": "doubled"}),
        (node("total", lambda doubled: sum(doubled)), {"doubled": "doubled"}, {"out": "total"}),
    )
    first = dag.run({"n": 4}, cache=cache, parallel=parallel)
    assert calls == ["load", "double", "total"] and [n.cached for n in first.nodes] == [False] * 3
    second = dag.run({"n": 4}, cache=cache, parallel=parallel)
    assert calls == ["load", "double", "total"]
    assert second.context == first.context == {"n": 4, "raw": [0, 1, 2, 3], "doubled": [0, 2, 4, 6], "total": 12}
    assert [n.cached for n in second.nodes] == [True] * 3
    assert second.context["raw"] is not first.context["raw"]  # loaded values are copies
    record = second.nodes[0]
    assert len(record) == 5 and tuple(record)[:3] == (0, "load", True) and record == tuple(record)
    dag.run({"n": 5}, cache=cache, parallel=parallel)
    assert calls[3:] == ["load", "double", "total"]  # another input: every reader of it runs again


def test_a_run_without_cache_reads_and_writes_nothing(tmp_path, cache):
    calls, node = counter()
    dag = chain((node("a", lambda: 1), {}, {"out": "a"}))
    dag.run()
    dag.run(cache=cache)
    dag.run()
    assert calls == ["a", "a", "a"] and len(cache) == 1


LOADS = Calls()  # unseen by fingerprints, as the code reading it is


class Counted:
    """A value that counts in LOADS how often it is unpickled."""

    def __init__(self, value):
        self.value = value

    def __setstate__(self, state):
        LOADS.append(state)
        self.__dict__.update(state)


@pytest.mark.parametrize("parallel", [False, True])
def test_a_cached_run_asked_for_one_result_loads_only_that(cache, parallel):
    calls, node = counter()
    dag = chain(
        (node("a", lambda: Counted(1)), {}, {"out": "a"}),
        (node("b", lambda a: Counted(a.value + 1)), {"a": "a"}, {"out": "b"}),
        (node("c", lambda b: Counted(b.value + 1)), {"b": "b"}, {"out": "c"}),
    )
    dag.run(cache=cache, parallel=parallel)
    LOADS.clear()
    run = dag.run(cache=cache, parallel=parallel, results=["c"])
    assert run.context["c"].value == 3 and LOADS == [{"value": 3}]
    assert [(n.id, n.cached) for n in run.nodes] == [(2, True)] and len(calls) == 3


def test_only_what_changed_and_what_reads_it_runs_and_the_rest_is_left_out(cache):
    calls, node = counter()

    def build(b_offset):
        return chain(
            (node("a", lambda: 1), {}, {"out": "a"}),
            (node("b", lambda a: a + b_offset), {"a": "a"}, {"out": "b"}),
            (node("c", lambda a: a * 10), {"a": "a"}, {"out": "c"}),
            (node("d", lambda b: b * 100), {"b": "b"}, {"out": "d"}),
        )

    build(1).run(cache=cache)
    calls.clear()
    run = build(2).run(cache=cache, results=["d", "c"])
    assert calls == ["b", "d"] and run.context == {"d": 300, "c": 10}
    assert [(n.id, n.cached) for n in run.nodes] == [(0, True), (1, False), (2, True), (3, False)]


@pytest.mark.parametrize("parallel", [False, True])
def test_an_overridden_value_is_a_changed_input_of_its_readers(cache, parallel):
    calls, node = counter()
    dag = chain(
        (node("a", lambda: 1), {}, {"out": "a"}),
        (node("b", lambda a: a + 1), {"a": "a"}, {"out": "b"}),
    )
    assert dag.run(cache=cache, overrides={"a": 10}, parallel=parallel).context["b"] == 11
    assert called(dag.run(cache=cache, overrides={"a": 10}, parallel=parallel)) == []
    assert dag.run(cache=cache, parallel=parallel).context["b"] == 2
    assert dag.run(cache=cache, overrides={"a": 20}, parallel=parallel).context["b"] == 21
    assert calls == ["b", "a", "b", "b"]
    assert [p.action for p in cache.explain(dag, overrides={"a": 20}, parallel=parallel)] == ["skip", "load"]


# -- fingerprints that cannot go stale ----------------------------------------


def nested(depth, leaf):
    value = leaf
    for _ in range(depth):
        value = [value]
    return value


def cyclic(tail):
    value = [tail]
    value.append(value)
    return value


@pytest.mark.parametrize(
    "a, b",
    [
        (1, "1"),
        (1, 1.0),
        (1, True),
        ("1", b"1"),
        (0.0, -0.0),
        ((1, 2), [1, 2]),
        (datetime.datetime(2024, 1, 1), datetime.datetime(2024, 1, 1, 0, 0, 0, 1)),
        (datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc), datetime.datetime(2024, 1, 1)),
        (nested(5000, 1), nested(5000, 2)),
        (cyclic(1), cyclic(2)),
        ({"a": {"b": {"c": {"d": {"e": [1]}}}}}, {"a": {"b": {"c": {"d": {"e": [2]}}}}}),
        ({1: "a", 2: "b"}, {1: "b", 2: "a"}),
        ({1, 2}, frozenset({1, 2})),
        (Counted(1), Counted(2)),
    ],
    ids=lambda value: type(value).__name__,
)
def test_different_values_have_different_fingerprints(a, b):
    assert Fingerprinter().value(a) != Fingerprinter().value(b)


@pytest.mark.parametrize(
    "a, b",
    [
        ({"x": 1, "y": 2}, {"y": 2, "x": 1}),
        ({"a", "b", "c"}, {"c", "b", "a"}),
        (nested(3000, "deep"), nested(3000, "deep")),
        (cyclic(1), cyclic(1)),
    ],
    ids=lambda value: type(value).__name__,
)
def test_equal_values_have_equal_fingerprints(a, b):
    assert Fingerprinter().value(a) == Fingerprinter().value(b)


def test_set_fingerprints_do_not_depend_on_the_hash_seed():
    script = (
        "from quillrun_cache._fingerprint import Fingerprinter\n"
        "print(Fingerprinter().value([{'alpha', 'beta', 'gamma', 'delta'}, {'k' + str(i): i for i in range(50)}]).hex())"
    )
    digests = {
        subprocess.run(
            [sys.executable, "-c", script], env={**os.environ, "PYTHONHASHSEED": seed}, capture_output=True, text=True
        ).stdout
        for seed in ("1", "2", "3")
    }
    assert len(digests) == 1 and len(digests.pop()) == 33


def test_arrays_by_dtype_shape_and_bytes():
    numpy = pytest.importorskip("numpy")
    fingerprint = Fingerprinter().value
    a = numpy.arange(12, dtype=numpy.int64)
    assert fingerprint(a) != fingerprint(a.astype(numpy.int32))
    assert fingerprint(a) != fingerprint(a.reshape(3, 4))
    assert fingerprint(a.reshape(3, 4).T) == fingerprint(numpy.ascontiguousarray(a.reshape(3, 4).T))
    b = a.copy()
    b[-1] += 1
    assert fingerprint(a) != fingerprint(b) and fingerprint(a) == fingerprint(a.copy())


def test_pandas_objects_by_values_index_columns_and_dtypes():
    pandas = pytest.importorskip("pandas")
    fingerprint = Fingerprinter().value
    frame = pandas.DataFrame({"a": [1, 2], "b": ["x", "y"]})
    assert fingerprint(frame) == fingerprint(frame.copy())
    assert fingerprint(frame) != fingerprint(frame.rename(columns={"a": "c"}))
    assert fingerprint(frame) != fingerprint(frame.set_axis([5, 6]))
    assert fingerprint(frame) != fingerprint(frame.astype({"a": "float64"}))
    assert fingerprint(pandas.Series([1, "1"], dtype=object)) != fingerprint(pandas.Series(["1", 1], dtype=object))


def make_scaler(k):
    def scale(inputs, variant):
        return {"out": inputs["x"] * k}

    return scale


OFFSET = 1


def add_offset(inputs, variant, extra=0):
    return {"out": inputs["x"] + OFFSET + extra}


def defined(source):
    """A function named `f` made from `source`, in this module's namespace."""
    space = dict(globals())
    exec(textwrap.dedent(source), space)
    return space["f"]


def test_functions_with_one_body_and_different_closures_have_their_own_entries(cache):
    for k in (2, 3, 2):
        run = chain((make_scaler(k), {"x": "x"}, {"out": "y"})).run({"x": 5}, cache=cache)
        assert run.context["y"] == 5 * k
    assert len(cache) == 2


def test_a_changed_module_global_is_a_changed_node(cache):
    global OFFSET
    dag = chain((add_offset, {"x": "x"}, {"out": "y"}))
    assert dag.run({"x": 1}, cache=cache).context["y"] == 2
    OFFSET = 10
    try:
        run = dag.run({"x": 1}, cache=cache)
        assert run.context["y"] == 11 and called(run) == [0]
    finally:
        OFFSET = 1


def test_changed_defaults_are_a_changed_node(cache):
    dag = chain((add_offset, {"x": "x"}, {"out": "y"}))
    assert dag.run({"x": 1}, cache=cache).context["y"] == 2
    add_offset.__defaults__ = (100,)
    try:
        assert dag.run({"x": 1}, cache=cache).context["y"] == 102
    finally:
        add_offset.__defaults__ = (0,)


HELPER = None


@pytest.mark.parametrize(
    "old, new",
    [
        # a nested function's body
        (
            "def f(inputs, variant):\n    def inner(v):\n        return v + 1\n    return {'out': inner(inputs['x'])}",
            "def f(inputs, variant):\n    def inner(v):\n        return v + 2\n    return {'out': inner(inputs['x'])}",
        ),
        # a module-level helper it calls, changed in its own global
        (
            "def helper(v):\n    return v + 1\nglobals()['HELPER'] = helper\n"
            "def f(inputs, variant):\n    return {'out': HELPER(inputs['x'])}",
            "def helper(v):\n    return v + 2\nglobals()['HELPER'] = helper\n"
            "def f(inputs, variant):\n    return {'out': HELPER(inputs['x'])}",
        ),
    ],
    ids=["nested function", "called helper"],
)
def test_changed_code_beyond_the_node_function_is_a_changed_node(cache, old, new):
    global HELPER
    try:
        first = defined(old)
        HELPER = first.__globals__.get("HELPER")
        assert chain((first, {"x": "x"}, {"out": "y"})).run({"x": 1}, cache=cache).context["y"] == 2
        second = defined(new)
        HELPER = second.__globals__.get("HELPER")
        assert chain((second, {"x": "x"}, {"out": "y"})).run({"x": 1}, cache=cache).context["y"] == 3
    finally:
        HELPER = None


def test_the_same_code_from_two_definitions_shares_entries(cache):
    source = "def f(inputs, variant):\n    return {'out': inputs['x'] + 1}"
    chain((defined(source), {"x": "x"}, {"out": "y"})).run({"x": 1}, cache=cache)
    run = chain((defined(source), {"x": "x"}, {"out": "y"})).run({"x": 1}, cache=cache)
    assert called(run) == [] and run.context["y"] == 2


@pytest.mark.parametrize("where", ["input", "global"])
def test_a_key_that_cannot_be_computed_runs_and_stores_nothing(cache, where):
    import threading

    calls, node = counter()
    lock = threading.Lock()
    if where == "input":
        reader = node("reader", lambda lock: 1)
        steps = [(reader, {"lock": "lock"}, {"out": "y"})]
        inputs = {"lock": lock}
    else:
        globals()["LOCK"] = lock
        reader = defined("def f(inputs, variant):\n    return {'out': LOCK.locked()}")
        steps = [(reader, {}, {"out": "y"})]
        inputs = {}
    steps.append((node("after", lambda y: y), {"y": "y"}, {"out": "z"}))
    dag = chain(*steps)
    for _ in range(2):
        with pytest.warns(CacheWarning) as warned:
            run = dag.run(inputs, cache=cache)
        assert [str(w.message).split(": ")[1] for w in warned] == [
            "node 0 (reader) runs and is not stored" if where == "input" else "node 0 (f) runs and is not stored",
            "node 1 (after) runs and is not stored",
        ]
        assert "lock" in str(warned[0].message).lower()
        assert [n.cached for n in run.nodes] == [False, False]
    assert len(cache) == 0
    explained = cache.explain(dag, inputs)
    assert [p.action for p in explained] == ["run", "run"] and "not cacheable" in explained[0].reason


def test_an_output_that_cannot_be_stored_is_reported_and_its_node_runs_again(cache):
    import threading

    calls, node = counter()
    dag = chain(
        (node("make", lambda: threading.Lock()), {}, {"out": "lock"}),
        (node("use", lambda lock: lock.locked()), {"lock": "lock"}, {"out": "used"}),
    )
    for _ in range(2):
        with pytest.warns(CacheWarning, match="outputs of node 0 \\(make\\) are not stored: .*pickle"):
            run = dag.run(cache=cache)
        assert run.context["used"] is False
    assert calls == ["make", "use", "make"]  # the reader's own entry stands: its key rests on make's key


def test_a_loader_depending_on_a_file_runs_again_when_the_file_changes(cache, tmp_path):
    data = tmp_path / "data.txt"
    data.write_text("one")

    @cache_key(depends_on=[data])
    def load(inputs, variant):
        return {"out": data.read_text()}

    dag = chain((load, {}, {"out": "text"}))
    assert dag.run(cache=cache).context["text"] == "one"
    assert called(dag.run(cache=cache)) == []
    data.write_text("two")
    run = dag.run(cache=cache)
    assert run.context["text"] == "two" and called(run) == [0]


def test_an_explicit_version_replaces_the_code_and_opting_out_always_runs(cache):
    state = {"n": 0}

    @cache_key(version="v1")
    def versioned(inputs, variant):
        state["n"] += 1  # a closure the version ignores: the version says when it changes
        return {"out": 1}

    @cache_key(enabled=False)
    def fresh(inputs, variant):
        return {"out": 2}

    dag = chain((versioned, {}, {"out": "a"}), (fresh, {}, {"out": "b"}))
    with pytest.warns(CacheWarning, match="turned off"):
        dag.run(cache=cache)
        run = dag.run(cache=cache)
    assert [n.cached for n in run.nodes] == [True, False]


# -- failures, hooks, progress --------------------------------------------------


FAIL = {"b": True}


@pytest.mark.parametrize("parallel", [False, True])
def test_a_failed_node_stores_nothing_and_neither_does_what_read_around_it(cache, parallel):
    @cache_key(version=1)
    def b(inputs, variant):
        if FAIL["b"]:
            raise RuntimeError("b fails")
        return {"out": "from b"}

    @cache_key(version=1)
    def c(inputs, variant):
        return {"out": inputs.get("v", "missing")}

    dag = chain((lambda inputs, variant: {"out": "from a"}, {}, {"out": "v"}), (b, {}, {"out": "v"}), (c, {"v": "v"}, {"out": "w"}))
    FAIL["b"] = True
    try:
        run = dag.run(cache=cache, on_error="continue", parallel=parallel)
        assert run.context["w"] == "from a" and [n.id for n in run.failed] == [1]
        FAIL["b"] = False
        run = dag.run(cache=cache, parallel=parallel)
        assert run.context["w"] == "from b" and called(run) == [1, 2]
    finally:
        FAIL["b"] = True


def test_hooks_and_progress_see_cached_nodes(cache):
    pytest.importorskip("tqdm")
    calls, node = counter()
    dag = chain((node("a", lambda: 1), {}, {"out": "a"}), (node("b", lambda a: a + 1), {"a": "a"}, {"out": "b"}))
    dag.run(cache=cache)
    seen = []
    run = dag.run(cache=cache, on_node=lambda n: seen.append((n.id, n.cached)), progress=True, parallel=True)
    assert sorted(seen) == [(0, True), (1, True)] and run.context["b"] == 2


def test_values_are_stored_before_a_later_node_can_change_them(cache):
    def grow(inputs, variant):
        inputs["items"].append("changed")
        return {"out": len(inputs["items"])}

    dag = chain((lambda inputs, variant: {"out": ["original"]}, {}, {"out": "items"}), (grow, {"items": "items"}, {"out": "n"}))
    assert dag.run(cache=cache).context["items"] == ["original", "changed"]
    assert dag.run(cache=cache, results=["items"]).context["items"] == ["original"]


def test_bad_cache_arguments(tmp_path):
    dag = chain((lambda inputs, variant: {}, {}, {}))
    with pytest.raises(TypeError, match="quillrun.Cache"):
        dag.run(cache="not a cache")
    open_dir = tmp_path / "open"
    open_dir.mkdir()
    open_dir.chmod(0o777)
    with pytest.raises(PermissionError, match="can be written by others"):
        quillrun.Cache(open_dir)
    made = quillrun.Cache(tmp_path / "new" / "cache")
    assert (made.path.stat().st_mode & 0o777) == 0o700


@pytest.mark.parametrize(
    "damage", [lambda index: b"not a database\n" * 300, lambda index: index[:100]], ids=["text", "truncated"]
)
def test_a_cache_whose_index_is_not_a_database_says_which_file_and_what_to_do(tmp_path, damage):
    path = tmp_path / "cache"
    quillrun.Cache(path)
    index = path / "index.sqlite"
    index.write_bytes(damage(index.read_bytes()))
    said = re.escape(f"cache index '{index}'") + ".*" + re.escape(f"delete the cache folder '{path}'")
    with pytest.raises(sqlite3.DatabaseError, match=said):
        quillrun.Cache(path)


def test_without_xxhash_asking_for_a_cache_says_what_to_install(tmp_path):
    script = textwrap.dedent(
        f"""
        import sys
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name == "xxhash":
                    raise ModuleNotFoundError("No module named 'xxhash'", name="xxhash")
        sys.meta_path.insert(0, Block())
        import quillrun
        try:
            quillrun.Cache({str(tmp_path / "c")!r})
        except ImportError as error:
            print(error)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert "pip install 'quillrun[cache]'" in out


# -- the store ----------------------------------------------------------------


def value_files(cache):
    return sorted(p for p in (cache.path / "values").iterdir() if not p.name.startswith("."))


@pytest.mark.parametrize("damage", ["truncate", "flip", "delete", "garbage"])
def test_a_damaged_entry_is_reported_recomputed_and_never_loaded(cache, damage):
    calls, node = counter()
    dag = chain((node("a", lambda: list(range(100))), {}, {"out": "a"}))
    dag.run(cache=cache)
    (file,) = value_files(cache)
    data = file.read_bytes()
    if damage == "truncate":
        file.write_bytes(data[: len(data) // 2])
    elif damage == "flip":
        file.write_bytes(data[:-3] + bytes([data[-3] ^ 1]) + data[-2:])
    elif damage == "delete":
        file.unlink()
    else:
        file.write_bytes(b"\x80\x05garbage".ljust(len(data), b"\0"))
    with pytest.warns(CacheWarning, match="damaged"):
        run = dag.run(cache=cache)
    assert run.context["a"] == list(range(100)) and calls == ["a", "a"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert called(dag.run(cache=cache)) == []  # stored again


def test_least_recently_used_entries_go_past_the_size_limit_and_clear_empties(tmp_path):
    cache = quillrun.Cache(tmp_path / "c", max_size=2500)
    dag = chain((make_scaler(1), {"x": "x"}, {"out": "y"}))
    inputs = [{"x": bytes([i]) * 1000} for i in range(3)]  # about 1 kB per entry
    dag.run(inputs[0], cache=cache)
    dag.run(inputs[1], cache=cache)
    dag.run(inputs[0], cache=cache)  # used again: the entry of inputs[1] is now the oldest
    dag.run(inputs[2], cache=cache)
    assert len(cache) == 2 and cache.size <= 2500
    assert called(dag.run(inputs[0], cache=cache)) == []
    assert called(dag.run(inputs[1], cache=cache)) == [0]
    cache.clear()
    assert len(cache) == 0 and cache.size == 0 and value_files(cache) == []


PIPELINE = """
import sys, time, quillrun
def step(k):
    def f(inputs, variant):
        time.sleep(0.01)
        base = inputs["v"]
        return {"out": [(base[0] if isinstance(base, list) else base) + k] * 1000}
    return f
g = quillrun.PyGraph()
for k in range(20):
    g.add(step(k), str(k), inputs={"v": "v"} if k == 0 else {"v%d" % (k - 1): "v"}, outputs={"out": "v%d" % k})
dag = g.build()
"""


def test_an_entry_stored_while_another_cache_object_clears_stays_whole(tmp_path):
    clearer, writer = quillrun.Cache(tmp_path / "c"), quillrun.Cache(tmp_path / "c")
    dag = chain((make_scaler(2), {"x": "x"}, {"out": "y"}))
    sweep = clearer._store._sweep

    def store_then_sweep(**options):
        dag.run({"x": 1}, cache=writer)  # lands between the clear's commit and its sweep
        sweep(**options)

    clearer._store._sweep = store_then_sweep
    clearer.clear()
    assert len(writer) == 1 and len(value_files(writer)) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error", CacheWarning)  # e.g. "its value file is missing"
        assert called(dag.run({"x": 1}, cache=writer)) == []


def test_a_cache_closes_its_database_when_it_goes(tmp_path):
    cache = quillrun.Cache(tmp_path / "c")
    chain((make_scaler(2), {"x": "x"}, {"out": "y"})).run({"x": 1}, cache=cache)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del cache
        gc.collect()
    assert not [w for w in caught if issubclass(w.category, ResourceWarning)]


def test_opening_a_fresh_cache_waits_for_another_connection_writing_it(tmp_path):
    # Switching a fresh index to its write-ahead log needs it alone, and
    # SQLite fails at once rather than wait while another connection holds
    # its write lock or is switching it too: processes opening one new cache
    # together meet there.
    import sqlite3
    import threading

    path = tmp_path / "c"
    path.mkdir(mode=0o700)
    writer = sqlite3.connect(path / "index.sqlite", isolation_level=None, check_same_thread=False)
    writer.execute("BEGIN IMMEDIATE")
    done = threading.Timer(0.5, writer.execute, ("COMMIT",))
    done.start()
    try:
        cache = quillrun.Cache(path)
    finally:
        done.join()
        writer.close()
    assert len(cache) == 0


@pytest.mark.slow
def test_two_processes_running_one_pipeline_on_one_cache(tmp_path):
    script = PIPELINE + textwrap.dedent(
        f"""
        cache = quillrun.Cache({str(tmp_path / "c")!r})
        for parallel in (True, False):
            run = dag.run({{"v": 1}}, cache=cache, parallel=parallel)
            assert run.context["v19"] == [1 + sum(range(20))] * 1000, run.context["v19"][:3]
        print("ok")
        """
    )
    processes = [subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True) for _ in range(2)]
    assert [p.communicate(timeout=120)[0].strip() for p in processes] == ["ok", "ok"]
    cache = quillrun.Cache(tmp_path / "c")
    assert len(cache) == 20 and len(value_files(cache)) == 20


@pytest.mark.slow
@pytest.mark.parametrize("at", ["os.replace", "json.dumps"])
def test_a_process_killed_while_storing_leaves_a_store_that_loads(tmp_path, at):
    module, name = at.split(".")
    script = PIPELINE + textwrap.dedent(
        f"""
        import os, signal, {module}
        real = {at}
        count = 0
        def dying(*args, **kwargs):
            global count
            count += 1
            if count == 5:
                os.kill(os.getpid(), signal.SIGKILL)
            return real(*args, **kwargs)
        {module}.{name} = dying
        dag.run({{"v": 1}}, cache=quillrun.Cache({str(tmp_path / "c")!r}))
        """
    )
    killed = subprocess.run([sys.executable, "-c", script])
    assert killed.returncode == -signal.SIGKILL
    namespace: dict = {}
    exec(compile(PIPELINE, "<pipeline>", "exec", dont_inherit=True), namespace)  # as the child compiled it
    cache = quillrun.Cache(tmp_path / "c")
    stored = len(cache)
    assert stored >= 2
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        run = namespace["dag"].run({"v": 1}, cache=cache)
    assert run.context["v19"] == [1 + sum(range(20))] * 1000
    assert called(run) == list(range(stored, 20))


# -- random pipelines against a model --------------------------------------------


def random_pipeline(seed, versions):
    """Layers of branches, joined after each layer; node i reads a few
    variables of earlier layers and writes v{i}. Returns the DAG, the node
    ids by i, and what each i reads."""
    rng = random.Random(seed)
    g = quillrun.PyGraph()
    g.add(None, "start")
    written: list[int] = []
    reads: dict[int, list[int]] = {}
    ids: dict[int, int] = {}
    next_id = 1
    i = 0
    for _ in range(rng.randint(2, 4)):
        layer = []
        for _ in range(rng.randint(1, 3)):
            reads[i] = rng.sample(written, min(len(written), rng.randint(0, 2)))
            sub = quillrun.PyGraph()

            def node(inputs, variant, i=i, k=versions.get(i, 0)):
                return {"out": (i * 7 + k + sum(inputs.values())) % 1009}

            sub.add(node, f"n{i}", inputs={f"v{j}": f"p{j}" for j in reads[i]}, outputs={"out": f"v{i}"})
            layer.append((i, g.branch(sub)))
            i += 1
        for j, branch_id in layer:
            ids[j] = next_id
            next_id += 1
        g.join(*[branch_id for _, branch_id in layer])
        g.add(None, "joint")
        next_id += 1
        written += [j for j, _ in layer]
    return g.build(), ids, reads


@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("seed", range(6))
def test_changing_one_function_reruns_exactly_it_and_its_dependents(tmp_path, parallel, seed):
    cache = quillrun.Cache(tmp_path / "c")
    dag, ids, reads = random_pipeline(seed, {})
    position = {node.label: node.id for node in dag.nodes if node.label and node.label.startswith("n")}
    assert dag.run(cache=cache, parallel=parallel).context == dag.run().context
    changed = random.Random(seed).choice(sorted(reads))
    dependents = {changed}
    for i in sorted(reads):
        if set(reads[i]) & dependents:
            dependents.add(i)
    dag, _, _ = random_pipeline(seed, {changed: 1})
    expected_runs = sorted(position[f"n{i}"] for i in dependents)
    explained = cache.explain(dag, parallel=parallel)
    assert sorted(p.id for p in explained if p.action == "run" and dag.nodes[p.id].function is not None) == expected_runs
    run = dag.run(cache=cache, parallel=parallel)
    assert sorted(n.id for n in run.nodes if not n.cached and dag.nodes[n.id].function is not None) == expected_runs
    assert run.context == dag.run().context

