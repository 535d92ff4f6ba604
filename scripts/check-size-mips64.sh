#!/usr/bin/env bash
# The sizes that matter on the device: the library and the kdconf tool built
# for big-endian mips64 at -Os (MinSizeRel), every command kept, and
# stripped.  Prints both with the libraries they load, and fails when either
# is above its goal:
#
#   the tool       at most 250 KB (250,000 bytes)
#   the library    at most 160 KB (160,000 bytes)
#
#   scripts/check-size-mips64.sh [tool|library]...
#
# With arguments only the goals named fail the script (the others are
# printed against their goals all the same; `none` holds neither); without,
# both do.
#
# Builds into build-mips64/size with the cross toolchain and the sysroot of
# scripts/build-libxml2-mips64.sh (scripts/test-mips64.sh installs the one
# and makes the other; this script makes the sysroot when it is missing).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
out=$repo/build-mips64
build=$out/size
triplet=mips64-linux-gnuabi64
tool_goal=250000
library_goal=160000
held=("$@")
[ ${#held[@]} -gt 0 ] || held=(tool library)
holds() { local g; for g in "${held[@]}"; do [ "$g" = "$1" ] && return 0; done; return 1; }

./scripts/build-libxml2-mips64.sh "$out/sysroot" >/dev/null
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-mips64.cmake" \
  -DKDCONF_MIPS64_SYSROOT="$out/sysroot" -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DKDCONF_BUILD_TESTS=OFF -DKDCONF_BUILD_BENCH=OFF -DKDCONF_BUILD_DOCS=OFF >/dev/null
cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" --target kdconf kdconf_tool >/dev/null

stripped=$build/stripped
mkdir -p "$stripped"
# size_of FILE: the bytes of FILE once stripped.
size_of() {
  local copy
  copy=$stripped/$(basename "$1")
  "$triplet-strip" -o "$copy" "$1"
  stat -c %s "$copy"
}
status=0
# line WHAT FILE [GOAL NAME]: NAME's goal fails the script when it is held.
line() {
  local bytes verdict=""
  bytes=$(size_of "$2")
  if [ -n "${3:-}" ]; then
    if [ "$bytes" -le "$3" ]; then verdict="within $(($3 / 1000)) KB"; else
      verdict="ABOVE the goal of $(($3 / 1000)) KB"
      if holds "$4"; then status=1; else verdict="$verdict (not held to it)"; fi
    fi
  fi
  printf '  %-22s %9d bytes %6.1f KB  %s\n' "$1" "$bytes" "$(awk -v b="$bytes" 'BEGIN { print b / 1000 }')" "$verdict"
}
echo "Sizes for $triplet, -Os, stripped:"
line "kdconf (the tool)" "$build/tools/kdconf" "$tool_goal" tool
line "libkdconf.so" "$(readlink -f "$build/libkdconf.so")" "$library_goal" library
echo "What they load (not counted in the goals):"
line "libxml2.so" "$(readlink -f "$out/sysroot/usr/lib/libxml2.so")"
line "libjson-c.so (tool)" "$(readlink -f "$out/sysroot/usr/lib/libjson-c.so")"
line "libstdc++.so" "$(readlink -f "/usr/$triplet/lib/libstdc++.so.6")"
exit $status
