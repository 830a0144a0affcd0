import re

import pytest

from quillrun import NodeError, PyGraph


def test_worked_example():
    g = PyGraph()
    g.add(label="load", outputs=[("data", "raw")])
    g.add(inputs=[("raw", "x")])
    s = PyGraph()
    s.add(label="alt")
    g.branch(s)
    text = g.build().to_mermaid()
    assert text.encode() == (
        'graph TD\n    0["load"]\n    1["Node 1"]\n    2["alt"]\n'
        "    0 -->|raw \xe2\x86\x92 x| 1\n    1 --> 2\n    style 2 fill:#e1f5ff\n"
    ).encode("latin-1")


@pytest.mark.parametrize(
    "label",
    ['say "hi"', "a]b[c", "two\nlines", "", "<br/>", "ünï → cödé"],
)
def test_labels_are_written_unchanged(label):
    g = PyGraph()
    g.add(label=label)
    assert g.build().to_mermaid() == f'graph TD\n    0["{label}"]\n'


def test_edge_labels():
    g = PyGraph()
    g.add(outputs={"r": "raw", "m": "meta", "u": "unused"})
    g.add(inputs={"raw": "x", "meta": "m", "elsewhere": "e"})
    edge = g.build().to_mermaid().splitlines()[-1]
    assert edge in ("    0 -->|raw → x<br/>meta → m| 1", "    0 -->|meta → m<br/>raw → x| 1")


def test_unread_outputs_and_indirect_writers_give_no_label():
    g = PyGraph()
    g.add(outputs={"r": "raw"})
    g.add(outputs={"q": "other"})
    g.add(inputs={"raw": "x"})  # raw comes from node 0, not from its dependency 1
    assert g.build().to_mermaid().splitlines()[-2:] == ["    0 --> 1", "    1 --> 2"]


def test_one_label_per_input_however_many_outputs_match():
    g = PyGraph()
    g.add(outputs={"a": "v", "b": "v"})
    g.add(inputs={"v": "x"})
    assert g.build().to_mermaid().splitlines()[-1] == "    0 -->|v → x| 1"


def test_many_ports_are_matched_exactly():
    g = PyGraph()
    g.add(outputs={f"o{k}": f"v{k}" for k in range(300)})
    g.add(inputs={f"v{k}": f"i{k}" for k in range(0, 600, 2)})
    edge = g.build().to_mermaid().splitlines()[-1]
    labels = edge.split("|")[1].split("<br/>")
    assert sorted(labels) == sorted(f"v{k} → i{k}" for k in range(0, 300, 2))


def test_dangling_and_repeated_dependencies(core):
    dag = core.make_dag(
        [
            {"id": 0, "deps": [], "outputs": {"o": "v"}},
            {"id": 1, "deps": [0, 0, 9], "inputs": {"v": "x"}, "branch_entry": True},
        ]
    )
    assert dag.to_mermaid() == (
        'graph TD\n    0["Node 0"]\n    1["Node 1"]\n'
        "    0 -->|v → x| 1\n    9 --> 1\n    style 1 fill:#e1f5ff\n"
    )
    assert core.make_dag([]).to_mermaid() == "graph TD\n"


