"""Renders the Mermaid text quillrun writes in headless Chromium with Mermaid 11
and checks what the browser drew: every node with its label, every edge and
edge label, the class of each node of a run diagram, its legend, and the text
contrast of every state, in Mermaid's light and dark themes.

Run it through scripts/check-diagrams.sh, which installs Chromium and Mermaid
first. Usage: check_diagrams.py MERMAID_JS [--screenshots DIR]
"""

from __future__ import annotations

import argparse
import html
import json
import re
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import quillrun

ROOT = Path(__file__).resolve().parent.parent
THEMES = ("default", "dark")
# WCAG's minimum contrast for normal text.
MIN_CONTRAST = 4.5
# The pages a theme is shown on: a node without a fill shows the page behind
# its text. Light: plain white, GitHub's light grey. Dark: GitHub's, VS
# Code's and Mermaid's own dark backgrounds.
PAGES = {"default": ("#ffffff", "#f6f8fa"), "dark": ("#0d1117", "#1e1e1e", "#333333")}
# What the README tells a reader to raise for large diagrams.
RAISED = {"maxEdges": 5000, "maxTextSize": 1_000_000}

# The page renders each case as a page would (mermaid.run over <pre> blocks),
# once per theme, and reports the drawn nodes, edges and styles as JSON.
PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><script src="mermaid.min.js"></script></head>
<body style="background: BACKGROUND; margin: 8px"><div id="host"></div><pre id="result">pending</pre><script>
const CASES = CASES_JSON;
const THEMES = THEMES_JSON;
function shapeOf(node) {
  return node.querySelector("rect, polygon, circle, path");
}
async function renderAll() {
  const out = [];
  let n = 0;
  for (const theme of THEMES) {
    for (const c of CASES) {
      mermaid.initialize(Object.assign({startOnLoad: false, theme: theme}, c.initialize || {}));
      const block = document.createElement("pre");
      block.className = "mermaid";
      block.id = "case" + (n++);
      block.textContent = c.text;
      document.getElementById("host").appendChild(block);
      const result = {name: c.name, theme: theme};
      try {
        await mermaid.run({nodes: [block], suppressErrors: false});
        const svg = block.querySelector("svg");
        if (!svg || svg.getAttribute("aria-roledescription") === "error") throw new Error("no diagram drawn");
        const box = svg.viewBox.baseVal;
        result.size = [Math.round(box.width), Math.round(box.height)];
        result.nodes = [...svg.querySelectorAll("g.node")].map(node => {
          const shape = getComputedStyle(shapeOf(node));
          const label = node.querySelector(".nodeLabel") || node.querySelector("text");
          return {id: node.id, classes: [...node.classList], label: label ? label.textContent : null,
                  fill: shape.fill, stroke: shape.stroke, strokeWidth: shape.strokeWidth,
                  dash: shape.strokeDasharray, color: label ? getComputedStyle(label).color : null};
        });
        result.edges = [...svg.querySelectorAll("path.flowchart-link")].map(p => p.getAttribute("data-id") || p.id);
        result.edgeLabels = [...svg.querySelectorAll("g.edgeLabel")].map(e => e.textContent).filter(t => t);
        result.clusters = [...svg.querySelectorAll("g.cluster")].map(g => ({id: g.id, fill: getComputedStyle(shapeOf(g)).fill}));
      } catch (error) {
        result.error = String(error && error.message || error);
      }
      if (!KEEP) block.remove();
      out.push(result);
    }
  }
  document.getElementById("result").textContent = JSON.stringify(out);
}
renderAll();
</script></body></html>
"""


def chromium() -> str:
    for name in ("chromium", "chromium-browser", "google-chrome"):
        if path := shutil.which(name):
            return path
    sys.exit("Chromium is not installed (Debian: apt-get install chromium)")


def browser(mermaid_js: Path, cases: list[dict[str, Any]], themes: tuple[str, ...], screenshot: Path | None = None,
            background: str = "white", window: tuple[int, int] = (1000, 800)) -> list[dict[str, Any]]:
    """Renders the cases in headless Chromium and returns what it drew."""
    with tempfile.TemporaryDirectory() as work:
        page = Path(work) / "page.html"
        shutil.copy(mermaid_js, Path(work) / "mermaid.min.js")
        page.write_text(
            PAGE.replace("CASES_JSON", json.dumps(cases))
            .replace("THEMES_JSON", json.dumps(list(themes)))
            .replace("KEEP", "true" if screenshot else "false")
            .replace("BACKGROUND", background),
            encoding="utf-8",
        )
        command = [chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--allow-file-access-from-files",
                   "--virtual-time-budget=300000", f"--user-data-dir={work}/profile"]
        if screenshot:
            command += [f"--screenshot={screenshot}", f"--window-size={window[0]},{window[1]}", page.as_uri()]
            subprocess.run(command, capture_output=True, timeout=600, check=True)
            return []
        dom = subprocess.run(command + ["--dump-dom", page.as_uri()], capture_output=True, text=True, timeout=600,
                             check=True).stdout
    found = re.search(r'<pre id="result">(.*?)</pre>', dom, re.S)
    if not found or found.group(1) == "pending":
        sys.exit("the page did not finish rendering")
    return json.loads(html.unescape(found.group(1)))


# ---- what quillrun writes --------------------------------------------------------------------------------


def ok(inputs: dict[str, Any], variant: dict[str, Any]) -> dict[str, Any]:
    return {"v": 1}


def fail(inputs: dict[str, Any], variant: dict[str, Any]) -> dict[str, Any]:
    raise ValueError("bad row")


def pipeline_text() -> str:
    """The diagram examples/pipeline.py writes to pipeline.md."""
    with tempfile.TemporaryDirectory() as work:
        subprocess.run([sys.executable, str(ROOT / "examples" / "pipeline.py")], cwd=work, check=True,
                       capture_output=True)
        text = (Path(work) / "pipeline.md").read_text(encoding="utf-8")
    return text.split("```mermaid\n", 1)[1].split("```", 1)[0]


# Labels and variable names that each once broke or restyled a diagram.
AWKWARD = {
    "source": 'say "hi" `code` %%{init: {"theme": "forest"}}%%',
    "var": "rows[0]",
    "call": "f(x)",
    "braces": "{a: 1}",
    "pipe": "l|r",
    "markup": "fails <b>here</b> & #1",
    "entity": "#quot; stays as typed",
    "lines": "right: (a) [b] {c}\nnext line\r\nthird",
    "path": "C:\\data\\in.csv; 50% done",
    "syntax": "end --> graph TD :::ran; click 0 call x()",
}


def run_dag(awkward: bool = True) -> quillrun.PyDag:
    """Branches, a join, a failing node in a branch, a node outside a join;
    labels and names with quotes, markup, brackets, blanks and line breaks, or
    (not awkward) plain ones."""
    def name(key: str, plain: str) -> str:
        return AWKWARD[key] if awkward else plain

    g = quillrun.PyGraph()
    g.add(ok, name("source", "say hi"), outputs={"v": name("var", "a")})
    left, right, middle = quillrun.PyGraph(), quillrun.PyGraph(), quillrun.PyGraph()
    left.add(ok, "" if awkward else "left", inputs={name("var", "a"): name("call", "x")}, outputs={"v": name("pipe", "l")})
    left.add(fail, name("markup", "fails here"), inputs={name("pipe", "l"): name("pipe", "l")})
    right.add(ok, name("lines", "right"), outputs={"v": "r"})
    middle.add(ok, name("entity", "middle"), outputs={"v": name("braces", "m")})
    middle.add(ok, name("syntax", "middle 2"), inputs={name("braces", "m"): name("braces", "m")},
               outputs={"v": name("braces", "m")})
    ids = [g.branch(left), g.branch(right), g.branch(middle)]
    g.join(*ids)
    g.add(ok, name("path", "after the join"), inputs={"r": "r", name("braces", "m"): "m"}, outputs={"v": "out"})
    g.add(None, "never reached")
    return g.build()


def wide_dag(branches: int, length: int, failing: int | None = None) -> quillrun.PyDag:
    """A load node, `branches` parallel chains of `length` nodes each reading
    what the node before wrote, joined by a report: the shape that spreads
    sideways top down. With `failing`, the first node of that branch fails."""
    g = quillrun.PyGraph()
    g.add(lambda i, v: {"rows": [1, 2]}, "load", outputs={"rows": "rows"})
    ids = []
    for b in range(branches):
        sub = quillrun.PyGraph()
        for k in range(length):
            source = "rows" if k == 0 else f"b{b}_{k - 1}"
            function = fail if (b == failing and k == 0) else (lambda i, v: {"v": 1})
            sub.add(function, f"branch {b} step {k}", inputs={source: source}, outputs={"v": f"b{b}_{k}"})
        ids.append(g.branch(sub))
    g.join(*ids)
    g.add(lambda i, v: {"r": 1}, "report", inputs={f"b{b}_{length - 1}": f"b{b}_{length - 1}" for b in range(3)},
          outputs={"r": "report"})
    return g.build()


def node_labels(dag: quillrun.PyDag) -> dict[str, str]:
    return {str(n.id): n.label if n.label is not None else f"Node {n.id}" for n in dag.nodes}


def drawn_label(text: str) -> str:
    """A label as the browser's text shows it: line breaks are <br/>, an
    empty label a blank."""
    return re.sub(r"\r\n|\r|\n", "", text).strip()


def dag_edges(dag: quillrun.PyDag) -> list[tuple[str, str]]:
    return sorted((str(dep), str(n.id)) for n in dag.nodes for dep in dict.fromkeys(n.dependencies))


def edge_labels(dag: quillrun.PyDag, rendering: bool) -> list[str]:
    """The text of each labelled edge: what the dependency writes and the
    node reads; the diagrams that always render name a variable once when
    it keeps its name."""
    nodes = {n.id: n for n in dag.nodes}
    labels = []
    for node in dag.nodes:
        for dep in dict.fromkeys(node.dependencies):
            written = set(nodes[dep].outputs.values())
            parts = [ctx if rendering and ctx == param else f"{ctx} \u2192 {param}"
                     for ctx, param in node.inputs.items() if ctx in written]
            if parts:
                labels.append(drawn_label("".join(parts)))
    return sorted(labels)


def parse_class_defs(text: str) -> dict[str, dict[str, str]]:
    defs: dict[str, dict[str, str]] = {}
    for line in text.splitlines():
        if line.startswith("    classDef "):
            _, name, spec = line.strip().split(" ", 2)
            defs[name] = dict(item.split(":", 1) for item in spec.split(","))
    return defs


def parse_classes(text: str) -> dict[str, str]:
    classes: dict[str, str] = {}
    for line in text.splitlines():
        if line.startswith("    class "):
            _, ids, name = line.split()
            classes.update((i, name) for i in ids.split(","))
        elif line.startswith("        legend_"):
            node, name = line.strip().split(":::")
            classes[node.split("[", 1)[0]] = name
    return classes


def rgb(colour: str) -> tuple[float, float, float]:
    if colour.startswith("#"):
        return tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))  # type: ignore[return-value]
    return tuple(float(v) for v in re.findall(r"[\d.]+", colour)[:3])  # type: ignore[return-value]


def contrast(a: str, b: str) -> float:
    def luminance(colour: str) -> float:
        channels = [c / 255 for c in rgb(colour)]
        lin = [c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4 for c in channels]
        return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2]

    hi, lo = sorted((luminance(a), luminance(b)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


def unfilled(fill: str) -> bool:
    return fill in ("none", "transparent") or fill.startswith("rgba(") and fill.endswith(", 0)")


def text_contrast(node: dict[str, Any], theme: str, behind: tuple[str, ...] = ()) -> float:
    """The worst contrast of a node's text: against its fill, or, when it has
    none, against what is behind it (`behind`, or every page of its theme)."""
    backgrounds = (behind or PAGES[theme]) if unfilled(node["fill"]) else (node["fill"],)
    return min(contrast(node["color"], b) for b in backgrounds)


def drawn_id(node: dict[str, Any]) -> str:
    return re.search(r"flowchart-(.+)-\d+$", node["id"]).group(1)  # type: ignore[union-attr]


def drawn_edges(result: dict[str, Any]) -> list[tuple[str, str]]:
    edges = []
    for edge in result["edges"]:
        if edge.startswith("L_legend_"):
            continue  # the invisible arrow that places the legend
        a, b = re.search(r"L_(\d+)_(\d+)_\d+$", edge).groups()  # type: ignore[union-attr]
        edges.append((a, b))
    return sorted(edges)


class Report:
    def __init__(self) -> None:
        self.failures: list[str] = []

    def check(self, condition: bool, what: str, quiet: bool = False) -> None:
        if not quiet or not condition:
            print(("ok    " if condition else "FAIL  ") + what)
        if not condition:
            self.failures.append(what)


@dataclass
class Case:
    """A diagram to draw, and what it must show."""
    name: str
    text: str
    dag: quillrun.PyDag
    rendering: bool  # written to always render (diagram(), Run): labels as given, contrast checked
    states: dict[str, str] | None = None  # a run diagram's node id -> class
    initialize: dict[str, Any] = field(default_factory=dict)

    def page_case(self) -> dict[str, Any]:
        return {"name": self.name, "text": self.text, "initialize": self.initialize}


def run_states(run: quillrun.Run, dag: quillrun.PyDag, needed: tuple[bool, ...] | None = None) -> dict[str, str]:
    """The class each node of `run` must be drawn in."""
    states = {str(n.id): ("not_needed" if needed is not None and not needed[n.id] else "not_reached")
              for n in dag.nodes}
    states.update((str(n.id), "ran" if n.ok else "failed") for n in run.nodes)
    states.update((str(s.id), "skipped") for s in run.skipped)
    return states


def check_case(report: Report, case: Case, result: dict[str, Any]) -> None:
    where = f"{case.name} [{result['theme']}]"
    if "error" in result:
        report.check(False, f"{where}: parses and draws ({result['error'].splitlines()[0]})")
        return
    quiet = len(case.dag.nodes) > 100
    nodes = {drawn_id(n): n for n in result["nodes"]}
    displayed = node_labels(case.dag)
    legend = {i: n for i, n in nodes.items() if i.startswith("legend_")}
    dag_nodes = {i: n for i, n in nodes.items() if i not in legend}
    report.check(sorted(dag_nodes) == sorted(displayed), f"{where}: draws all {len(displayed)} nodes")
    wrong = [i for i in displayed if i in nodes and drawn_label(nodes[i]["label"] or "") != drawn_label(displayed[i])]
    report.check(not wrong, f"{where}: every label reads as given")
    for i in wrong[:5]:
        print(f"        node {i}: drawn {nodes[i]['label']!r}, given {displayed[i]!r}")
    edges = dag_edges(case.dag)
    report.check(drawn_edges(result) == edges, f"{where}: draws all {len(edges)} edges")
    drawn_labels = sorted(drawn_label(t) for t in result["edgeLabels"])
    wanted_labels = edge_labels(case.dag, case.rendering)
    report.check(drawn_labels == wanted_labels, f"{where}: every edge label reads as given")
    if drawn_labels != wanted_labels:
        print(f"        drawn {sorted(set(drawn_labels) - set(wanted_labels))[:5]}, "
              f"given {sorted(set(wanted_labels) - set(drawn_labels))[:5]}")
    if not case.rendering:
        for i, node in sorted(dag_nodes.items()):
            if not unfilled(node["fill"]) and node["color"]:
                print(f"info  {where}: node {i} text contrast {text_contrast(node, result['theme']):.1f}:1")
        return
    defs = parse_class_defs(case.text)
    classes = parse_classes(case.text)
    if case.states is not None:
        report.check(all(classes.get(i) == s for i, s in case.states.items()),
                     f"{where}: every node in the class of its state")
        counts: dict[str, int] = {}
        for state in case.states.values():
            counts[state] = counts.get(state, 0) + 1
        shown = {i.removeprefix("legend_"): drawn_label(n["label"] or "") for i, n in legend.items()}
        report.check(sorted(shown) == sorted(counts) and all(shown[s].startswith(f"{c} ") for s, c in counts.items()),
                     f"{where}: the legend names each state drawn with its count {counts}")
    # Every node drawn as its class says, its text readable in this theme.
    for i, node in sorted(nodes.items()):
        name = classes.get(i)
        if name is None:
            continue
        style = defs[name]
        fill_right = (unfilled(node["fill"]) if style["fill"] == "none" else rgb(node["fill"]) == rgb(style["fill"]))
        report.check(fill_right and rgb(node["stroke"]) == rgb(style["stroke"]),
                     f"{where}: node {i} drawn as class {name}", quiet)
        if "stroke-width" in style:
            report.check(node["strokeWidth"] == style["stroke-width"], f"{where}: node {i} has a {style['stroke-width']}"
                         " border", quiet)
        if "stroke-dasharray" in style:
            dash = [float(v) for v in re.findall(r"[\d.]+", node["dash"] or "")]
            report.check(dash == [float(v) for v in style["stroke-dasharray"].split()],
                         f"{where}: node {i} has a dashed border", quiet)
        # The legend's boxes stand on the legend's own fill.
        behind = tuple(c["fill"] for c in result["clusters"] if i.startswith("legend_") and not unfilled(c["fill"]))
        ratio = text_contrast(node, result["theme"], behind)
        report.check(ratio >= MIN_CONTRAST, f"{where}: node {i} ({name}) text contrast {ratio:.1f}:1", quiet)
    plain = [n for i, n in nodes.items() if classes.get(i) == "ran"]
    for i, node in nodes.items():
        if classes.get(i) == "failed":
            width = float(node["strokeWidth"].rstrip("px"))
            report.check(all(width >= 3 * float(n["strokeWidth"].rstrip("px")) for n in plain),
                         f"{where}: failed node {i} has a border at least 3x as thick as a ran node", quiet)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("mermaid_js", type=Path)
    parser.add_argument("--screenshots", type=Path, help="also save the run diagrams in each theme as PNG here")
    args = parser.parse_args()
    report = Report()
    import _quillrun_testcore as core  # built with the test-only module by check-diagrams.sh

    sys.path.insert(0, str(ROOT / "examples"))
    from pipeline import build_pipeline  # type: ignore[import-not-found]

    # Cases drawn and checked node by node.
    cases: list[Case] = []
    pipeline_dag = build_pipeline()
    cases.append(Case("pipeline example (PyDag.to_mermaid)", pipeline_text(), pipeline_dag, False))
    plain_dag = run_dag(awkward=False)
    cases.append(Case("branches and joins (PyDag.to_mermaid)", plain_dag.to_mermaid(), plain_dag, False))
    awkward = run_dag()
    cases.append(Case("awkward names (PyDag.diagram)", awkward.diagram(), awkward, True))
    cases.append(Case("awkward names, left to right (PyDag.diagram)", awkward.diagram(direction="LR"), awkward, True))

    try:
        awkward.run()
    except quillrun.NodeError as error:
        stopped = error.run
    assert stopped is not None
    cases.append(Case("run stopped at a failure (Run.to_mermaid)", stopped.to_mermaid(), awkward, True,
                      run_states(stopped, awkward)))
    continued = awkward.run(on_error="continue")
    cases.append(Case("run, on_error=continue", continued.to_mermaid(), awkward, True, run_states(continued, awkward)))
    skipping = awkward.run(on_error="skip")
    cases.append(Case("run, on_error=skip", skipping.to_mermaid(), awkward, True, run_states(skipping, awkward)))
    cases.append(Case("run, on_error=skip, left to right", skipping.diagram(direction="LR"), awkward, True,
                      run_states(skipping, awkward)))
    asked = ["r"]
    scoped = awkward.run(results=asked, on_error="skip")
    needed = awkward._run_scope("skip", asked, None)[1]
    cases.append(Case("run, results=", scoped.to_mermaid(), awkward, True, run_states(scoped, awkward, needed)))

    # Every state at once, cached included (as the cache will mark nodes).
    every = [{"id": k, "deps": [k - 1] if k else [], "label": f"step {k}", "outputs": {"o": f"v{k}"},
              "inputs": {f"v{k - 1}": f"v{k - 1}"} if k else {}} for k in range(6)]
    outcomes = ["ran", "cached", "failed", "skipped", "not_needed", "not_reached"]
    every_dag = core.make_dag(every)
    for direction in ("TD", "LR"):
        cases.append(Case(f"every state, {direction}", core.run_diagram(every, outcomes, direction, True), every_dag,
                          True, {str(k): s for k, s in enumerate(outcomes)}))

    # Large runs: 1,000 nodes with a failure skipping a branch, and the
    # 201-node shape that spread 9,100 px wide top down.
    big = wide_dag(111, 9, failing=7)
    big_run = big.run(on_error="skip")
    big_text = big_run.to_mermaid()
    print(f"info  1,000-node run: {len(big.nodes)} nodes, {len(big_text):,} characters, "
          f"{sum(1 for n in big.nodes for _ in n.dependencies)} edges")
    cases.append(Case("1,000-node run, on_error=skip", big_text, big, True, run_states(big_run, big), RAISED))
    wide = wide_dag(50, 4)
    wide_run = wide.run()
    cases.append(Case("201-node run, top down", wide_run.diagram(direction="TD"), wide, True,
                      run_states(wide_run, wide)))
    cases.append(Case("201-node run, left to right", wide_run.diagram(direction="LR"), wide, True,
                      run_states(wide_run, wide)))

    # Cases whose outcome the README states: the PyDag text as specified.
    empty = quillrun.PyGraph()
    empty.add(None, "")
    quoted = quillrun.PyGraph()
    quoted.add(None, 'say "hi"')
    chain = quillrun.PyGraph()
    for _ in range(502):
        chain.add()
    chain_text = chain.build().to_mermaid()
    stated = [
        {"name": "PyDag.to_mermaid, empty label", "text": empty.build().to_mermaid()},
        {"name": "PyDag.to_mermaid, label with a quote", "text": quoted.build().to_mermaid()},
        {"name": "501 edges", "text": chain_text},
        {"name": "501 edges, maxEdges in an init directive", "text": '%%{init: {"maxEdges": 5000}}%%\n' + chain_text},
        {"name": "501 edges, maxEdges in front matter", "text": "---\nconfig:\n  maxEdges: 5000\n---\n" + chain_text},
        {"name": "501 edges, mermaid.initialize({maxEdges: 5000})", "text": chain_text,
         "initialize": {"maxEdges": 5000}},
        {"name": "1,000-node run with Mermaid's default limits", "text": big_text},
    ]

    start = time.monotonic()
    results = browser(args.mermaid_js, [c.page_case() for c in cases] + stated, THEMES)
    print(f"info  rendered {len(results)} diagrams in {time.monotonic() - start:.0f} s")
    by_case = {(r["name"], r["theme"]): r for r in results}
    for case in cases:
        for theme in THEMES:
            check_case(report, case, by_case[case.name, theme])
    for theme in THEMES:
        for name in ("201-node run, top down", "201-node run, left to right"):
            size = by_case[name, theme].get("size")
            print(f"info  [{theme}] {name}: drawn {size[0]} x {size[1]} px" if size else f"info  {name}: not drawn")

    for theme in THEMES:
        def outcome(name: str) -> dict[str, Any]:
            return by_case[name, theme]

        where = f"[{theme}]"
        report.check("Parse error" in outcome("PyDag.to_mermaid, empty label").get("error", ""),
                     f"{where} PyDag.to_mermaid with an empty label does not parse (as the README says)")
        drawn = outcome("PyDag.to_mermaid, label with a quote").get("nodes", [{}])[0].get("label")
        report.check(drawn == "say hi", f"{where} PyDag.to_mermaid draws 'say \"hi\"' as {drawn!r} (as the README says)")
        # Mermaid counts up to the limit before it refuses.
        limit = "Edge limit exceeded. 500 edges found, but the limit is 500."
        for name in ("501 edges", "501 edges, maxEdges in an init directive", "501 edges, maxEdges in front matter"):
            error = outcome(name).get("error", "drawn")
            report.check(error.startswith(limit), f"{where} {name}: refused with '{limit}' ({error[:80]!r})")
        raised_limit = outcome("501 edges, mermaid.initialize({maxEdges: 5000})")
        report.check("error" not in raised_limit and len(raised_limit["edges"]) == 501,
                     f"{where} 501 edges with mermaid.initialize({{maxEdges: 5000}}): drawn")
        refused = outcome("1,000-node run with Mermaid's default limits").get("error", "drawn")
        report.check(refused != "drawn", f"{where} the 1,000-node run needs the raised limits ({refused[:60]!r})")

    if args.screenshots:
        args.screenshots.mkdir(parents=True, exist_ok=True)
        shown = [("run-skip", "run, on_error=skip", (1100, 900)), ("run-results", "run, results=", (1100, 900)),
                 ("every-state", "every state, TD", (900, 1000)), ("every-state-lr", "every state, LR", (1500, 500)),
                 ("wide-lr", "201-node run, left to right", (1600, 2400))]
        for file, name, window in shown:
            case = next(c for c in cases if c.name == name)
            for theme, background in (("default", "white"), ("dark", "#1e1e1e")):
                path = args.screenshots / f"{file}-{theme}.png"
                browser(args.mermaid_js, [case.page_case()], (theme,), screenshot=path, background=background,
                        window=window)
                print(f"saved {path}")

    print(f"{len(report.failures)} failed" if report.failures else "all diagram checks passed")
    return 1 if report.failures else 0


if __name__ == "__main__":
    sys.exit(main())
