#!/usr/bin/env bash
# Sets up .venv with quillrun and the peers it is measured against (Dask,
# networkx, Hamilton) and matplotlib, then runs the benchmarks. Without
# arguments: every section, rewriting BENCHMARKS.md whole (about half an hour
# on two quiet cores); with arguments, bench.py alone with them.
source "$(dirname "$0")/../scripts/_env.sh"
export QUILLRUN_TESTING=ON QUILLRUN_WERROR=ON SKBUILD_BUILD_DIR="$QUILLRUN_ROOT/build/dev$QUILLRUN_SUFFIX"
quillrun_env "pytest>=8" "pytest-timeout>=2" "hypothesis>=6" "mypy>=1.10" "tqdm>=4.60" "dask>=2024.1" "distributed>=2024.1" "xxhash>=3" matplotlib networkx sf-hamilton
cd "$QUILLRUN_ROOT"
if [ $# -gt 0 ]; then
    exec "$PY" benchmarks/bench.py "$@"
fi
# Timed sections first; the instruction counts, which do not depend on the
# machine's load, last.
"$PY" benchmarks/bench.py --no-instructions
(cd benchmarks && "$PY" pool.py --write)
"$PY" benchmarks/cache.py --write
"$PY" benchmarks/scale.py --write --baseline-commit c60dd1a --baseline-name "c60dd1a (before)"
if command -v valgrind >/dev/null; then
    "$PY" benchmarks/bench.py --section instructions
fi