@pytest.mark.parametrize("late", ["ascii", "é", "→", "🦆"], ids=["ascii", "latin-1", "bmp", "astral"])
def test_long_text_widens_to_its_largest_character(late):
    # Tens of kilobytes of ASCII first, then one wider character, then more.
    n = 3000
    g = PyGraph()
    for k in range(n):
        g.add(label=late if k == n // 2 else f"step {k}", inputs={"v": "x"}, outputs={"y": "v"})
    text = g.build().to_mermaid()
    boxes = [f'    {k}["{late if k == n // 2 else f"step {k}"}"]' for k in range(n)]
    edges = [f"    {k - 1} -->|v → x| {k}" for k in range(1, n)]
    assert text == "\n".join(["graph TD", *boxes, *edges]) + "\n"



@pytest.mark.parametrize(
    "draw, inputs",
    [(lambda dag: dag.to_mermaid(), {}), (lambda dag: dag.diagram(direction="TD"), {"a": "a"})],
    ids=["to_mermaid-no-arrow-label", "diagram-names-kept"],
)
def test_a_text_without_the_arrow_character_is_no_wider_than_ascii(draw, inputs):
    # A str made wider than its widest character compares unequal to the
    # same characters made by the codec.
    g = PyGraph()
    for _ in range(3000):
        g.add(outputs={"a": "a"}, inputs=inputs)
    text = draw(g.build())
    assert text.isascii() and "-->" in text
    assert text == text.encode().decode()

# The diagrams that always render (PyDag.diagram, Run.diagram, Run.to_mermaid)
# write every character Mermaid gives a meaning to as an entity, line breaks
# as <br/>, and quote edge labels.
@pytest.mark.parametrize(
    "text, written",
    [
        ('say "hi"', "say #34;hi#34;"),
        ("", " "),
        ("a#b & <i>|x", "a#35;b #38; #60;i#62;#124;x"),
        ("f(x) [0] {c}", "f#40;x#41; #91;0#93; #123;c#125;"),
        ("`md` %%{init: {}}%%", "#96;md#96; #37;#37;#123;init: #123;#125;#125;#37;#37;"),
        ("two\nlines\r\nthree\rfour", "two<br/>lines<br/>three<br/>four"),
        ("tab\tnul\x00", "tab#9;nul#0;"),
        ("plain: ünï → cödé; C:\\x", "plain: ünï → cödé; C:\\x"),
    ],
)
def test_rendering_diagrams_write_labels_and_names_that_render(text, written):
    g = PyGraph()
    g.add(lambda i, v: {"v": 1}, text, outputs={"v": text})
    g.add(None, text, inputs={text: "p"})
    dag = g.build()
    head = [f'    0["{written}"]', f'    1["{written}"]', f'    0 -->|"{written} → p"| 1']
    assert dag.diagram(direction="TD").splitlines()[:4] == ["flowchart TD", *head]
    run = dag.run()
    assert run.to_mermaid().splitlines()[:4] == ["flowchart TD", *head]
    assert run.diagram(direction="TD") == run.to_mermaid()


def test_a_variable_keeping_its_name_is_named_once():
    g = PyGraph()
    g.add(outputs={"a": "age", "b": "name"})
    g.add(inputs={"age": "age", "name": "who"})
    edge = g.build().diagram().splitlines()[3]
    assert edge in ('    0 -->|"age<br/>name → who"| 1', '    0 -->|"name → who<br/>age"| 1')


def test_diagram_marks_branch_entries_with_a_class():
    g = PyGraph()
    g.add(label="a")
    for _ in range(2):
        s = PyGraph()
        s.add(label="b")
        g.branch(s)
    assert g.build().diagram().splitlines()[-2:] == [
        "    classDef branch fill:#e1f5ff,stroke:#0277bd,color:#1b1b1b",
        "    class 1,2 branch",
    ]


def wide(branches):
    g = PyGraph()
    g.add(label="root")
    for _ in range(branches):
        s = PyGraph()
        s.add()
        g.branch(s)
    return g.build()


@pytest.mark.parametrize(
    "branches, direction, header",
    [(3, "LR", "flowchart LR"), (3, "RL", "flowchart RL"), (3, "BT", "flowchart BT"), (3, "auto", "flowchart LR"),
     (1, "auto", "flowchart TD"), (2, "auto", "flowchart TD"), (3, None, "flowchart LR")],
)
def test_direction(branches, direction, header):
    dag = wide(branches)  # 2 levels, the second `branches` wide
    kwargs = {} if direction is None else {"direction": direction}
    assert dag.diagram(**kwargs).splitlines()[0] == header
    assert dag.run().diagram(**kwargs).splitlines()[0] == header
    assert dag.run().to_mermaid().splitlines()[0] == "flowchart TD"


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"direction": "up"}, ValueError, "direction must be 'TD', 'TB', 'BT', 'LR', 'RL' or 'auto', not 'up'"),
        ({"direction": 1}, TypeError, "argument 'direction': 'int' object cannot be converted to 'PyString'"),
        ({"legend": 1}, TypeError, "argument 'legend': 'int' object cannot be converted to 'PyBool'"),
        ({"colour": "red"}, TypeError, "got an unexpected keyword argument 'colour'"),
    ],
)
def test_diagram_arguments(kwargs, error, message):
    run = wide(1).run()
    with pytest.raises(error, match=re.escape(message)):
        run.diagram(**kwargs)
    with pytest.raises(TypeError, match="takes 0 positional arguments"):
        run.diagram("LR")


