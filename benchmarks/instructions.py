"""Instructions per node, counted by callgrind: repeatable whatever else the
machine is doing, unlike times.

    .venv/bin/python benchmarks/instructions.py          # needs valgrind (Debian: apt-get install valgrind)

For each way of running a chain of trivial Python nodes, the instructions of
three runs minus those of one run, over two runs' worth of nodes: what one
more run costs per node, without start-up and graph building.
"""

from __future__ import annotations

import re
import subprocess
import sys
import textwrap

N = 20_000

PROBE = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, {bench_dir!r})
    from bench import chain_spec, plain_executor, quillrun_dag
    spec = chain_spec({n})
    dag = quillrun_dag(spec)
    run = {{
        "execute()": dag.execute,
        "run()": dag.run,
        "execute(parallel=True)": lambda: dag.execute(parallel=True),
        "plain-Python executor": lambda: plain_executor(spec),
    }}[sys.argv[1]]
    for _ in range(int(sys.argv[2])):
        run()
    """
)


def instructions(system: str, runs: int) -> int:
    from pathlib import Path

    source = PROBE.format(bench_dir=str(Path(__file__).resolve().parent), n=N)
    result = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, "-c", source, system,
         str(runs)],
        capture_output=True, text=True, check=True,
    )
    return int(re.search(r"Collected : (\d+)", result.stderr).group(1))


def measure() -> dict[str, float]:
    """Instructions per node of each system."""
    rows = {}
    for system in ("execute()", "run()", "execute(parallel=True)", "plain-Python executor"):
        rows[system] = (instructions(system, 3) - instructions(system, 1)) / (2 * N)
        print(f"{system:<24} {rows[system]:8.0f} instructions per node", flush=True)
    return rows


def main() -> None:
    rows = measure()
    base = rows["execute()"]
    for system, count in rows.items():
        print(f"{system:<24} {count / base:5.2f} x execute()")


if __name__ == "__main__":
    main()
