"""The README says what runs: every ```python block in it is executed, and every
print(...) line with a trailing comment must print what the comment claims.

The convention, for README authors:
- `print(x)  # OUTPUT` claims that the line prints exactly OUTPUT (one line);
  `# OUTPUT: more words` adds an explanation after a colon and a space.
- A comment starting with "prints " describes the output instead of quoting it
  (for long or varying output): `print(text)  # prints the diagram`.
- A block preceded by the line `<!-- not run: reason -->` is not executed.
The diagram block under "## The diagram" is what examples/pipeline.py writes;
`python tests/test_readme.py` rewrites it from the example.
"""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"


def python_blocks() -> list[tuple[int, str]]:
    """(line number of the first code line, code) of each block that is run."""
    lines = README.read_text(encoding="utf-8").splitlines()
    blocks = []
    for at, line in enumerate(lines):
        if line != "```python":
            continue
        if at > 0 and lines[at - 1].startswith("<!-- not run:"):
            continue
        end = lines.index("```", at + 1)
        blocks.append((at + 2, "\n".join(lines[at + 1 : end]) + "\n"))
    return blocks


CLAIM = re.compile(r"^\s*(?:print\(.*\))\s+#\s(?P<claim>.*)$")


def claims(code: str) -> dict[int, str]:
    """Line number within the block -> the output its comment claims."""
    found = {}
    for number, line in enumerate(code.splitlines(), start=1):
        match = CLAIM.match(line)
        if match and not match["claim"].startswith("prints "):
            found[number] = match["claim"]
    return found


def matches(claim: str, printed: str) -> bool:
    return claim == printed or claim.startswith(printed + ": ")


@pytest.mark.parametrize("first_line, code", python_blocks(), ids=lambda v: f"line {v}" if isinstance(v, int) else "")
def test_readme_block_prints_what_it_claims(first_line, code):
    printed: dict[int, list[str]] = {}
    compiled = compile(code, f"README.md block at line {first_line}", "exec")

    def record(*args, sep=" ", end="\n", file=None, flush=False):
        if file is not None and file not in (sys.stdout,):
            print(*args, sep=sep, end=end, file=file, flush=flush)
            return
        frame = sys._getframe(1)
        while frame is not None and frame.f_code.co_filename != compiled.co_filename:
            frame = frame.f_back
        line = frame.f_lineno if frame is not None else 0
        printed.setdefault(line, []).append(sep.join(map(str, args)))

    namespace = {"__name__": "__readme__", "print": record}
    exec(compiled, namespace)
    for number, claim in claims(code).items():
        where = f"README.md line {first_line + number - 1}"
        outputs = printed.get(number, [])
        assert len(outputs) == 1, f"{where}: printed {len(outputs)} times, expected once: {outputs}"
        assert matches(claim, outputs[0]), f"{where}: printed {outputs[0]!r}, the comment claims {claim!r}"


def test_readme_claims_are_checked():
    # The convention finds the claims it is meant to find.
    assert claims('print(x)   # {"a": 1}: the context\nprint(y)  # prints the text\nf(z)  # not a print\n') == {
        1: '{"a": 1}: the context'
    }
    assert matches('{"a": 1}: the context', '{"a": 1}') and not matches("['parse']", "['parse', 'divide']")


def pipeline_diagram(tmp_path: Path) -> str:
    written = tmp_path / "pipeline.md"
    subprocess.run([sys.executable, str(ROOT / "examples" / "pipeline.py"), str(written)], cwd=tmp_path, check=True,
                   capture_output=True, timeout=300)
    text = written.read_text(encoding="utf-8")
    return text[text.index("```mermaid\n") : text.rindex("```") + 3]


def readme_diagram(readme: str) -> str:
    section = readme[readme.index("\n## The diagram\n") :]
    return section[section.index("```mermaid\n") : section.index("\n```\n", section.index("```mermaid\n")) + 4]


def test_readme_diagram_is_what_the_example_writes(tmp_path):
    assert readme_diagram(README.read_text(encoding="utf-8")) == pipeline_diagram(tmp_path), (
        "the README's diagram is stale: run `.venv/bin/python tests/test_readme.py` to rewrite it"
    )


if __name__ == "__main__":
    import tempfile

    readme = README.read_text(encoding="utf-8")
    with tempfile.TemporaryDirectory() as work:
        fresh = pipeline_diagram(Path(work))
    README.write_text(readme.replace(readme_diagram(readme), fresh), encoding="utf-8")
    print("README.md: diagram block rewritten from examples/pipeline.py")
