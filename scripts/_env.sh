# Shared by the scripts: a virtual environment in .venv on CPython 3.12 with
# the build tools, then quillrun built and installed into it from this tree.
# Each step is skipped when nothing it depends on has changed, so a rerun
# starts the tests or the example within seconds.
# Usage: source scripts/_env.sh; quillrun_env [extra pip requirements...]
set -euo pipefail

QUILLRUN_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${QUILLRUN_VENV:-$QUILLRUN_ROOT/.venv}"

say() { printf '[quillrun %3ss] %s\n' "$SECONDS" "$*"; }

find_python() {
    local candidate
    for candidate in "${PYTHON:-}" python3.12 "$HOME/.pyenv/versions/3.12"*/bin/python3.12 /usr/bin/python3.12 /usr/local/bin/python3.12; do
        [ -n "$candidate" ] || continue
        if command -v "$candidate" >/dev/null 2>&1 &&
            "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
            command -v "$candidate"
            return 0
        fi
    done
    echo "quillrun needs CPython 3.12 (python3.12 with its headers); set PYTHON=/path/to/python3.12" >&2
    return 1
}

# A fingerprint of what the build reads, and of the settings it is built with.
source_fingerprint() {
    (
        cd "$QUILLRUN_ROOT"
        find src python stubs tests/testcore CMakeLists.txt pyproject.toml -type f -print0 2>/dev/null |
            sort -z | xargs -0 sha1sum
        env | grep -E '^(QUILLRUN_|SKBUILD_)' | sort
    ) | sha1sum | cut -d' ' -f1
}

quillrun_env() {
    if [ ! -x "$VENV/bin/python" ]; then
        say "creating $VENV"
        "$(find_python)" -m venv "$VENV"
    fi
    PY="$VENV/bin/python"
    local requirements="scikit-build-core>=0.11 cmake ninja $*"
    if [ "$(cat "$VENV/.quillrun-requirements" 2>/dev/null)" != "$requirements" ]; then
        say "installing $requirements"
        # shellcheck disable=SC2086
        "$PY" -m pip install -q --disable-pip-version-check $requirements
        echo "$requirements" > "$VENV/.quillrun-requirements"
    fi
    local fingerprint
    fingerprint="$(source_fingerprint)"
    if [ "$(cat "$VENV/.quillrun-build" 2>/dev/null)" != "$fingerprint" ]; then
        say "building quillrun (C++, about 30 s from scratch on two cores; rebuilds are incremental)"
        # No build isolation, so that rebuilds reuse the build folder.
        "$PY" -m pip install -q --disable-pip-version-check --no-build-isolation "$QUILLRUN_ROOT"
        echo "$fingerprint" > "$VENV/.quillrun-build"
    fi
    say "ready: $VENV"
}
