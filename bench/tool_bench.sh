#!/usr/bin/env bash
# The kdconf tool as whole processes, the way scripts run it: `kdconf get`
# and `kdconf set` against `xmlstarlet sel -t -v` and `xmlstarlet ed -L -u`
# on copies of the same 4 KB configuration file, and the start-up of
# `kdconf --version`, and `kdconf verify` of a root of 500 such files,
# optionally against another build of the tool.  All in
# one run, pinned to one core with taskset, batches of each case
# interleaved; prints the median time per process of each case and the
# ratios.  `set-same` sets the value the key already holds: a write that
# changes nothing, which writes nothing.
#
#   bench/tool_bench.sh [TOOL]
#
# TOOL: the kdconf to measure (default: build-bench/tools/kdconf, built
# here as a Release build of the library and the tool when it is missing).
# KDCONF_BASELINE: another kdconf to compare with (--version start-up, get
# and set, on the same file).
# CPU (default 13), RUNS per batch (default 200; VERIFY_RUNS, default 3, for
# verify), BATCHES (default 9).
# xmlstarlet is installed through scripts/setup.sh bench where that is
# possible; without it those cases are skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
cpu=${CPU:-13}
runs=${RUNS:-200}
batches=${BATCHES:-9}
verify_runs=${VERIFY_RUNS:-3}

if [ -z "${KDCONF_BENCH_PINNED:-}" ] && command -v taskset >/dev/null 2>&1 &&
   taskset -c "$cpu" true 2>/dev/null; then
  export KDCONF_BENCH_PINNED=$cpu
  exec taskset -c "$cpu" "$0" "$@"
fi
[ -n "${KDCONF_BENCH_PINNED:-}" ] || echo "tool_bench: not pinned (no taskset or no CPU $cpu)" >&2

tool=${1:-}
if [ -z "$tool" ]; then
  tool=build-bench/tools/kdconf
  if [ ! -x "$tool" ]; then
    echo "Building the library and the tool in build-bench/ (Release) ..."
    mkdir -p build-bench
    { cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKDCONF_BUILD_TESTS=OFF \
        -DKDCONF_BUILD_DOCS=OFF && cmake --build build-bench --target kdconf_tool -j4; } \
      >build-bench/tool-bench-build.log 2>&1 ||
      { tail -n 20 build-bench/tool-bench-build.log >&2; exit 1; }
  fi
fi
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")

if ! command -v xmlstarlet >/dev/null 2>&1; then
  ./scripts/setup.sh bench >/dev/null 2>&1 || true
fi
have_xmlstarlet=0
command -v xmlstarlet >/dev/null 2>&1 && have_xmlstarlet=1
[ $have_xmlstarlet = 1 ] || echo "tool_bench: no xmlstarlet, its cases are skipped" >&2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/sig"
# A configuration file of 4 KB: 8 groups of keys.
{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<config>'
  echo '  <system>'
  echo '    <hostname>edge-gw-01</hostname>'
  echo '    <contact>noc@example.net</contact>'
  echo '  </system>'
  for g in 1 2 3 4 5 6 7; do
    echo "  <group$g>"
    for k in 1 2 3 4 5 6 7 8 9 10 11 12; do
      echo "    <key$k>value $g.$k of the bench</key$k>"
    done
    echo "  </group$g>"
  done
  echo '</config>'
} >"$root/bench.xml"
while [ "$(wc -c <"$root/bench.xml")" -lt 4096 ]; do
  sed -i 's|</config>|  <pad>padding to four kilobytes</pad>\n</config>|' "$root/bench.xml"
done
cp "$root/bench.xml" "$work/xmlstarlet.xml"
export KD_CFG_ROOT=$root
"$tool" sign bench.xml
size=$(wc -c <"$root/bench.xml")
# verify's root: 500 signed copies of the file.
vroot=$work/vroot
mkdir -p "$vroot/sig"
for ((i = 0; i < 500; i++)); do cp "$root/bench.xml" "$vroot/f$i.xml"; done
(cd "$vroot" && "$tool" --root "$vroot" sign f*.xml)

# One batch of `runs` processes of a case; prints microseconds per process.
batch() {
  local i t0 t1 n=$runs
  t0=$EPOCHREALTIME
  case $1 in
    verify | baseline-verify)
      local v=$tool
      [ "$1" = verify ] || v=$KDCONF_BASELINE
      n=$verify_runs
      for ((i = 0; i < n; i++)); do "$v" --root "$vroot" verify >/dev/null; done
      ;;
    get) for ((i = 0; i < runs; i++)); do "$tool" get bench.xml system hostname >/dev/null; done ;;
    set) for ((i = 0; i < runs; i++)); do "$tool" set bench.xml system contact "c$i" >/dev/null; done ;;
    set-same)
      for ((i = 0; i < runs; i++)); do "$tool" set bench.xml system hostname edge-gw-01 >/dev/null; done
      ;;
    xs-get)
      for ((i = 0; i < runs; i++)); do
        xmlstarlet sel -t -v /config/system/hostname "$work/xmlstarlet.xml" >/dev/null
      done
      ;;
    xs-set)
      for ((i = 0; i < runs; i++)); do
        xmlstarlet ed -L -u /config/system/contact -v "c$i" "$work/xmlstarlet.xml"
      done
      ;;
    version) for ((i = 0; i < runs; i++)); do "$tool" --version >/dev/null; done ;;
    baseline-version) for ((i = 0; i < runs; i++)); do "$KDCONF_BASELINE" --version >/dev/null; done ;;
    baseline-get)
      for ((i = 0; i < runs; i++)); do "$KDCONF_BASELINE" get bench.xml system hostname >/dev/null; done
      ;;
    baseline-set)
      for ((i = 0; i < runs; i++)); do "$KDCONF_BASELINE" set bench.xml system contact "b$i" >/dev/null; done
      ;;
  esac
  t1=$EPOCHREALTIME
  echo $(((${t1/./} - ${t0/./}) / n))
}

cases=(get set set-same version verify)
[ $have_xmlstarlet = 1 ] && cases+=(xs-get xs-set)
[ -n "${KDCONF_BASELINE:-}" ] && cases+=(baseline-version baseline-get baseline-set baseline-verify)
declare -A samples
for ((b = 0; b < batches; b++)); do
  for c in "${cases[@]}"; do samples[$c]+="$(batch "$c") "; done
done
median() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
declare -A med
echo "kdconf: $tool; file: $size bytes; $batches batches of $runs processes;" \
  "CPU ${KDCONF_BENCH_PINNED:-unpinned}; median microseconds per process"
for c in "${cases[@]}"; do
  med[$c]=$(median "${samples[$c]}")
  printf '  %-18s %8d us\n' "$c" "${med[$c]}"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "  set of the value the key holds / set of a new value = $(ratio "${med[set-same]}" "${med[set]}")"
if [ $have_xmlstarlet = 1 ]; then
  echo "  get: kdconf / xmlstarlet sel = $(ratio "${med[get]}" "${med[xs-get]}")"
  echo "  set: kdconf / xmlstarlet ed -L = $(ratio "${med[set]}" "${med[xs-set]}")"
fi
if [ -n "${KDCONF_BASELINE:-}" ]; then
  echo "  --version: kdconf / baseline = $(ratio "${med[version]}" "${med[baseline-version]}")"
  echo "  get: kdconf / baseline = $(ratio "${med[get]}" "${med[baseline-get]}")"
  echo "  set: kdconf / baseline = $(ratio "${med[set]}" "${med[baseline-set]}")"
  echo "  verify: kdconf / baseline = $(ratio "${med[verify]}" "${med[baseline-verify]}")"
fi
