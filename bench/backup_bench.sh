#!/usr/bin/env bash
# `kdconf export` and `kdconf watch` as whole processes:
#
# 1. export of a root of 500 signed configuration files of 4 KB against
#    `tar -c` of the same root (files and signatures), batches of each
#    interleaved in one run; prints the median time per process and the
#    ratio;
# 2. the time from a `kdconf set` returning to `kdconf watch` printing its
#    line for that file, the median (and quartiles) of 100 changes.
#
#   bench/backup_bench.sh [TOOL]
#
# TOOL: the kdconf to measure (default: build-bench/tools/kdconf, built here
# as a Release build of the library and the tool when it is missing).
# CPU (default 13) pins the export comparison to one core; FILES (default
# 500), RUNS per batch (default 5), BATCHES (default 5), CHANGES (default
# 100).  watch runs unpinned beside the writer, as it would on the device.
set -euo pipefail
cd "$(dirname "$0")/.."
cpu=${CPU:-13}
files=${FILES:-500}
runs=${RUNS:-5}
batches=${BATCHES:-5}
changes=${CHANGES:-100}

tool=${1:-}
if [ -z "$tool" ]; then
  tool=build-bench/tools/kdconf
  if [ ! -x "$tool" ]; then
    echo "Building the library and the tool in build-bench/ (Release) ..."
    mkdir -p build-bench
    { cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKDCONF_BUILD_TESTS=OFF \
        -DKDCONF_BUILD_DOCS=OFF && cmake --build build-bench --target kdconf_tool -j4; } \
      >build-bench/backup-bench-build.log 2>&1 ||
      { tail -n 20 build-bench/backup-bench-build.log >&2; exit 1; }
  fi
fi
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")

pin=()
if command -v taskset >/dev/null 2>&1 && taskset -c "$cpu" true 2>/dev/null; then
  pin=(taskset -c "$cpu")
else
  echo "backup_bench: not pinned (no taskset or no CPU $cpu)" >&2
fi

work=$(mktemp -d)
watch_pid=
cleanup() {
  if [ -n "$watch_pid" ]; then kill "$watch_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
root=$work/root
mkdir -p "$root/sig"

# One file of 4 KB: groups of keys, padded.
{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<config>'
  for g in 1 2 3 4 5 6 7; do
    echo "  <group$g>"
    for k in 1 2 3 4 5 6 7 8 9 10 11 12; do
      echo "    <key$k>value $g.$k of the bench</key$k>"
    done
    echo "  </group$g>"
  done
  echo '</config>'
} >"$work/file.xml"
while [ "$(wc -c <"$work/file.xml")" -lt 4096 ]; do
  sed -i 's|</config>|  <pad>padding to four kilobytes</pad>\n</config>|' "$work/file.xml"
done
size=$(wc -c <"$work/file.xml")
names=()
for ((i = 0; i < files; i++)); do
  dir=dir$((i % 10))
  mkdir -p "$root/$dir"
  cp "$work/file.xml" "$root/$dir/file$i.xml"
  names+=("$dir/file$i.xml")
done
export KD_CFG_ROOT=$root
"$tool" sign "${names[@]}"

now_us() { local t=${EPOCHREALTIME/./}; echo "$t"; }

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
quartile() { sort -n | awk -v q="$1" '{ v[NR] = $1 } END { i = int(NR * q + 0.5); if (i < 1) i = 1; print v[i] }'; }

# ---- 1: export against tar ----------------------------------------------------
: >"$work/export.times"
: >"$work/tar.times"
"$tool" export >"$work/export.json"  # warm the page cache
tar -C "$work" -cf - root >/dev/null
for ((b = 0; b < batches; b++)); do
  for ((r = 0; r < runs; r++)); do
    t0=$(now_us); "${pin[@]}" "$tool" export >/dev/null; t1=$(now_us)
    echo $((t1 - t0)) >>"$work/export.times"
  done
  for ((r = 0; r < runs; r++)); do
    t0=$(now_us); "${pin[@]}" tar -C "$work" -cf - root >/dev/null; t1=$(now_us)
    echo $((t1 - t0)) >>"$work/tar.times"
  done
done
export_us=$(median <"$work/export.times")
tar_us=$(median <"$work/tar.times")
doc_bytes=$(wc -c <"$work/export.json")
echo "export of $files files of $size bytes ($doc_bytes bytes of JSON), $((batches * runs)) runs each:"
printf '  kdconf export   median %8.1f ms\n' "$(echo "$export_us / 1000" | bc -l)"
printf '  tar -c          median %8.1f ms\n' "$(echo "$tar_us / 1000" | bc -l)"
printf '  ratio           %8.2f\n' "$(echo "$export_us / $tar_us" | bc -l)"

# ---- 2: from a set returning to watch's line ----------------------------------
coproc WATCH { exec "$tool" watch dir0/file0.xml; }
watch_pid=$WATCH_PID
# Changes made before watch has its watches in place are not reported:
# change the file until it reports one.
ready=0
for ((i = 0; i < 100 && !ready; i++)); do
  "$tool" set dir0/file0.xml group1 key1 "probe $i"
  if read -r -t 1 line <&"${WATCH[0]}"; then ready=1; fi
done
[ $ready = 1 ] || { echo "backup_bench: watch reported nothing" >&2; exit 1; }
# A report that was on its way when the probing stopped.
while read -r -t 0.5 line <&"${WATCH[0]}"; do :; done
: >"$work/latency.times"
for ((i = 0; i < changes; i++)); do
  "$tool" set dir0/file0.xml group1 key1 "value $i"
  t0=$(now_us)
  read -r -t 10 line <&"${WATCH[0]}" || { echo "backup_bench: no report for change $i" >&2; exit 1; }
  t1=$(now_us)
  echo $((t1 - t0)) >>"$work/latency.times"
done
kill "$watch_pid"
wait "$watch_pid" 2>/dev/null || true
watch_pid=
echo "kdconf set returning to kdconf watch printing its line, $changes changes:"
for q in 0.25 0.5 0.75; do
  printf '  %-14s %8.1f ms\n' "quartile $q" "$(echo "$(quartile $q <"$work/latency.times") / 1000" | bc -l)"
done
echo "  (watch reports a file once it has been quiet for 100 ms, so that a burst"
echo "   of writes is one report; the rest is its check under the file's lock)"
