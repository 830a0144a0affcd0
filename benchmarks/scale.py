"""Node records at scale: what a DAG keeps per node, and the time per node of
add, build, execute, run and to_mermaid from 10,000 to 1,000,000 nodes.

    bash benchmarks/run.sh --help                        # (the main benchmarks)
    .venv/bin/python benchmarks/scale.py                 # prints the figures
    .venv/bin/python benchmarks/scale.py --write         # and replaces its section in BENCHMARKS.md
    .venv/bin/python benchmarks/scale.py --baseline DIR  # side by side with the quillrun installed in DIR
    .venv/bin/python benchmarks/scale.py --baseline-commit REV  # or with REV's, built here first (a minute or two)

Every figure comes from a fresh process per size, the sizes taking turns over
several rounds. In its process each operation runs once untimed, then
--repeats times timed: its figure there is the fastest of those (whatever
else the machine does only adds time), and the figure shown is the median
over the rounds. The ratios of the larger size to the smaller are taken round
by round, between processes that ran one after the other, and shown as their
median with the lowest and the highest. With --baseline, the baseline's
processes take turns with this tree's, so both meet the same load.

Time is the process's CPU time (time.process_time), not wall time: on a
shared machine a process waiting for a core would otherwise count its wait.
It includes the kernel's time for the page faults of memory touched for the
first time, which the tables count too (per 1,000 nodes, per timed call).
Memory is counted by glibc's allocator (mallinfo2: bytes in use, small and
mapped blocks) in a process started with PYTHONMALLOC=malloc, so that Python's
objects are counted by the same allocator as the engine's (each with its
allocator overhead, as every block is): the bytes held, not the pages touched.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

PROBE = textwrap.dedent(
    """
    import ctypes, gc, json, resource, sys, time
    import quillrun

    mode, shape, n, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                     "keepcost")]

    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = MallInfo2

    def held():
        info = libc.mallinfo2()
        return info.uordblks + info.hblkhd

    # shared: every node reads a as b and writes c as d (one input, one output,
    # the same two variables throughout); chain: node k reads v{k-1} as x and
    # writes its y as v{k}, a variable of its own per node.
    if shape == "shared":
        ports = [({"a": "b"}, {"c": "d"})]
        def port(k):
            return ports[0]
    else:
        names = [f"v{k}" for k in range(-1, n)]
        def port(k):
            return ({names[k]: "x"}, {"y": names[k + 1]})

    def make():
        g = quillrun.PyGraph()
        add = g.add
        if shape == "shared":
            inputs, outputs = ports[0]
            for _ in range(n):
                add(None, None, inputs, outputs)
        else:
            for k in range(n):
                add(None, None, {names[k]: "x"}, {"y": names[k + 1]})
        return g

    out = {}
    if mode == "memory":
        gc.collect()
        base = held()
        g = make()
        out["graph"] = (held() - base) / n
        dag = g.build()
        del g
        out["built"] = (held() - base) / n
        result = dag.execute()
        del result
        run = dag.run()
        del run
        gc.collect()
        out["after runs"] = (held() - base) / n
    else:
        def faults():
            return resource.getrusage(resource.RUSAGE_SELF).ru_minflt

        def timed(key, work, prepare=None):
            # One untimed call first, as for every operation and size.
            times, touched = [], 0
            for k in range(repeats + 1):
                arg = prepare() if prepare else None
                gc.disable()
                f, t = faults(), time.process_time()
                result = work(arg) if prepare else work()
                t, f = time.process_time() - t, faults() - f
                gc.enable()
                del result, arg
                if k > 0:
                    times.append(t)
                    touched += f
            out[key] = min(times) / n * 1e9
            out["faults " + key] = touched / repeats / n * 1000

        timed("add", make)
        timed("build", lambda graph: graph.build(), prepare=make)
        dag = make().build()
        timed("execute", dag.execute)
        timed("run", dag.run)
        timed("to_mermaid", dag.to_mermaid)
    print(json.dumps(out))
    """
)

MEMORY_KEYS = ["graph", "built", "after runs"]
TIME_KEYS = ["add", "build", "execute", "run", "to_mermaid"]


def probe(mode, shape, n, repeats, site=None):
    env = dict(os.environ)
    if mode == "memory":
        env["PYTHONMALLOC"] = "malloc"
    if site:
        env["PYTHONPATH"] = site + os.pathsep + env.get("PYTHONPATH", "")
    done = subprocess.run(
        [sys.executable, "-c", PROBE, mode, shape, str(n), str(repeats)],
        capture_output=True, text=True, env=env, cwd="/",
    )
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    return json.loads(done.stdout)


def measure(sizes, shapes, repeats, rounds, builds):
    """{(build, shape, n): [row of each round]}."""
    samples = {}
    for _ in range(rounds):
        for shape in shapes:
            for n in sizes:
                for build, site in builds.items():
                    row = {}
                    row |= probe("memory", shape, n, 1, site)
                    row |= probe("time", shape, n, repeats, site)
                    samples.setdefault((build, shape, n), []).append(row)
                    print(f"{build:>8} {shape:>6} n={n:>9,} " + " ".join(f"{k}={v:.1f}" for k, v in row.items()),
                          flush=True)
    return samples


def medians(samples):
    """{(build, shape, n): {key: median over the rounds}}."""
    return {key: {k: statistics.median(r[k] for r in rows) for k in rows[0]} for key, rows in samples.items()}


BEGIN = "<!-- node records: generated by benchmarks/scale.py --write -->"
END = "<!-- end of node records -->"


def report(samples, sizes, shapes, builds, command):
    figures = medians(samples)
    lines = [BEGIN, "## Node records at scale (no-op nodes, one input and one output)", ""]
    lines.append(f"Regenerate with `{command}`. " + " ".join(p.replace("\n", " ") for p in __doc__.split("\n\n")[2:]))
    lines.append("")
    lines.append("`shared`: every node reads `a` as `b` and writes `c` as `d`; `chain`: node k reads `v{k-1}` and "
                 "writes `v{k}`, a variable of its own per node. Bytes per node: held after the adds (`graph`), "
                 "after build() with the graph gone (`built`), and after one execute() and one run() whose results "
                 "are gone (`after runs`: the DAG with what runs keep in it). Time: ns per node. Faults: page "
                 "faults per 1,000 nodes in one timed call.")
    lines.append("")
    header = ["build", "shape", "N"] + [f"bytes {k}" for k in MEMORY_KEYS] + [f"ns {k}" for k in TIME_KEYS]
    lines.append("| " + " | ".join(header) + " |")
    lines.append("|" + "---|" * len(header))
    for build in builds:
        for shape in shapes:
            for n in sizes:
                row = figures[(build, shape, n)]
                cells = [build, shape, f"{n:,}"] + [f"{row[k]:,.0f}" for k in MEMORY_KEYS + TIME_KEYS]
                lines.append("| " + " | ".join(cells) + " |")
    lines.append("")
    lines.append("| build | shape | N | " + " | ".join(f"faults {k}" for k in TIME_KEYS) + " |")
    lines.append("|" + "---|" * (3 + len(TIME_KEYS)))
    for build in builds:
        for shape in shapes:
            for n in sizes:
                row = figures[(build, shape, n)]
                lines.append(f"| {build} | {shape} | {n:,} | "
                             + " | ".join(f"{row['faults ' + k]:.1f}" for k in TIME_KEYS) + " |")
    if len(sizes) >= 2:
        small, big = sizes[-2], sizes[-1]
        lines.append("")
        lines.append(f"Per-node time at {big:,} over that at {small:,}, round by round: the median (lowest-highest):")
        lines.append("")
        lines.append("| build | shape | " + " | ".join(TIME_KEYS) + " |")
        lines.append("|" + "---|" * (2 + len(TIME_KEYS)))
        for build in builds:
            for shape in shapes:
                pairs = list(zip(samples[(build, shape, small)], samples[(build, shape, big)]))
                cells = []
                for k in TIME_KEYS:
                    ratios = [b[k] / a[k] for a, b in pairs]
                    cells.append(f"{statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})")
                lines.append(f"| {build} | {shape} | " + " | ".join(cells) + " |")
    lines.append(END)
    return "\n".join(lines) + "\n"


def write_section(section, path):
    sys.path.insert(0, str(ROOT / "benchmarks"))
    from bench import replace_section

    replace_section(path, BEGIN, END, section)


def build_commit(commit, workdir):
    """Builds quillrun as of `commit` of this repository into workdir; returns the directory to import it from."""
    source, site = Path(workdir) / "source", Path(workdir) / "site"
    source.mkdir()
    archive = subprocess.run(["git", "-C", str(ROOT), "archive", commit], check=True, capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", str(source)], input=archive, check=True)
    print(f"building quillrun as of {commit} ...", flush=True)
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--no-deps",
                    "--no-build-isolation", "--target", str(site), str(source)], check=True)
    return str(site)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="10000,100000,1000000")
    parser.add_argument("--shapes", default="shared,chain")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--baseline", help="a directory holding another quillrun build, measured side by side")
    parser.add_argument("--baseline-commit", help="a commit of this repository whose quillrun is built (in a "
                        "temporary directory) and measured side by side")
    parser.add_argument("--baseline-name", help="the baseline's name in the tables (default: the commit, or "
                        "'baseline')")
    parser.add_argument("--write", action="store_true", help="replace the section in BENCHMARKS.md")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    shapes = args.shapes.split(",")
    if args.baseline and args.baseline_commit:
        parser.error("--baseline and --baseline-commit exclude each other")
    with tempfile.TemporaryDirectory(prefix="quillrun-baseline-") as workdir:
        builds = {}
        name = args.baseline_name or args.baseline_commit or "baseline"
        if args.baseline_commit:
            builds[name] = build_commit(args.baseline_commit, workdir)
        elif args.baseline:
            builds[name] = args.baseline
        builds["this tree"] = None
        samples = measure(sizes, shapes, args.repeats, args.rounds, builds)
    command = ".venv/bin/python benchmarks/scale.py --write"
    if args.baseline_commit:
        command += f' --baseline-commit {args.baseline_commit} --baseline-name "{name}"'
    elif args.baseline:
        command += f' --baseline DIR --baseline-name "{name}"'
    section = report(samples, sizes, shapes, builds, command)
    print(section)
    if args.write:
        write_section(section, ROOT / "BENCHMARKS.md")


if __name__ == "__main__":
    main()
