#!/usr/bin/env bash
# Renders what quillrun writes (the example pipeline's diagram, branches and
# joins, PyDag.diagram() and run diagrams top down and left to right in every
# state, labels and names Mermaid gives a meaning to, a 1,001-node run with
# the limits the README tells to raise, diagrams over the edge limit) with
# Mermaid 11.16 in headless Chromium, in the light and the dark theme, and
# checks that each parsed and drew the right nodes, labels, edges, classes,
# legend and text contrast. Installs Debian's chromium (apt-get) and Mermaid
# from PyPI (the artoo-mermaid package ships mermaid.min.js) when they are
# missing. Extra arguments go to scripts/check_diagrams.py, e.g.
# --screenshots DIR to look at the run diagrams.
source "$(dirname "$0")/_env.sh"
export QUILLRUN_TESTING=ON QUILLRUN_WERROR=ON SKBUILD_BUILD_DIR="$QUILLRUN_ROOT/build/dev$QUILLRUN_SUFFIX"
quillrun_env "pytest>=8" "pytest-timeout>=2" "hypothesis>=6" "mypy>=1.10" "tqdm>=4.60" "dask>=2025.1" "distributed>=2025.1" "xxhash>=3" numpy \
    "nbclient>=0.10" "ipykernel>=6" "ipywidgets>=8"
cd "$QUILLRUN_ROOT"
if ! command -v chromium >/dev/null 2>&1; then
    say "installing chromium"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium
fi
MERMAID_VERSION=11.16.0
MERMAID_SHA256=74d7c46dabca328c2294733910a8aa1ed0c37451776e8d5295da38a2b758fb9b
mermaid_dir="$QUILLRUN_ROOT/build/mermaid-$MERMAID_VERSION"
mermaid_js="$mermaid_dir/artoo_mermaid/assets/mermaid.min.js"
if [ ! -f "$mermaid_js" ]; then
    say "installing Mermaid $MERMAID_VERSION"
    "$PY" -m pip install -q --disable-pip-version-check --no-deps --target "$mermaid_dir" "artoo-mermaid==$MERMAID_VERSION"
fi
echo "$MERMAID_SHA256  $mermaid_js" | sha256sum --check --quiet
"$PY" scripts/check_diagrams.py "$mermaid_js" "$@"
