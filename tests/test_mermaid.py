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


# The run diagram is quillrun's own format: every label renders, and every
# styled node names its text colour.
@pytest.mark.parametrize(
    "text, written",
    [
        ('say "hi"', "say #quot;hi#quot;"),
        ("", " "),
        ("a#b & <i>|x", "a#35;b #amp; #lt;i#gt;#124;x"),
        ("two\nlines", "two#10;lines"),
        ("plain: (a) [b] {c} ünï → cödé", "plain: (a) [b] {c} ünï → cödé"),
    ],
)
def test_run_diagram_writes_labels_and_names_that_render(text, written):
    g = PyGraph()
    g.add(lambda i, v: {"v": 1}, text, outputs={"v": text})
    g.add(None, text, inputs={text: text})
    lines = g.build().run().to_mermaid().splitlines()
    assert lines == ["graph TD", f'    0["{written}"]', f'    1["{written}"]', f"    0 -->|{written}| 1"]  # named once


FAILED = "style {} fill:#f8d7da,stroke:#b71c1c,stroke-width:4px,color:#212121"
NOT_RUN = "style {} fill:#eeeeee,stroke:#9e9e9e,color:#212121"
ENTRY = "style {} fill:#e1f5ff,stroke:#0277bd,color:#212121"


@pytest.mark.parametrize(
    "on_error, styles",
    [
        # 0 -> 1 (fails) -> 2, with branches 3 (ran) and 4 (fails) off node 0
        ("raise", [FAILED.format(1), NOT_RUN.format(2), NOT_RUN.format(3), NOT_RUN.format(4)]),
        ("continue", [FAILED.format(1), ENTRY.format(3), FAILED.format(4)]),
    ],
)
def test_run_diagram_styles_each_node_once(on_error, styles):
    def boom(i, v):
        raise ValueError("no")

    g = PyGraph()
    g.add(label="start")
    ok, failing = PyGraph(), PyGraph()
    ok.add(label="ok")
    failing.add(boom, "failing branch")
    g.branch(ok)
    g.branch(failing)
    g.add(boom, "boom")
    g.add(label="end")
    dag = g.build()
    try:
        run = dag.run(on_error=on_error)
    except NodeError as error:
        run = error.run
    lines = run.to_mermaid().splitlines()
    assert [line.strip() for line in lines if line.startswith("    style")] == styles
