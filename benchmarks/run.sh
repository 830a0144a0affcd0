#!/usr/bin/env bash
# Sets up .venv with quillrun, Dask and matplotlib, then runs the benchmarks.
source "$(dirname "$0")/../scripts/_env.sh"
quillrun_env dask matplotlib
cd "$QUILLRUN_ROOT"
"$PY" benchmarks/bench.py "$@"
