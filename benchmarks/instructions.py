"""Instructions per node, counted by callgrind: repeatable whatever else the
machine is doing, unlike times.

    .venv/bin/python benchmarks/instructions.py          # needs valgrind (Debian: apt-get install valgrind)

    .venv/bin/python benchmarks/instructions.py "execute(), add" "slot floor, add"   # only these rows

Beside quillrun and the plain-Python executor it counts the floors of the node
contracts: benchmarks/floor/_quillrun_floor.c, compiled here on demand, which
does only what each contract forces per node. The dict floor keeps its context
in a dict (two fresh dicts, one call, the mapped results into the dict, the GIL
released and taken back); the slot floors keep it in an array of slots with
every variable numbered and every key interned before the run, for `add` nodes
(two fresh dicts, one call, the mapped results into their slots) and for
function nodes (one call with keyword arguments, the return value into its
slot), with the GIL released and taken back around each node (what execute()
must do) or kept (what run() may do: it keeps the GIL across consecutive
nodes).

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
    from bench import (chain_spec, first_function, function_chain_dag, plain_executor, plain_loop, plain_nodes,
                       quillrun_dag, step_function)
    import _quillrun_floor as floor
    system = sys.argv[1]
    spec = chain_spec({n})
    if "function" in system:
        spec = [(first_function, {{}}, {{"return": "v0"}})]
        spec += [(step_function, {{f"v{{k - 1}}": "x"}}, {{"return": f"v{{k}}"}}) for k in range(1, {n})]
        dag = function_chain_dag({n})
    elif "()" in system:
        dag = quillrun_dag(spec)
    plan = floor.plan(spec, "function" in system)
    plain = plain_nodes(spec)
    run = {{
        "dict floor, add": lambda: floor.run(spec),
        "slot floor, add": lambda: floor.run_plan(plan, True),
        "slot floor, add, GIL kept": lambda: floor.run_plan(plan, False),
        "slot floor, function": lambda: floor.run_plan(plan, True),
        "slot floor, function, GIL kept": lambda: floor.run_plan(plan, False),
        "slot floor, add, GIL kept, timed records": lambda: floor.run_plan(plan, False, True),
        "slot floor, function, GIL kept, timed records": lambda: floor.run_plan(plan, False, True),
        "execute(), add": lambda: dag.execute(),
        "run(), add": lambda: dag.run(),
        "execute(), function": lambda: dag.execute(),
        "run(), function": lambda: dag.run(),
        "plain-Python executor": lambda: plain_executor(plain),
        "plain-Python loop, leanest": lambda: plain_loop(plain),
    }}[system]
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
    # A PYTHONPATH already set comes after the floor's folder (to count another build of quillrun, say).
    path = os.pathsep.join(filter(None, [str(build_floor()), os.environ.get("PYTHONPATH")]))
    env = dict(os.environ, PYTHONPATH=path, PYTHONHASHSEED="0", OPENBLAS_NUM_THREADS="1")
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


SYSTEMS = (
    "dict floor, add",
    "slot floor, add",
    "slot floor, add, GIL kept",
    "slot floor, function",
    "slot floor, function, GIL kept",
    "slot floor, add, GIL kept, timed records",
    "slot floor, function, GIL kept, timed records",
    "execute(), add",
    "run(), add",
    "execute(), function",
    "run(), function",
    "plain-Python executor",
    "plain-Python loop, leanest",
)

# Each quillrun row against the floor doing the same node kind's contract:
# execute() releases the GIL around every node; run() keeps it across nodes
# and reports every node (Run.nodes: its wall time and whether it went ok).
FLOOR_OF = {
    "execute(), add": "slot floor, add",
    "run(), add": "slot floor, add, GIL kept, timed records",
    "execute(), function": "slot floor, function",
    "run(), function": "slot floor, function, GIL kept, timed records",
    "plain-Python executor": "slot floor, add",
    "plain-Python loop, leanest": "slot floor, add",
}


def measure(systems=SYSTEMS) -> dict[str, float]:
    """Instructions per node of each system."""
    rows = {}
    for system in systems:
        rows[system] = (instructions(system, 3) - instructions(system, 1)) / (2 * N)
        print(f"{system:<46} {rows[system]:8.0f} instructions per node", flush=True)
    return rows


def main() -> None:
    rows = measure(tuple(sys.argv[1:]) or SYSTEMS)
    for system, floor in FLOOR_OF.items():
        if system in rows and floor in rows:
            print(f"{system:<46} {rows[system] / rows[floor]:5.2f} x {floor}")
    if "execute(), add" in rows and "dict floor, add" in rows:
        print(f"{'execute(), add':<32} {rows['execute(), add'] / rows['dict floor, add']:5.2f} x dict floor, add")


if __name__ == "__main__":
    main()
