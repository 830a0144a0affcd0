#!/usr/bin/env bash
# Line coverage of the C++ sources by the test suite: builds quillrun with
# gcov instrumentation into .venv-cov, runs the suite (extra arguments go to
# pytest) and prints the covered lines per source file.
export QUILLRUN_VENV="$(cd "$(dirname "$0")/.." && pwd)/.venv-cov"
source "$(dirname "$0")/_env.sh"
export QUILLRUN_TESTING=ON SKBUILD_BUILD_DIR="$QUILLRUN_ROOT/build/coverage$QUILLRUN_SUFFIX" SKBUILD_INSTALL_STRIP=false
export SKBUILD_CMAKE_BUILD_TYPE=Debug
export SKBUILD_CMAKE_ARGS="-DCMAKE_CXX_FLAGS=--coverage;-DCMAKE_MODULE_LINKER_FLAGS=--coverage"
quillrun_env "pytest>=8" "pytest-timeout>=2" "hypothesis>=6" "mypy>=1.10" "tqdm>=4.60" "dask>=2025.1" "distributed>=2025.1" "xxhash>=3" numpy \
    "nbclient>=0.10" "ipykernel>=6" "ipywidgets>=8"
cd "$QUILLRUN_ROOT"
find build/coverage -name '*.gcda' -delete
"$PY" -m pytest -q -p no:cacheprovider "$@" || true
cd build/coverage
for data in $(find . -name '*.gcda' | sort); do
    gcov -n -o "$(dirname "$data")" "$data" 2>/dev/null
done | awk '/^File .*src\/.*\.cpp/ { file = $2 } /^Lines executed/ && file { print file, $0; file = "" }' |
    sed "s|'||g; s|$QUILLRUN_ROOT/||" | sort -u
