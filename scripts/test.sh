#!/usr/bin/env bash
# Sets up .venv, builds quillrun warning-free together with its test-only
# companion module, and runs the whole test suite. Extra arguments go to pytest.
source "$(dirname "$0")/_env.sh"
export QUILLRUN_TESTING=ON QUILLRUN_WERROR=ON SKBUILD_BUILD_DIR="$QUILLRUN_ROOT/build/dev$QUILLRUN_SUFFIX"
quillrun_env "pytest>=8" "pytest-timeout>=2" "hypothesis>=6" "mypy>=1.10" "tqdm>=4.60" "dask>=2025.1" "distributed>=2025.1" "xxhash>=3" numpy \
    "nbclient>=0.10" "ipykernel>=6" "ipywidgets>=8"
cd "$QUILLRUN_ROOT"
"$PY" -m pytest "$@"
