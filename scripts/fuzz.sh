#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang (ASan + UBSan, no
# mimalloc) in build/fuzz and runs them.
#
#   scripts/fuzz.sh                    # every target, 600 s each, one at a time
#   scripts/fuzz.sh TARGET [SECONDS]   # one target (name without fuzz_)
#   scripts/fuzz.sh --check            # every target over its seeds and
#                                      # regression inputs only (CI)
#   scripts/fuzz.sh --seeds            # rewrite fuzz/corpus/ from the writers
#   scripts/fuzz.sh --build            # build only
#
# New inputs found while fuzzing go to build/fuzz/corpus/TARGET (never into
# the tree); crashes to build/fuzz/crashes/TARGET. A crash worth keeping is
# copied by hand into fuzz/regressions/TARGET/ with a unit test beside the fix.
# A dictionary fuzz/TARGET.dict, where present, is passed to the run.
# Exits 2 (with a message) when no clang with the fuzzer runtime is found.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${KESTRUM_TEST_JOBS:-3}
build=build/fuzz

find_clang() {
  for v in "" -22 -19 -18 -17 -16 -15 -14; do
    command -v "clang++$v" >/dev/null 2>&1 || continue
    # The fuzzer runtime ships apart from the compiler on Debian.
    if echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
       "clang++$v" -x c++ -fsanitize=fuzzer,address,undefined -o /dev/null - >/dev/null 2>&1; then
      echo "$v"; return 0
    fi
  done
  return 1
}

if ! ver=$(find_clang); then
  echo "fuzz: skipped: no clang++ with the libFuzzer runtime (scripts/setup.sh installs one)"
  exit 2
fi

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/kestrum-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
CC="clang$ver" CXX="clang++$ver" cmake -S . -B "$build" -G Ninja \
  -DKESTRUM_BUILD_FUZZ=ON -DKESTRUM_BUILD_PYTHON=OFF -DKESTRUM_BUILD_TESTS=OFF \
  -DKESTRUM_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" >/dev/null
targets=$(cat "$build/fuzz/targets.txt" 2>/dev/null || true)

build_targets() {
  cmake --build "$build" -j "$jobs" --target fuzz_seeds $(for t in $targets; do echo "fuzz_$t"; done)
}

# Fuzzer flags common to every run: a slow or greedy input is a finding.
common=(-rss_limit_mb=2560 -timeout=30 -max_len=65536 -print_final_stats=1)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

inputs_of() {
  local t=$1 dirs=()
  [ -d "fuzz/corpus/$t" ] && dirs+=("fuzz/corpus/$t")
  [ -d "fuzz/regressions/$t" ] && dirs+=("fuzz/regressions/$t")
  echo "${dirs[@]}"
}

case "${1:-}" in
  --build) build_targets; exit 0 ;;
  --seeds)
    build_targets
    rm -rf fuzz/corpus
    "$build/fuzz/fuzz_seeds" fuzz/corpus
    exit 0 ;;
  --check)
    build_targets
    failed=0; passed=0
    for t in $targets; do
      read -r -a dirs <<<"$(inputs_of "$t")"
      if ((${#dirs[@]} == 0)); then
        echo "fuzz: $t has no inputs"; failed=$((failed + 1)); continue
      fi
      # -runs=0: execute every given input once, no mutation.
      if "$build/fuzz/fuzz_$t" "${common[@]}" -runs=0 "${dirs[@]}" >"$build/check_$t.log" 2>&1; then
        passed=$((passed + 1))
      else
        echo "fuzz: $t FAILED on its inputs:"; tail -40 "$build/check_$t.log"; failed=$((failed + 1))
      fi
    done
    echo "fuzz check: $passed passed, $failed failed"
    ((failed == 0))
    exit ;;
esac

build_targets
one=${1:-}
seconds=${2:-600}
for t in $targets; do
  [ -n "$one" ] && [ "$one" != "$t" ] && continue
  mkdir -p "$build/corpus/$t" "$build/crashes/$t"
  read -r -a dirs <<<"$(inputs_of "$t")"
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  echo "fuzz: $t for ${seconds}s"
  # One forked worker: a crash, leak, timeout or out-of-memory is saved
  # under crashes/ and the run goes on, so one run collects every finding.
  "$build/fuzz/fuzz_$t" "${common[@]}" "${dict[@]}" -max_total_time="$seconds" -fork=1 \
    -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -artifact_prefix="$build/crashes/$t/" "$build/corpus/$t" "${dirs[@]}"
done
