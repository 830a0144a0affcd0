# Shared by the scripts: a virtual environment in .venv on CPython 3.12 with
# the build tools, then quillrun built and installed into it from this tree.
# Usage: source scripts/_env.sh; quillrun_env [extra pip requirements...]
set -euo pipefail

QUILLRUN_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${QUILLRUN_VENV:-$QUILLRUN_ROOT/.venv}"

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

quillrun_env() {
    if [ ! -x "$VENV/bin/python" ]; then
        "$(find_python)" -m venv "$VENV"
    fi
    PY="$VENV/bin/python"
    "$PY" -m pip install -q --upgrade pip
    "$PY" -m pip install -q "scikit-build-core>=0.10" cmake ninja "$@"
    # The build runs in this environment (no isolation) so that rebuilds reuse build/.
    "$PY" -m pip install -q --no-build-isolation "$QUILLRUN_ROOT"
}
