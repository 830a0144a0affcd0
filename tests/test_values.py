"""Native context values and the pending reference-change pool."""

import subprocess
import sys

import pytest

I = lambda v: ("int", v)  # noqa: E731
F = lambda v: ("float", v)  # noqa: E731
M = lambda d: ("map", d)  # noqa: E731


@pytest.mark.parametrize(
    "value, expected",
    [
        (I(-(2**63)), -(2**63)),
        (F(2.5), 2.5),
        (("str", "héllo"), "héllo"),
        (("floats", [1.0, 2.5]), [1.0, 2.5]),
        (("ints", [1, 2]), [1, 2]),
        (("floats", []), []),
        (("ints", []), []),
        (("none",), None),
        (M({}), {}),
        (M({"2": I(30), "0": I(10), "1": I(20)}), [10, 20, 30]),
        (M({"1": I(1), "2": I(2)}), {"1": 1, "2": 2}),
        (M({"0": I(0), "x": I(1)}), {"0": 0, "x": 1}),
        (M({"00": I(5)}), []),
        (M({"+0": I(5), "1": I(6)}), [6]),
        (M({"-0": I(5)}), {"-0": 5}),
        (M({"+": I(5)}), {"+": 5}),
        (M({"18446744073709551616": I(5)}), {"18446744073709551616": 5}),
        (M({"0": M({"re": I(1), "im": F(2.5)}), "1": M({"re": F(-1.0), "im": ("str", "a")})}), [(1.0, 2.5), (-1.0, 0.0)]),
        (M({"0": M({"re": F(1.0), "im": F(0.0), "extra": I(1)})}), [(1.0, 0.0)]),
        (M({"0": M({"re": F(1.0)})}), [{"re": 1.0}]),
        (M({"re": F(1.0), "im": F(2.0)}), {"re": 1.0, "im": 2.0}),
        (M({"a": M({"0": I(1)})}), {"a": [1]}),
    ],
)
def test_to_python(core, value, expected):
    result = core.value_to_python(value)
    assert result == expected
    assert type(result) is type(expected)
    if isinstance(expected, list):
        assert [type(x) for x in result] == [type(x) for x in expected]


def test_kinds_are_numbered_in_order(core):
    values = [I(1), F(1.0), ("str", ""), ("floats", []), ("ints", []), M({}), ("obj", object()), ("none",)]
    assert [core.value_kind(v) for v in values] == list(range(8))


def test_object_value_is_the_same_object(core):
    payload = [1, 2]
    assert core.value_to_python(("obj", payload)) is payload
    assert core.value_to_python(M({"k": ("obj", payload)}))["k"] is payload


def test_reference_changes_without_gil_wait_for_the_pool(core):
    payload = object()
    core.apply_pending()
    base = sys.getrefcount(payload)
    core.hold_without_gil(payload, 1000)
    # 1000 increments for the copies, one decrement for the dropped seed.
    assert core.pending_counts() == (1000, 1)
    assert sys.getrefcount(payload) == base + 1  # only the seed, taken with the GIL
    core.apply_pending()
    assert core.pending_counts() == (0, 0)
    assert sys.getrefcount(payload) == base + 1000
    core.drop_without_gil()
    assert sys.getrefcount(payload) == base + 1000
    core.apply_pending()
    assert sys.getrefcount(payload) == base


def test_pool_is_applied_on_entry_to_every_method(core):
    payload = object()
    core.apply_pending()
    base = sys.getrefcount(payload)
    core.hold_without_gil(payload, 10)
    core.drop_without_gil()
    core.make_dag([])  # any method entry applies the pool
    assert core.pending_counts() == (0, 0)
    assert sys.getrefcount(payload) == base


def test_large_maps_convert_every_entry(core):
    keys = [f"k{n}" for n in range(500)]
    assert core.value_to_python(M({k: I(n) for n, k in enumerate(keys)})) == {k: n for n, k in enumerate(keys)}
    assert core.value_to_python(M({str(n): I(n) for n in reversed(range(500))})) == list(range(500))


def test_name_hashes_are_seeded_per_process(core):
    # Names come from callers: a seed fixed in the code would let names chosen
    # to collide make every table's probing quadratic.
    code = "import _quillrun_testcore as c; print(c.name_hash('v1'), c.name_hash('v1'), c.name_hash('v2'))"
    runs = [subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
            for _ in range(3)]
    assert all(first == again != other for first, again, other in runs)
    assert len({first for first, _, _ in runs}) > 1
