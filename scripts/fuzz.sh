#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a while from its seed corpus.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 20; FUZZ_SECONDS also sets it); targets: store
# prodspec keyval md2 edit txn tool lines (default all).  The seeds in fuzz/corpus/<target>/ are
# only read: what a run adds goes to build-rel-fuzz/corpus/<target>/, and a
# crashing input to build-rel-fuzz/artifacts/.  Exits non-zero on the first
# target that finds a crash, a leak or a broken invariant.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-${FUZZ_SECONDS:-20}}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(store prodspec keyval md2 edit txn tool lines)
jobs=$(nproc 2>/dev/null || echo 2)
build=build-rel-fuzz

cxx=${FUZZ_CXX:-$(command -v clang++-14 || command -v clang++)}
cc=${FUZZ_CC:-$(command -v clang-14 || command -v clang)}
cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$build" -j"$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
mkdir -p "$build/artifacts"
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  mkdir -p "$work"
  echo "== fuzz_$t: ${seconds}s"
  # The store target runs with diagnostics on, and libxml2 then reports every
  # unparsable input on standard error, as the tool reports every refused
  # input: discarded (libFuzzer's own output and the sanitizers' reports
  # still come through; the targets keep a copy for their own failures).
  extra=()
  case $t in store | edit | txn | tool) extra=(-close_fd_mask=2) ;; esac
  "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "${extra[@]}" \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
    "$work" "fuzz/corpus/$t" 2>&1 | grep -v -E '^#[0-9]+.*(NEW|REDUCE|pulse)' || {
    echo "fuzz_$t failed; input in $build/artifacts/" >&2
    exit 1
  }
done
