#!/usr/bin/env bash
# Builds quillrun and its test-only module with AddressSanitizer and
# UndefinedBehaviorSanitizer into .venv-asan and runs the whole test suite
# against them (stock CPython, the ASan runtime preloaded, PYTHONMALLOC=malloc
# so that every Python allocation is checked too). Extra arguments go to pytest.
export QUILLRUN_VENV="$(cd "$(dirname "$0")/.." && pwd)/.venv-asan"
source "$(dirname "$0")/_env.sh"
if [ ! -f "$(g++ -print-file-name=libasan.so)" ]; then
    # The sanitizer runtimes come with the compiler's development package.
    apt-get update -qq && apt-get install -y -qq "libgcc-$(g++ -dumpversion | cut -d. -f1)-dev"
fi
export QUILLRUN_TESTING=ON QUILLRUN_WERROR=ON QUILLRUN_SANITIZE=ON
export SKBUILD_BUILD_DIR="$QUILLRUN_ROOT/build/asan$QUILLRUN_SUFFIX" SKBUILD_INSTALL_STRIP=false SKBUILD_CMAKE_BUILD_TYPE=RelWithDebInfo
quillrun_env "pytest>=8" "pytest-timeout>=2" "hypothesis>=6" "mypy>=1.10" "tqdm>=4.60" "dask>=2025.1" "distributed>=2025.1" "xxhash>=3" numpy
cd "$QUILLRUN_ROOT"
# libstdc++ is preloaded with the runtime so that ASan's interception of C++
# throws finds it (the interpreter itself does not link it).
PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
# Leak checking stays off: the interpreter itself keeps memory until exit.
LD_PRELOAD="$PRELOAD" \
    ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    PYTHONMALLOC=malloc QUILLRUN_SANITIZED=1 \
    "$PY" -m pytest -p no:cacheprovider "$@"
