#!/usr/bin/env bash
# Sets up, builds and installs the kestrum package, then runs the main example.
#   scripts/example.sh [tokenizer.json]
# The build uses every core unless CMAKE_BUILD_PARALLEL_LEVEL=N limits its
# jobs; PYTHON picks the interpreter (and so the environment installed into).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PY=${PYTHON:-python3}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/kestrum-ccache}
"$PY" -m pip install -q --root-user-action=ignore --no-build-isolation .
cd examples && "$PY" json_generate.py "$@"
