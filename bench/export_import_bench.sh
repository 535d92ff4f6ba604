#!/usr/bin/env bash
# `kdconf export` and `kdconf import` as whole processes, each against its
# floor, batches of each interleaved in one run (median time per process):
#
# - export against `backup_floor export`: reading every file, digesting
#   them four at a time in one interleaved MD2 pass and printing the same
#   JSON document; goal: at most 2 times the floor;
# - import of that document into an empty root against `tar -x` of the same
#   files plus `backup_floor sign` (one signing per file); goal: at most
#   1.2 times the floor;
# - the peak resident memory of an export of FILES and of 4 x FILES files
#   (GNU time), which stays the same: one file at a time is held; and of
#   an import of each into an empty root (the document is read a piece at a
#   time; the transaction holds each file's bytes until its commit).
#
#   bench/export_import_bench.sh [BUILD]
#
# BUILD: a Release build with the benchmarks (default build-bench, made here
# when it lacks the tool or the floor).  CPU (default 13) pins the runs to
# one core; FILES (default 500) files of 4 KB; RUNS per batch (default 5),
# BATCHES (default 5).  Exits 1 when a ratio is above its goal.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
cpu=${CPU:-13}
files=${FILES:-500}
runs=${RUNS:-5}
batches=${BATCHES:-5}

if [ ! -x "$build/tools/kdconf" ] || [ ! -x "$build/bench/backup_floor" ]; then
  echo "Building the tool and the floor in $build/ (Release) ..."
  mkdir -p "$build"
  { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKDCONF_BUILD_BENCH=ON -DKDCONF_BUILD_TESTS=OFF \
      -DKDCONF_BUILD_DOCS=OFF && cmake --build "$build" --target kdconf_tool backup_floor -j4; } \
    >"$build/export-import-bench-build.log" 2>&1 ||
    { tail -n 20 "$build/export-import-bench-build.log" >&2; exit 1; }
fi
tool=$(cd "$build/tools" && pwd)/kdconf
floor=$(cd "$build/bench" && pwd)/backup_floor

pin=()
if command -v taskset >/dev/null 2>&1 && taskset -c "$cpu" true 2>/dev/null; then
  pin=(taskset -c "$cpu")
else
  echo "export_import_bench: not pinned (no taskset or no CPU $cpu)" >&2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One file of 4 KB: groups of keys, padded.
{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<config>'
  for g in 1 2 3 4 5 6 7; do
    echo "  <group$g>"
    for k in 1 2 3 4 5 6 7 8 9 10 11 12; do echo "    <key$k>value $g.$k of the bench</key$k>"; done
    echo "  </group$g>"
  done
  echo '</config>'
} >"$work/file.xml"
while [ "$(wc -c <"$work/file.xml")" -lt 4096 ]; do
  sed -i 's|</config>|  <pad>padding to four kilobytes</pad>\n</config>|' "$work/file.xml"
done

# make_root DIR COUNT: COUNT signed copies in ten directories.
make_root() {
  local dir=$1 count=$2 i
  mkdir -p "$dir/sig"
  for ((i = 0; i < 10; i++)); do mkdir -p "$dir/dir$i"; done
  for ((i = 0; i < count; i++)); do cp "$work/file.xml" "$dir/dir$((i % 10))/file$i.xml"; done
  (cd "$dir" && find . -name '*.xml' -not -path './sig/*' | sed 's|^\./||' | sort) >"$dir.names"
  mapfile -t list <"$dir.names"
  KD_CFG_ROOT=$dir "$tool" sign "${list[@]}"
}
root=$work/root
make_root "$root" "$files"
mapfile -t names <"$root.names"
export KD_CFG_ROOT=$root
tar -C "$root" -cf "$work/files.tar" "${names[@]}"

now_us() { local t=${EPOCHREALTIME/./}; echo "$t"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ms() { printf '%8.1f ms' "$(echo "$1 / 1000" | bc -l)"; }

"$tool" export >"$work/export.json"
"$floor" export "$root" "${names[@]}" >/dev/null  # warm the page cache
: >"$work/export.times"; : >"$work/export_floor.times"
: >"$work/import.times"; : >"$work/import_floor.times"
n=0
for ((b = 0; b < batches; b++)); do
  for ((r = 0; r < runs; r++)); do
    t0=$(now_us); "${pin[@]}" "$tool" export >/dev/null; t1=$(now_us)
    echo $((t1 - t0)) >>"$work/export.times"
    t0=$(now_us); "${pin[@]}" "$floor" export "$root" "${names[@]}" >/dev/null; t1=$(now_us)
    echo $((t1 - t0)) >>"$work/export_floor.times"
  done
  for ((r = 0; r < runs; r++)); do
    n=$((n + 1))
    mkdir -p "$work/in$n/sig"
    t0=$(now_us); KD_CFG_ROOT=$work/in$n "${pin[@]}" "$tool" import "$work/export.json"; t1=$(now_us)
    echo $((t1 - t0)) >>"$work/import.times"
    rm -rf "$work/in$n"
    mkdir -p "$work/fl$n/sig"
    t0=$(now_us)
    "${pin[@]}" tar -C "$work/fl$n" -xf "$work/files.tar"
    "${pin[@]}" "$floor" sign "$work/fl$n" "${names[@]}"
    t1=$(now_us)
    echo $((t1 - t0)) >>"$work/import_floor.times"
    rm -rf "$work/fl$n"
  done
done
status=0
report() {
  local what=$1 tool_us floor_us goal=$2
  tool_us=$(median <"$work/$what.times")
  floor_us=$(median <"$work/${what}_floor.times")
  local ratio
  ratio=$(echo "$tool_us / $floor_us" | bc -l)
  printf '  kdconf %-7s %s   floor %s   ratio %5.2f (goal at most %s)\n' "$what" \
    "$(ms "$tool_us")" "$(ms "$floor_us")" "$ratio" "$goal"
  if [ "$(echo "$ratio > $goal" | bc -l)" = 1 ]; then status=1; fi
}
echo "$files files of $(wc -c <"$work/file.xml") bytes ($(wc -c <"$work/export.json") bytes of JSON)," \
  "$((batches * runs)) runs each:"
report export 2
report import 1.2

if [ -x /usr/bin/time ]; then
  big=$work/big
  make_root "$big" $((files * 4))
  peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n1; }
  small_kb=$(peak "$tool" export)
  big_kb=$(KD_CFG_ROOT=$big peak "$tool" export)
  echo "  peak resident memory of export: $small_kb KiB for $files files," \
    "$big_kb KiB for $((files * 4)) files"
  KD_CFG_ROOT=$big "$tool" export >"$work/big.json"
  mkdir -p "$work/peak-small/sig" "$work/peak-big/sig"
  small_kb=$(KD_CFG_ROOT=$work/peak-small peak "$tool" import "$work/export.json")
  big_kb=$(KD_CFG_ROOT=$work/peak-big peak "$tool" import "$work/big.json")
  echo "  peak resident memory of import: $small_kb KiB for $files files," \
    "$big_kb KiB for $((files * 4)) files"
fi
exit $status