STYLES = {
    "ran": "fill:#e3f1e5,stroke:#2e7d32,color:#1b1b1b",
    "cached": "fill:#dceefb,stroke:#1565c0,stroke-width:2px,color:#1b1b1b",
    "failed": "fill:#fde0e0,stroke:#b71c1c,stroke-width:4px,color:#1b1b1b",
    "skipped": "fill:none,stroke:#c77700,stroke-width:2px,stroke-dasharray:6 4,font-style:italic",
    "not_needed": "fill:none,stroke:#8a8a8a,stroke-dasharray:2 4,font-style:italic",
    "not_reached": "fill:none,stroke:#8a8a8a,stroke-dasharray:6 4,font-style:italic",
}
LEGEND = {"ran": "ran", "cached": "from the cache", "failed": "failed", "skipped": "skipped after a failure",
          "not_needed": "not needed for the results", "not_reached": "not reached"}


def classes_of(text):
    """Node id -> class, from the class lines; and the classDef lines."""
    classes, defs = {}, {}
    for line in text.splitlines():
        if line.startswith("    class "):
            _, ids, name = line.split()
            classes.update((int(i), name) for i in ids.split(","))
        elif line.startswith("    classDef "):
            _, name, style = line.split(" ", 6)[4:]
            defs[name] = style
    return classes, defs


def test_every_state_has_a_class_and_a_legend_entry(core):
    nodes = [{"id": k, "deps": [k - 1] if k else []} for k in range(8)]
    outcomes = ["ran", "cached", "failed", "skipped", "not_needed", "not_reached", "ran", "skipped"]
    text = core.run_diagram(nodes, outcomes, "TD", True)
    classes, defs = classes_of(text)
    assert classes == dict(enumerate(outcomes))
    assert defs == STYLES and "    style" not in text
    order = ["ran", "cached", "failed", "skipped", "not_needed", "not_reached"]
    counts = {"ran": 2, "skipped": 2}
    assert text.split("    subgraph legend")[1].splitlines()[1:] == [
        "        direction TB",
        *(f'        legend_{s}["{counts.get(s, 1)} {LEGEND[s]}"]:::{s}' for s in order),
        "    end",
        "    legend ~~~ 0",
    ]
    assert "subgraph" not in core.run_diagram(nodes, outcomes, "LR", False)
    assert "        direction LR" in core.run_diagram(nodes, outcomes, "LR", True)


def boom(i, v):
    raise ValueError("no")


def branching_dag():
    # 0 -> 1 (fails) -> 2, with branches 3 (ran) and 4 (fails) off node 0
    g = PyGraph()
    g.add(label="start", outputs={"s": "s"})
    ok, failing = PyGraph(), PyGraph()
    ok.add(lambda i, v: {"o": 1}, "ok", inputs={"s": "s"}, outputs={"o": "o"})
    failing.add(boom, "failing branch")
    g.branch(ok)
    g.branch(failing)
    g.add(boom, "boom")
    g.add(label="end")
    return g.build()


@pytest.mark.parametrize(
    "kwargs, states",
    [
        ({}, ["ran", "failed", "not_reached", "not_reached", "not_reached"]),
        ({"on_error": "continue"}, ["ran", "failed", "ran", "ran", "failed"]),
        ({"on_error": "skip"}, ["ran", "failed", "skipped", "ran", "failed"]),
        ({"on_error": "skip", "results": ["o"]}, ["ran", "not_needed", "not_needed", "ran", "not_needed"]),
        ({"results": ["o"], "parallel": True}, ["ran", "not_needed", "not_needed", "ran", "not_needed"]),
    ],
)
def test_run_diagram_puts_each_node_in_the_class_of_its_state(kwargs, states):
    try:
        run = branching_dag().run(**kwargs)
    except NodeError as error:
        run = error.run
    text = run.to_mermaid()
    classes, defs = classes_of(text)
    assert classes == dict(enumerate(states))
    assert sorted(defs) == sorted(set(states)) and all(defs[s] == STYLES[s] for s in defs)
    counts = {s: states.count(s) for s in set(states)}
    legend = [line.strip() for line in text.splitlines() if line.startswith("        legend_")]
    assert sorted(legend) == sorted(f'legend_{s}["{n} {LEGEND[s]}"]:::{s}' for s, n in counts.items())


