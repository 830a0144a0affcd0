#!/usr/bin/env bash
# Sets up .venv with quillrun and the peers it is measured against (Dask,
# networkx, Hamilton) and matplotlib, then runs the benchmarks.
source "$(dirname "$0")/../scripts/_env.sh"
export QUILLRUN_TESTING=ON QUILLRUN_WERROR=ON SKBUILD_BUILD_DIR="$QUILLRUN_ROOT/build/dev$QUILLRUN_SUFFIX"
quillrun_env "pytest>=8" "pytest-timeout>=2" "hypothesis>=6" "mypy>=1.10" "tqdm>=4.60" "dask>=2024.1" "distributed>=2024.1" "xxhash>=3" matplotlib networkx sf-hamilton
cd "$QUILLRUN_ROOT"
"$PY" benchmarks/bench.py "$@"
"$PY" benchmarks/cache.py --write
