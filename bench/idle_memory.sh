#!/usr/bin/env bash
# The library's private dirty memory in a process that has not called it:
# the Private_Dirty of idle_memory_with (which loads the library) less that
# of idle_memory_without (the same program without it), each the median of
# five runs, and the library's own mappings alone.  Fails above the goal.
#
#   bench/idle_memory.sh BUILD_DIR      (a build with -DKDCONF_BUILD_BENCH=ON)
set -euo pipefail
build=${1:?usage: bench/idle_memory.sh BUILD_DIR}
goal_kib=16
with=$(find "$build" -type f -name idle_memory_with | head -n1)
without=$(find "$build" -type f -name idle_memory_without | head -n1)
[ -x "$with" ] && [ -x "$without" ] || { echo "idle_memory: no idle_memory_with/_without in $build" >&2; exit 1; }
# A file just written has dirty pages in the page cache, which smaps counts
# as the mapping's private dirty memory: the library and the programs are
# flushed first.
sync "$with" "$without" $(find "$build" -maxdepth 2 -name 'libkdconf.so.*' -type f)
median() { sort -n | sed -n 3p; }
figure() { local prog=$1 key=$2; for _ in 1 2 3 4 5; do "$prog" | awk -v k="$key" '$1 == k { print $2 }'; done | median; }
w=$(figure "$with" process_private_dirty_kib)
wo=$(figure "$without" process_private_dirty_kib)
own=$(figure "$with" library_private_dirty_kib)
echo "private dirty before the first call: process with the library $w KiB, without $wo KiB," \
  "difference $((w - wo)) KiB; the library's own mappings $own KiB (goal: at most $goal_kib KiB)"
[ $((w - wo)) -le $goal_kib ] && [ "$own" -le $goal_kib ]
