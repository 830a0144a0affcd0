#!/usr/bin/env bash
# Sets up .venv, builds quillrun and runs the example pipeline.
source "$(dirname "$0")/_env.sh"
quillrun_env
cd "$QUILLRUN_ROOT"
"$PY" examples/pipeline.py "$@"
