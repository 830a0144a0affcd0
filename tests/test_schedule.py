"""Ordering of arbitrary node lists, which only the compiled core can build."""

import pytest


def nodes(*deps_by_id, ids=None):
    ids = ids if ids is not None else range(len(deps_by_id))
    return [{"id": i, "deps": deps} for i, deps in zip(ids, deps_by_id)]


@pytest.mark.parametrize(
    "node_list, order, levels",
    [
        ([], [], []),
        (nodes([], [0], [1]), [0, 1, 2], [[0], [1], [2]]),
        (nodes([], [0], [0], [1, 2]), [0, 1, 2, 3], [[0], [1, 2], [3]]),
        (nodes([], [0], [1], [0, 2]), [0, 1, 2, 3], [[0], [1], [2], [3]]),  # longest chain counts
        (nodes([], [0], [0], [0]), [0, 1, 2, 3], [[0], [1, 2, 3]]),
        (nodes([], [0, 0]), [0, 1], [[0], [1]]),  # a repeated dependency counts once in effect
        (nodes([1], [0], []), [2], [[2]]),  # a cycle is left out
        (nodes([], [7], [1], [0]), [0, 3], [[0], [3]]),  # a dangling id and its dependents
        (nodes([1], [2], [0], [], [3]), [3, 4], [[3], [4]]),
    ],
)
def test_schedule(core, node_list, order, levels):
    assert core.schedule(node_list) == (order, levels)


def test_roots_in_node_list_order(core):
    # Not sorted by id: the order the list gives them.
    assert core.schedule(nodes([], [], [], ids=[2, 0, 1])) == ([2, 0, 1], [[2, 0, 1]])


def test_sparse_and_repeated_ids(core):
    # Ids that are not positions: 10 <- 20 <- 30.
    assert core.schedule(nodes([], [10], [20], ids=[10, 20, 30])) == ([10, 20, 30], [[10], [20], [30]])
    # Two nodes sharing id 5 share one in-degree count: the id appears once.
    order, levels = core.schedule(nodes([], [], [5], ids=[5, 5, 6]))
    assert order == [5, 6] and levels == [[5], [6]]


def test_engine_skips_unordered_nodes(core):
    def writer(value):
        return lambda inputs, variant: {"v": value}

    dag = core.make_dag(
        [
            {"id": 0, "deps": [], "function": writer("root"), "outputs": {"v": "root"}},
            {"id": 1, "deps": [2], "function": writer("cycle"), "outputs": {"v": "cycle"}},
            {"id": 2, "deps": [1], "function": writer("cycle"), "outputs": {"v": "cycle"}},
            {"id": 3, "deps": [99], "function": writer("dangling"), "outputs": {"v": "dangling"}},
        ]
    )
    assert dag.execute() == {"root": "root"}
    assert dag.execute(parallel=True) == {"root": "root"}
