#!/usr/bin/env bash
# Builds the sdist and the wheel (from the sdist, as pip does), installs the
# wheel into a fresh virtual environment and runs every example and the stub
# check from outside the source tree, so that a file missing from either
# archive fails here.
source "$(dirname "$0")/_env.sh"
cd "$QUILLRUN_ROOT"
PYTHON312="$(find_python)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$PYTHON312" -m venv "$work/build-env"
"$work/build-env/bin/python" -m pip install -q --upgrade pip build
"$work/build-env/bin/python" -m build --outdir "$work/dist" .
ls -l "$work/dist"

"$PYTHON312" -m venv "$work/user-env"
"$work/user-env/bin/python" -m pip install -q --upgrade pip
wheel="$(ls "$work"/dist/quillrun-*.whl)"
"$work/user-env/bin/python" -m pip install -q "$wheel[dask,progress]" mypy "pyright[nodejs]"
cp -r examples "$work/examples"
cd "$work"
"$work/user-env/bin/python" - <<'PY'
import quillrun, pathlib
where = pathlib.Path(quillrun.__file__).resolve()
assert "site-packages" in where.parts, where
print("imported from", where)
PY
for example in examples/*.py; do
    echo "== $example"
    "$work/user-env/bin/python" "$example" > "$work/out.txt"
    tail -n 3 "$work/out.txt"
done
"$work/user-env/bin/python" -m mypy.stubtest quillrun quillrun_dask
"$work/user-env/bin/python" -m mypy --strict examples
# pyright must find the stubs too: the examples pass, a misuse is caught.
"$work/user-env/bin/pyright" --pythonpath "$work/user-env/bin/python" examples
printf 'import quillrun\nquillrun.PyGraph().add(label=3)\n' > "$work/misuse.py"
if "$work/user-env/bin/pyright" --pythonpath "$work/user-env/bin/python" "$work/misuse.py" > "$work/pyright.txt"; then
    cat "$work/pyright.txt"
    echo "pyright did not catch a misuse: are the stubs installed?" >&2
    exit 1
fi
echo "package check passed"
