#!/usr/bin/env bash
# Sets up .venv, builds quillrun and runs the example pipeline. It shares the
# build of scripts/test.sh, so switching between the two rebuilds nothing.
source "$(dirname "$0")/_env.sh"
export QUILLRUN_TESTING=ON QUILLRUN_WERROR=ON SKBUILD_BUILD_DIR="$QUILLRUN_ROOT/build/dev$QUILLRUN_SUFFIX"
quillrun_env "pytest>=8" "pytest-timeout>=2" "hypothesis>=6" "mypy>=1.10" "tqdm>=4.60" "dask>=2025.1" "distributed>=2025.1" "xxhash>=3" numpy \
    "nbclient>=0.10" "ipykernel>=6" "ipywidgets>=8"
cd "$QUILLRUN_ROOT"
"$PY" examples/pipeline.py "$@"
