#!/usr/bin/env bash
# Sets up, builds, and runs every test: the C++ tests with ctest (the fuzz
# targets' stored inputs among them), then the Python tests with pytest
# against the freshly built package.
#
#   scripts/test.sh                 # everything
#   KESTRUM_SANITIZE=1 scripts/test.sh   # C++ and Python under ASan+UBSan
#   KESTRUM_TEST_JOBS=N             # parallel build/test jobs (default: cores)
#   KESTRUM_FUZZ_CHECK=1            # also the fuzz inputs under clang's sanitizers
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

PY=${PYTHON:-python3}
jobs=${KESTRUM_TEST_JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/kestrum-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}

if [ "${KESTRUM_SANITIZE:-0}" = 1 ]; then
  build=build/sanitize; extra=(-DKESTRUM_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
else
  build=build/test; extra=(-DCMAKE_BUILD_TYPE=Release)
fi

cmake -S . -B "$build" -G Ninja -DKESTRUM_BUILD_TESTS=ON -DKESTRUM_BUILD_BENCH=ON \
  -DPython_EXECUTABLE="$(command -v "$PY")" "${extra[@]}" >/dev/null
cmake --build "$build" -j "$jobs"

status=0
(cd "$build" && ctest --output-on-failure -j "$jobs") || status=1

# ctest above replays every fuzz target's seeds and regression inputs
# (fuzz_replay.*). KESTRUM_FUZZ_CHECK=1 also replays them through the clang
# build under ASan and UBSan (a second build of every role); skipped, with a
# message, where clang's fuzzer runtime is missing.
if [ "${KESTRUM_FUZZ_CHECK:-0}" = 1 ]; then
  fuzz_status=0
  KESTRUM_TEST_JOBS=$jobs bash scripts/fuzz.sh --check || fuzz_status=$?
  if [ "$fuzz_status" = 2 ]; then
    echo "fuzz check skipped"
  elif [ "$fuzz_status" != 0 ]; then
    status=1
  fi
fi

pyenv_vars=()
if [ "${KESTRUM_SANITIZE:-0}" = 1 ]; then
  # The interpreter is not instrumented: preload the runtime and skip leak
  # reports from CPython itself.
  pyenv_vars=(LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
              ASAN_OPTIONS=detect_leaks=0)
fi
env "${pyenv_vars[@]}" PYTHONPATH="$PWD/$build/python" "$PY" -m pytest -q tests/python || status=1
exit $status
