"""Instructions per node, counted by callgrind: repeatable whatever else the
machine is doing, unlike times.

    .venv/bin/python benchmarks/instructions.py          # needs valgrind (Debian: apt-get install valgrind)

Beside quillrun and the plain-Python executor it counts the floor of the node
contract: benchmarks/floor/_quillrun_floor.c, compiled here on demand, which does
only what the contract forces per node (two fresh dicts, one call, the mapped
results into a dict context, the GIL released and taken back).

For each way of running a chain of trivial Python nodes, the instructions of
three runs minus those of one run, over two runs' worth of nodes: what one
more run costs per node, without start-up and graph building. The cyclic
garbage collector is off during the counted runs.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

N = 20_000

PROBE = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, {bench_dir!r})
    from bench import chain_spec, plain_executor, plain_nodes, quillrun_dag
    spec = chain_spec({n})
    plain = plain_nodes(spec)
    dag = quillrun_dag(spec)
    floor_nodes = [(f, i, o) for f, i, o in spec]
    run = {{
        "C floor": lambda: __import__("_quillrun_floor").run(floor_nodes),
        "execute()": dag.execute,
        "run()": dag.run,
        "plain-Python executor": lambda: plain_executor(plain),
    }}[sys.argv[1]]
    # No cyclic collection starts inside the counted runs: whether one does
    # depends on allocation counts left over from set-up, not on the system.
    import gc
    gc.collect()
    gc.disable()
    for _ in range(int(sys.argv[2])):
        run()
    """
)


def instructions(system: str, runs: int) -> int:
    source = PROBE.format(bench_dir=str(Path(__file__).resolve().parent), n=N)
    # A fixed hash seed: str hashing, and so dict probing, is the same in every run.
    env = dict(os.environ, PYTHONPATH=str(build_floor()), PYTHONHASHSEED="0", OPENBLAS_NUM_THREADS="1")
    result = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, "-c", source, system,
         str(runs)],
        capture_output=True, text=True, check=True, env=env,
    )
    return int(re.search(r"Collected : (\d+)", result.stderr).group(1))


def build_floor() -> Path:
    """Compiles the floor module into benchmarks/floor/build (once) and returns that folder."""
    here = Path(__file__).resolve().parent / "floor"
    out = here / "build"
    target = out / ("_quillrun_floor" + sysconfig.get_config_var("EXT_SUFFIX"))
    source = here / "_quillrun_floor.c"
    if not target.exists() or target.stat().st_mtime < source.stat().st_mtime:
        out.mkdir(exist_ok=True)
        subprocess.run(
            [os.environ.get("CC", "gcc"), "-O2", "-shared", "-fPIC", "-I", sysconfig.get_paths()["include"],
             str(source), "-o", str(target)],
            check=True,
        )
    return out


def measure() -> dict[str, float]:
    """Instructions per node of each system."""
    rows = {}
    for system in ("C floor", "execute()", "run()", "plain-Python executor"):
        rows[system] = (instructions(system, 3) - instructions(system, 1)) / (2 * N)
        print(f"{system:<24} {rows[system]:8.0f} instructions per node", flush=True)
    return rows


def main() -> None:
    rows = measure()
    floor = rows["C floor"]
    for system, count in rows.items():
        print(f"{system:<24} {count / floor:5.2f} x the floor")


if __name__ == "__main__":
    main()
