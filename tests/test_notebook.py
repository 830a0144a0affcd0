"""A PyDag and a Run at the end of a notebook cell show as their diagrams, and
run(progress=True) draws the notebook's own progress bar, in a notebook that
a real Jupyter kernel executes (nbclient, ipykernel)."""

import pytest

nbformat = pytest.importorskip("nbformat")
nbclient = pytest.importorskip("nbclient")
pytest.importorskip("ipykernel")

BUILD = """\
import quillrun

def fails(i, v):
    raise ValueError("no rows")

g = quillrun.PyGraph()
g.add(lambda i, v: {"rows": [1, 2]}, "load rows[0:2]", outputs={"rows": "rows"})
for label in ("f(rows)", "count", "sum"):
    sub = quillrun.PyGraph()
    sub.add(fails if label == "f(rows)" else (lambda i, v: {"n": 2}), label, inputs={"rows": "rows"})
    g.branch(sub)
dag = g.build()
"""


@pytest.mark.slow
def test_a_notebook_shows_the_diagrams_and_its_own_progress_bar(tmp_path):
    cells = [BUILD, "dag", "run = dag.run(on_error='continue')\nrun",
             "print(dag.diagram())\nprint(run.diagram())", "dag.run(progress=True, on_error='skip').context"]
    notebook = nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(source) for source in cells])
    nbclient.NotebookClient(notebook, timeout=120, kernel_name="python3",
                            resources={"metadata": {"path": str(tmp_path)}}).execute()
    outputs = [cell.outputs for cell in notebook.cells]
    printed = "".join(o.text for o in outputs[3] if o.output_type == "stream")
    dag_text, run_text = printed.split("\n\n")[0] + "\n", printed.split("\n\n")[1].strip("\n") + "\n"
    for shown, text in ((outputs[1], dag_text), (outputs[2], run_text)):
        (result,) = [o for o in shown if o.output_type == "execute_result"]
        assert result.data["text/vnd.mermaid"] == text
        assert result.data["text/markdown"] == f"```mermaid\n{text}```\n"
    assert dag_text.startswith("flowchart LR")  # three branches off one node: wider than deep
    assert "class 1 failed" in run_text and 'legend_failed["1 failed"]' in run_text
    assert outputs[2][0].data["text/plain"].startswith("<quillrun.Run: 4 nodes ran, 1 failed, 0 skipped, ")
    # tqdm.auto in a kernel: a widget, not text on stderr.
    assert any("application/vnd.jupyter.widget-view+json" in o.get("data", {}) for o in outputs[4])
    assert not any(o.output_type == "stream" and o.name == "stderr" for o in outputs[4])
