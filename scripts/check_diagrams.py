"""Renders the Mermaid text quillrun writes in headless Chromium with Mermaid 11
and checks what the browser drew: every node with its label, every edge, and
the styles of the run diagram, in Mermaid's light and dark themes.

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
from pathlib import Path
from typing import Any

import quillrun

ROOT = Path(__file__).resolve().parent.parent
THEMES = ("default", "dark")
# WCAG's minimum contrast for normal text.
MIN_CONTRAST = 4.5

# The page renders each case as a page would (mermaid.run over <pre> blocks),
# once per theme, and reports the drawn nodes, edges and styles as JSON.
PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><script src="mermaid.min.js"></script></head>
<body style="background: BACKGROUND"><div id="host"></div><pre id="result">pending</pre><script>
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
        result.nodes = [...svg.querySelectorAll("g.node")].map(node => {
          const shape = getComputedStyle(shapeOf(node));
          const label = node.querySelector(".nodeLabel") || node.querySelector("text");
          return {id: node.id, label: label ? label.textContent : null, fill: shape.fill, stroke: shape.stroke,
                  strokeWidth: shape.strokeWidth, color: label ? getComputedStyle(label).color : null};
        });
        result.edges = [...svg.querySelectorAll("path.flowchart-link")].map(p => p.getAttribute("data-id") || p.id);
        result.edgeLabels = [...svg.querySelectorAll("g.edgeLabel")].map(e => e.textContent).filter(t => t);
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
            background: str = "white") -> list[dict[str, Any]]:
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
                   "--virtual-time-budget=120000"]
        if screenshot:
            command += [f"--screenshot={screenshot}", "--window-size=900,1100", page.as_uri()]
            subprocess.run(command, capture_output=True, timeout=300, check=True)
            return []
        dom = subprocess.run(command + ["--dump-dom", page.as_uri()], capture_output=True, text=True, timeout=300,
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


def run_dag(awkward: bool = True) -> quillrun.PyDag:
    """Branches, a join, a failing node in a branch; labels and names with
    quotes, markup and blanks, or (not awkward) plain ones."""
    def name(text: str, plain: str) -> str:
        return text if awkward else plain

    g = quillrun.PyGraph()
    g.add(ok, name('say "hi"', "say hi"), outputs={"v": name('a "quoted" var', "a")})
    left, right, middle = quillrun.PyGraph(), quillrun.PyGraph(), quillrun.PyGraph()
    left.add(ok, name("", "left"), inputs={name('a "quoted" var', "a"): "x"}, outputs={"v": name("l|r", "l")})
    left.add(fail, name("fails <b>here</b> & #1", "fails here"), inputs={name("l|r", "l"): "x"})
    right.add(ok, "right: (a) [b] {c}\nnext line" if awkward else "right", outputs={"v": "r"})
    middle.add(ok, name("#quot; stays as typed", "middle"), outputs={"v": "m"})
    ids = [g.branch(left), g.branch(right), g.branch(middle)]
    g.join(*ids)
    g.add(ok, "after the join", inputs={"r": "r", "m": "m"})
    g.add(None, "never reached")
    return g.build()


def node_labels(dag: quillrun.PyDag) -> dict[int, str]:
    return {n.id: n.label if n.label is not None else f"Node {n.id}" for n in dag.nodes}


def dag_edges(dag: quillrun.PyDag) -> list[tuple[int, int]]:
    return sorted((dep, n.id) for n in dag.nodes for dep in dict.fromkeys(n.dependencies))


def edge_labels(dag: quillrun.PyDag) -> list[str]:
    """The text of each labelled edge: what the dependency writes and the node reads."""
    nodes = {n.id: n for n in dag.nodes}
    labels = []
    for node in dag.nodes:
        for dep in dict.fromkeys(node.dependencies):
            written = set(nodes[dep].outputs.values())
            text = "".join(f"{ctx} \u2192 {param}" for ctx, param in node.inputs.items() if ctx in written)
            if text:
                labels.append(text)
    return sorted(labels)


def parse_styles(text: str) -> dict[int, dict[str, str]]:
    styles: dict[int, dict[str, str]] = {}
    for line in text.splitlines():
        if line.startswith("    style "):
            _, node, spec = line.split()
            styles[int(node)] = dict(item.split(":", 1) for item in spec.split(","))
    return styles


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


def drawn_id(node: dict[str, Any]) -> int:
    return int(re.search(r"flowchart-(\d+)-\d+$", node["id"]).group(1))  # type: ignore[union-attr]


def drawn_edges(result: dict[str, Any]) -> list[tuple[int, int]]:
    edges = []
    for edge in result["edges"]:
        a, b = re.search(r"L_(\d+)_(\d+)_\d+$", edge).groups()  # type: ignore[union-attr]
        edges.append((int(a), int(b)))
    return sorted(edges)


class Report:
    def __init__(self) -> None:
        self.failures: list[str] = []

    def check(self, condition: bool, what: str) -> None:
        print(("ok    " if condition else "FAIL  ") + what)
        if not condition:
            self.failures.append(what)


def check_drawing(report: Report, result: dict[str, Any], dag: quillrun.PyDag, text: str,
                  displayed: dict[int, str], run_diagram: bool) -> None:
    where = f"{result['name']} [{result['theme']}]"
    if "error" in result:
        report.check(False, f"{where}: parses and draws ({result['error'].splitlines()[0]})")
        return
    nodes = {drawn_id(n): n for n in result["nodes"]}
    report.check(sorted(nodes) == sorted(displayed), f"{where}: draws all {len(displayed)} nodes")
    labels_right = all((nodes[i]["label"] or "").strip() == displayed[i].strip() for i in displayed if i in nodes)
    report.check(labels_right, f"{where}: every label reads as given")
    if not labels_right:
        for i in displayed:
            if i in nodes and (nodes[i]["label"] or "").strip() != displayed[i].strip():
                print(f"        node {i}: drawn {nodes[i]['label']!r}, given {displayed[i]!r}")
    report.check(drawn_edges(result) == dag_edges(dag), f"{where}: draws all {len(dag_edges(dag))} edges")
    report.check(sorted(result["edgeLabels"]) == edge_labels(dag), f"{where}: every edge label reads as given")
    styles = parse_styles(text)
    for node_id, style in styles.items():
        drawn = nodes[node_id]
        fill_right = rgb(drawn["fill"]) == rgb(style["fill"])
        report.check(fill_right, f"{where}: node {node_id} filled {style['fill']}")
        if "stroke-width" in style:
            report.check(drawn["strokeWidth"] == style["stroke-width"],
                         f"{where}: node {node_id} has a {style['stroke-width']} border")
        ratio = contrast(drawn["color"], drawn["fill"])
        if run_diagram:
            report.check(ratio >= MIN_CONTRAST, f"{where}: node {node_id} text contrast {ratio:.1f}:1")
        else:
            print(f"info  {where}: node {node_id} text contrast {ratio:.1f}:1")
    if run_diagram:
        failed = [i for i, s in styles.items() if s.get("stroke") == "#b71c1c"]
        plain = [n for i, n in nodes.items() if i not in styles]
        for i in failed:
            thicker = all(float(nodes[i]["strokeWidth"].rstrip("px")) >= 3 * float(n["strokeWidth"].rstrip("px"))
                          for n in plain)
            report.check(thicker, f"{where}: failed node {i} has a border at least 3x as thick as a plain node")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("mermaid_js", type=Path)
    parser.add_argument("--screenshots", type=Path, help="also save the run diagram in each theme as PNG here")
    args = parser.parse_args()
    report = Report()

    # Cases drawn and checked node by node.
    pipeline = pipeline_text()
    join_dag = run_dag()
    raised = None
    try:
        join_dag.run()
    except quillrun.NodeError as error:
        raised = error
    assert raised is not None and raised.run is not None
    checked: list[tuple[str, str, quillrun.PyDag, dict[int, str], bool]] = []
    sys.path.insert(0, str(ROOT / "examples"))
    from pipeline import build_pipeline  # type: ignore[import-not-found]

    pipeline_dag = build_pipeline()
    checked.append(("pipeline example (PyDag.to_mermaid)", pipeline, pipeline_dag, node_labels(pipeline_dag), False))
    plain_dag = run_dag(awkward=False)
    checked.append(("branches and joins (PyDag.to_mermaid)", plain_dag.to_mermaid(), plain_dag, node_labels(plain_dag),
                    False))
    checked.append(("run diagram, stopped at a failure", raised.run.to_mermaid(), join_dag, node_labels(join_dag),
                    True))
    checked.append(("run diagram, on_error=continue", join_dag.run(on_error="continue").to_mermaid(), join_dag,
                    node_labels(join_dag), True))
    try:
        skipping = join_dag.run(on_error="skip")  # type: ignore[arg-type]
    except (TypeError, ValueError):
        print("info  this build has no on_error='skip': no diagram with skipped nodes")
    else:
        checked.append(("run diagram, on_error=skip", skipping.to_mermaid(), join_dag, node_labels(join_dag), True))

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
    ]

    cases = [{"name": name, "text": text} for name, text, *_ in checked] + stated
    results = browser(args.mermaid_js, cases, THEMES)
    by_case = {(r["name"], r["theme"]): r for r in results}
    for name, text, dag, displayed, run_diagram in checked:
        for theme in THEMES:
            check_drawing(report, by_case[name, theme], dag, text, displayed, run_diagram)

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

    if args.screenshots:
        args.screenshots.mkdir(parents=True, exist_ok=True)
        shown = [{"name": name, "text": text} for name, text, *_ in checked if "run diagram" in name][:1]
        for theme, background in (("default", "white"), ("dark", "#1e1e1e")):
            path = args.screenshots / f"run-diagram-{theme}.png"
            browser(args.mermaid_js, shown, (theme,), screenshot=path, background=background)
            print(f"saved {path}")

    print(f"{len(report.failures)} failed" if report.failures else "all diagram checks passed")
    return 1 if report.failures else 0


if __name__ == "__main__":
    sys.exit(main())
