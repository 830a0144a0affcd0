"""The examples run as a user would run them, and the stubs match the module."""

import ast
import inspect
import subprocess
import sys
from pathlib import Path

import pytest

import quillrun

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def run(*args, cwd=None):
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=300, cwd=cwd)


def test_pipeline_example(tmp_path):
    diagram = tmp_path / "pipeline.md"
    result = run(str(EXAMPLES / "pipeline.py"), str(diagram), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "orders" in result.stdout and "top products:" in result.stdout
    text = diagram.read_text(encoding="utf-8")
    assert text.startswith("# The example pipeline\n\n```mermaid\ngraph TD\n") and text.endswith("```\n")


@pytest.mark.parametrize(
    "name, expected",
    [
        ("features.py", "with segments given, ran: amount, customer, segment_revenue, table"),
        ("branches.py", "{'max': 8, 'min': 1, 'numbers': [5, 3, 8, 1], 'sorted': [1, 3, 5, 8], 'total': 17}"),
        ("errors.py", "result: {'value': 10, 'seen': 10}"),
        ("parallel_io.py", "parallel=True  max_threads=2"),
    ],
)
def test_other_examples(tmp_path, name, expected):
    result = run(str(EXAMPLES / name), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert expected in result.stdout


def test_dask_example(tmp_path):
    pytest.importorskip("distributed")
    result = run(str(EXAMPLES / "on_dask.py"), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "top products:" in result.stdout and "ran on tcp://127.0.0.1:" in result.stdout


def test_stubs_match_the_module(tmp_path):
    pytest.importorskip("mypy")
    result = run("-m", "mypy.stubtest", "quillrun", "quillrun_cache", cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_stub_docstrings_say_what_the_module_says():
    # stubtest compares signatures only: an editor shows the stub's words.
    stub = ast.parse((EXAMPLES.parent / "stubs" / "quillrun-stubs" / "__init__.pyi").read_text())
    differ = []
    for cls in (node for node in stub.body if isinstance(node, ast.ClassDef) and hasattr(quillrun, node.name)):
        for member in (node for node in cls.body if isinstance(node, ast.FunctionDef)):
            said = ast.get_docstring(member)
            runtime = getattr(getattr(quillrun, cls.name), member.name, None)
            if said and runtime is not None and not inspect.cleandoc(runtime.__doc__ or "").endswith(said):
                differ.append(f"{cls.name}.{member.name}")
    assert differ == []


def test_examples_type_check_strictly(tmp_path):
    pytest.importorskip("mypy")
    result = run("-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(EXAMPLES), cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_stubs_catch_misuse(tmp_path):
    pytest.importorskip("mypy")
    bad = tmp_path / "bad.py"
    bad.write_text(
        "import quillrun\n"
        "g = quillrun.PyGraph()\n"
        "g.add(label=3)\n"
        "n: str = g.branch(quillrun.PyGraph())\n"
        "g.build().execute(parallel=1)\n",
        encoding="utf-8",
    )
    result = run("-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(bad), cwd=tmp_path)
    assert result.returncode == 1
    assert result.stdout.count("error:") == 3, result.stdout
