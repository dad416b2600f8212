#!/usr/bin/env bash
# Installs what building and testing kestrum needs and this machine lacks.
# Idempotent, and quick when everything is present.
set -euo pipefail

debs=(build-essential ninja-build ccache pkg-config
      libtbb-dev libabsl-dev libzstd-dev libmimalloc-dev libsimdjson-dev
      libgtest-dev libgmock-dev libbenchmark-dev
      libre2-dev libutf8proc-dev)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PY=${PYTHON:-python3}
if ! "$PY" - <<'PYEOF' 2>/dev/null
import importlib.util, sys
mods = ["numpy", "pytest", "nanobind", "scikit_build_core", "blake3", "cmake"]
sys.exit(0 if all(importlib.util.find_spec(m) for m in mods) else 1)
PYEOF
then
  echo "setup: installing Python packages"
  "$PY" -m pip install -q --root-user-action=ignore -r "$(dirname "$0")/../requirements-dev.txt"
fi
