#!/usr/bin/env bash
# The test suite under the sanitizers:
#  - build-rel-asan: everything built with AddressSanitizer and
#    UndefinedBehaviorSanitizer; the whole suite (but ASAN_EXCLUDE) runs with leak detection and
#    stops at the first undefined behaviour;
#  - build-rel-tsan: everything built with ThreadSanitizer; the tests in
#    which threads of one process meet run (see TSAN_TESTS).
#
#   scripts/test-sanitizers.sh [asan|tsan]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(asan tsan)

# GCC 12 reports maybe-uninitialized inside libstdc++'s <regex> (which tests
# use) once the sanitizers instrument it; that warning alone stays a warning.
flags=-Wno-error=maybe-uninitialized

# Tests with threads of one process working at once: concurrency and lock
# tests, the checks that run beside a signing or a batch, the concurrent
# first lookups, forks beside threads inside the library, and the lock,
# lock-wait, fork, concurrency and signature programs again with classic
# record locks.  KilledWriter only kills writer processes (no
# threads) and takes many minutes under ThreadSanitizer, so it runs under
# ASan only.
TSAN_TESTS=${TSAN_TESTS:-'Concurren|Lock|Race|Thread|LongWrite|WhileSigning|Meanwhile|Fork|classic_locks\.(store_lock|store_lock_wait|store_fork|store_concurrency|signature)_test'}
TSAN_EXCLUDE=${TSAN_EXCLUDE:-'KilledWriter'}

# AddressSanitizer of this compiler takes no lock of its allocator around a
# fork (later versions do), so a child forked while another thread is inside
# malloc can hang in its first allocation.  The test of forks beside threads
# that allocate all the time therefore runs in the plain build and under
# ThreadSanitizer (which does lock around a fork), not here.
ASAN_EXCLUDE=${ASAN_EXCLUDE:-'AllocFailure|Fork\.ChildrenOfAProcessWhoseThreadsWriteCanReadAndWrite|classic_locks\.store_fork_test'}

build() {
  local dir=$1 sanitize=$2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKDCONF_SANITIZE="$sanitize" \
    -DCMAKE_CXX_FLAGS="$flags" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

for kind in "${kinds[@]}"; do
  case $kind in
    asan)
      build build-rel-asan address
      asan=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
      ubsan=halt_on_error=1:print_stacktrace=1
      ASAN_OPTIONS=$asan \
      UBSAN_OPTIONS=$ubsan \
      LSAN_OPTIONS=suppressions="$PWD/.ci/lsan.supp" \
        ctest --test-dir build-rel-asan --output-on-failure -j"$jobs" -E "$ASAN_EXCLUDE"
      # libxml2 is built without frame pointers, so the fast unwinder stops
      # inside it and the suppressions, which name libxml2 functions, would
      # never match: the allocation-failure test gets full stacks.
      ASAN_OPTIONS=$asan:fast_unwind_on_malloc=0 \
      UBSAN_OPTIONS=$ubsan \
      LSAN_OPTIONS=suppressions="$PWD/.ci/lsan.supp":fast_unwind_on_malloc=0 \
        ctest --test-dir build-rel-asan --output-on-failure -j"$jobs" -R AllocFailure
      ;;
    tsan)
      build build-rel-tsan thread
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        ctest --test-dir build-rel-tsan --output-on-failure -j"$jobs" \
          -R "$TSAN_TESTS" -E "$TSAN_EXCLUDE"
      ;;
    *)
      echo "unknown sanitizer run: $kind (asan or tsan)" >&2
      exit 2
      ;;
  esac
done
