#!/usr/bin/env bash
# Installs what building and testing kestrum needs and this machine lacks.
# Idempotent, and quick when everything is present.
set -euo pipefail

debs=(build-essential ninja-build ccache pkg-config
      libtbb-dev libabsl-dev libzstd-dev libmimalloc-dev libsimdjson-dev
      libgtest-dev libgmock-dev libbenchmark-dev)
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

# clang and its libFuzzer runtime, for the fuzz targets (scripts/fuzz.sh).
# Optional: where no version is installable the fuzz checks skip themselves.
fuzz_ready=""
for v in 19 16 14; do
  if dpkg-query -W -f='${Status}\n' "clang-$v" "libclang-rt-$v-dev" 2>/dev/null |
     grep -c "install ok installed" | grep -q 2; then
    fuzz_ready=$v; break
  fi
done
if [ -z "$fuzz_ready" ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq || true
  for v in 19 16 14; do
    if apt-cache show "clang-$v" "libclang-rt-$v-dev" >/dev/null 2>&1; then
      echo "setup: installing clang-$v and libclang-rt-$v-dev"
      if DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "clang-$v" "libclang-rt-$v-dev" >/dev/null; then
        fuzz_ready=$v
      fi
      break
    fi
  done
  [ -n "$fuzz_ready" ] || echo "setup: no clang with a fuzzer runtime is installable; fuzz checks will skip"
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
