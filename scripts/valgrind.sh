#!/usr/bin/env bash
# The test suite under valgrind memcheck: no invalid access, nothing
# definitely lost.  Every test program runs as a whole under
#   valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite
# except the tests that digest megabytes or kill processes hundreds of times
# (KilledWriter, LongWrite): under valgrind they take many minutes and
# exercise no allocation the other tests do not; nor three tests that
# valgrind's own machinery defeats: a bound on how soon another process gets a
# lock while a thread waits on standard output (DiagnosticsOn, whose forks
# under valgrind pass the bound), a shortage of descriptors (Reasons.ShortOf-
# Descriptors: valgrind keeps descriptors of its own below the limit), and the
# overlay read (valgrind 3.19 knows no openat2 and takes a remount's null type
# for a fault).  Each of them runs in every other build of the suite.
# .ci/valgrind.supp holds the one report of the dynamic loader that is no
# fault of the library.
# The allocation-failure test replaces malloc itself and runs without
# valgrind's allocator view being meaningful, so it is left out too.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
# The host suite's build when there is one: the same configuration, nothing to rebuild.
build=${KDCONF_VALGRIND_BUILD:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs"

filter='-KilledWriter.*:LongWrite.*:DiagnosticsOn.NoLineIsWrittenWhileTheFileIsLocked'
filter+=':Reasons.ShortOfDescriptorsIsNoSignatureProblem'
filter+=':ReadsWriteNothing.ReadsInAnOverlayLeaveTheUpperLayerEmpty'
status=0
while IFS= read -r exe; do
  case $(basename "$exe") in alloc_failure_test) continue ;; esac
  echo "== $exe"
  # Fair scheduling: valgrind runs one thread at a time, and by default a
  # thread that never blocks takes the turn again at once, so a test whose
  # threads spin (log lines in a loop) starved its main thread for good.
  if ! valgrind -q --fair-sched=yes --error-exitcode=1 --leak-check=full \
      --errors-for-leak-kinds=definite \
      --suppressions="$PWD/.ci/valgrind.supp" \
      --trace-children=no "$exe" --gtest_filter="$filter" >"$exe.valgrind.log" 2>&1; then
    tail -40 "$exe.valgrind.log"
    status=1
  fi
done < <(find "$build/tests" -type f -name '*_test' -perm -u+x | sort)
exit $status
