#!/usr/bin/env bash
# Builds the sdist, then a wheel from it (as pip does) for each CPython
# quillrun supports (3.12 and 3.13), installs each wheel into a fresh virtual
# environment and runs every example and the stub check there from outside
# the source tree, so that a file missing from either archive fails here.
# QUILLRUN_PACKAGE_PYTHONS="3.12" limits the check to the versions named.
source "$(dirname "$0")/_env.sh"
cd "$QUILLRUN_ROOT"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

PYTHON312="$(QUILLRUN_PYTHON=3.12 find_python)"
"$PYTHON312" -m venv "$work/build-env"
"$work/build-env/bin/python" -m pip install -q --upgrade pip build
"$work/build-env/bin/python" -m build --sdist --outdir "$work/dist" .
sdist="$(ls "$work"/dist/quillrun-*.tar.gz)"
cp -r examples "$work/examples"
printf 'import quillrun\nquillrun.PyGraph().add(label=3)\n' > "$work/misuse.py"

for version in ${QUILLRUN_PACKAGE_PYTHONS:-3.12 3.13}; do
    echo "== CPython $version"
    python="$(QUILLRUN_PYTHON=$version find_python)"
    env="$work/user-env-$version"
    "$python" -m venv "$env"
    "$env/bin/python" -m pip install -q --upgrade pip
    # The wheel is built from the sdist in an isolated environment, as pip
    # does for a user who installs the sdist.
    "$env/bin/python" -m pip wheel -q --no-deps --wheel-dir "$work/dist-$version" "$sdist"
    wheel="$(ls "$work/dist-$version"/quillrun-*.whl)"
    ls -l "$wheel"
    case "$(basename "$wheel")" in
        *"-cp${version/./}-cp${version/./}-"*) ;;
        *) echo "the wheel for CPython $version is not tagged for it: $wheel" >&2; exit 1 ;;
    esac
    "$env/bin/python" -m pip install -q "$wheel[dask,progress,cache]" mypy "pyright[nodejs]"
    (
        cd "$work"
        "$env/bin/python" - <<'PY'
import quillrun, pathlib
where = pathlib.Path(quillrun.__file__).resolve()
assert "site-packages" in where.parts, where
print("imported from", where)
PY
        for example in examples/*.py; do
            echo "== $example"
            "$env/bin/python" "$example" > "$work/out.txt"
            tail -n 3 "$work/out.txt"
        done
        "$env/bin/python" -m mypy.stubtest quillrun quillrun_dask quillrun_cache
        "$env/bin/python" -m mypy --strict examples
        # pyright must find the stubs too: the examples pass, a misuse is caught.
        "$env/bin/pyright" --pythonpath "$env/bin/python" examples
        if "$env/bin/pyright" --pythonpath "$env/bin/python" "$work/misuse.py" > "$work/pyright.txt"; then
            cat "$work/pyright.txt"
            echo "pyright did not catch a misuse: are the stubs installed?" >&2
            exit 1
        fi
    )
done
echo "package check passed"