def test_a_large_run_grows_by_node_ids():
    g = PyGraph()
    for k in range(1000):
        g.add(boom if k == 10 else None, f"n{k}")
    text = g.build().run(on_error="skip").to_mermaid()
    classes, defs = classes_of(text)
    assert classes == {k: "ran" if k < 10 else "failed" if k == 10 else "skipped" for k in range(1000)}
    assert sorted(defs) == ["failed", "ran", "skipped"] and "\n    style " not in text
    assert max(len(line) for line in text.splitlines()) < 600  # a hundred ids a class line


@pytest.mark.parametrize("make", [lambda dag: dag, lambda dag: dag.run()], ids=["PyDag", "Run"])
def test_notebooks_get_the_diagram(make):
    shown = make(wide(3))
    bundle = shown._repr_mimebundle_(include=None, exclude=None)
    text = shown.diagram()
    assert text.startswith("flowchart LR")  # laid out as fits
    assert bundle == {"text/plain": bundle["text/plain"], "text/vnd.mermaid": text,
                      "text/markdown": f"```mermaid\n{text}```\n"}
    assert bundle["text/plain"] in ("<PyDag: 4 nodes, 2 levels>", repr(shown))


@pytest.mark.parametrize(
    "nodes, make, arrows",
    [(502, lambda dag: dag, 501), (501, lambda dag: dag.run(), 501)],  # a run's legend has an invisible arrow
    ids=["PyDag", "Run"],
)
def test_notebooks_get_no_diagram_over_mermaids_default_limits(nodes, make, arrows):
    def chain(n):
        g = PyGraph()
        for _ in range(n):
            g.add()
        return g.build()

    assert "text/vnd.mermaid" in make(chain(nodes - 1))._repr_mimebundle_()  # 500 arrows, the limit
    bundle = make(chain(nodes))._repr_mimebundle_()
    assert list(bundle) == ["text/plain"]
    assert f"{arrows} arrows" in bundle["text/plain"] and "maxEdges" in bundle["text/plain"]


def test_run_diagram_draws_cached_nodes_and_what_the_cache_left_out(tmp_path):
    pytest.importorskip("xxhash")
    import quillrun

    def step(k):
        def function(inputs, variant):
            return {"out": k}

        function.__name__ = f"step{k}"
        return function

    g = PyGraph()
    for k in range(3):
        g.add(step(k), f"step {k}", inputs={f"v{k - 1}": "x"} if k else {}, outputs={"out": f"v{k}"})
    dag = g.build()
    cache = quillrun.Cache(tmp_path / "cache")
    assert set(classes_of(dag.run(cache=cache).to_mermaid())[0].values()) == {"ran"}
    assert set(classes_of(dag.run(cache=cache).to_mermaid())[0].values()) == {"cached"}
    # Only the asked result is loaded: what it needed is left out, not "not reached".
    text = dag.run(cache=cache, results=["v2"]).to_mermaid()
    assert classes_of(text)[0] == {0: "not_needed", 1: "not_needed", 2: "cached"}
    assert '        legend_cached["1 from the cache"]:::cached' in text


def test_a_run_the_collector_cleared_draws_an_empty_diagram(core):
    g = PyGraph()
    g.add(None, "x")
    run = g.build().run()  # the run holds the only reference to its PyDag
    core.clear(run)  # as the collector does to a run on a cycle: the PyDag goes
    assert run.to_mermaid() == run.diagram(direction="TD") == "flowchart TD\n"
    assert run._repr_mimebundle_()["text/vnd.mermaid"] == "flowchart TD\n"


@pytest.mark.parametrize("char", ["x", "\u2192"])
def test_a_text_past_32_mib_is_whole(char):
    # Its buffer is a fresh mapping, made in one go.
    label = char * (12 << 20)
    g = PyGraph()
    for k in range(3):
        g.add(label=f"{label}{k}")
    expected = "graph TD\n" + "".join(f'    {k}["{label}{k}"]\n' for k in range(3)) + "    0 --> 1\n    1 --> 2\n"
    assert g.build().to_mermaid() == expected
