# Shared by the scripts: a virtual environment on CPython 3.12 (or 3.13) with
# the build tools, then quillrun built and installed into it from this tree.
# Each step is skipped when nothing it depends on has changed, so a rerun
# starts the tests or the example within seconds.
#
# QUILLRUN_PYTHON picks the interpreter: 3.12 (the default) or 3.13. Each
# version has its own environments and build folders (.venv and build/dev for
# 3.12, .venv-3.13 and build/dev-3.13 for 3.13), so switching rebuilds nothing.
# PYTHON may name the interpreter of that version by path.
# Usage: source scripts/_env.sh; quillrun_env [extra pip requirements...]
set -euo pipefail

QUILLRUN_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QUILLRUN_PYTHON="${QUILLRUN_PYTHON:-3.12}"
case "$QUILLRUN_PYTHON" in
    3.12) QUILLRUN_SUFFIX="" ;;
    3.13) QUILLRUN_SUFFIX="-3.13" ;;
    *) echo "QUILLRUN_PYTHON must be 3.12 or 3.13, not '$QUILLRUN_PYTHON'" >&2; exit 2 ;;
esac
VENV="${QUILLRUN_VENV:-$QUILLRUN_ROOT/.venv}$QUILLRUN_SUFFIX"

say() { printf '[quillrun %3ss] %s\n' "$SECONDS" "$*"; }

find_python() {
    local candidate version="$QUILLRUN_PYTHON"
    for candidate in "${PYTHON:-}" "python$version" "$HOME/.pyenv/versions/$version".*/bin/"python$version" \
        "/usr/bin/python$version" "/usr/local/bin/python$version"; do
        [ -n "$candidate" ] || continue
        if command -v "$candidate" >/dev/null 2>&1 &&
            "$candidate" -c "import sys; sys.exit('%d.%d' % sys.version_info[:2] != '$version')" 2>/dev/null; then
            command -v "$candidate"
            return 0
        fi
    done
    echo "quillrun needs CPython $version (python$version with its headers); set PYTHON=/path/to/python$version" >&2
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
    while [ "$(cat "$VENV/.quillrun-build" 2>/dev/null)" != "$fingerprint" ]; do
        say "building quillrun (C++, about 2 minutes from scratch on two shared cores; rebuilds are incremental)"
        # No build isolation, so that rebuilds reuse the build folder.
        "$PY" -m pip install -q --disable-pip-version-check --no-build-isolation "$QUILLRUN_ROOT"
        echo "$fingerprint" > "$VENV/.quillrun-build"
        # Sources changed while they were compiled (a rebase meanwhile) leave a
        # module whose objects may come from two versions of a header, which
        # disagree on the layout they share: it is built again before use.
        fingerprint="$(source_fingerprint)"
    done
    say "ready: $VENV"
}
