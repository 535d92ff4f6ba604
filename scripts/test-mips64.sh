#!/usr/bin/env bash
# Cross-builds the library and its whole test suite for the device (64-bit
# big-endian MIPS) and runs the suite under qemu-mips64 through ctest.
#
#   scripts/test-mips64.sh [ctest arguments...]
#
# KDCONF_MIPS64_CMAKE_ARGS adds configure options (e.g. -DKDCONF_BUILD_TOOLS=OFF).
#
# Installs its own packages (cross compiler, host C compiler for the seccomp
# launcher, qemu-user, GoogleTest sources),
# builds libxml2 and json-c for the target into build-mips64/sysroot unless it is there
# already, builds into build-mips64/build and runs ctest there.  Every test
# runs with KDCONF_UNDER_EMULATION=1; tests that need what user-mode emulation
# lacks skip themselves, and their messages are printed after the run.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
out=$repo/build-mips64
build=$out/build
. scripts/packages.sh
stamp() { date +%s; }

t0=$(stamp)
install_packages gcc g++-mips64-linux-gnuabi64 gcc-mips64-linux-gnuabi64 qemu-user googletest cmake make \
  pkgconf scdoc man-db groff-base

t1=$(stamp)
./scripts/build-libxml2-mips64.sh "$out/sysroot"

t2=$(stamp)
cmake -S . -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-mips64.cmake" \
  -DKDCONF_MIPS64_SYSROOT="$out/sysroot" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKDCONF_BUILD_TESTS=ON -DKDCONF_BUILD_BENCH=OFF ${KDCONF_MIPS64_CMAKE_ARGS:-}
cmake --build "$build" -j"$jobs"

# Tests that cannot work on a cross build at all, with the reason: named
# here, announced before the run and left out of it.
not_run=(
  "interface.install:builds its consumers with the host's pkg-config and checks them with the host's ldd"
)
exclude=()
if [ ${#not_run[@]} -gt 0 ]; then
  echo "Not run on the cross build:"
  for entry in "${not_run[@]}"; do
    echo "  ${entry%%:*}: ${entry#*:}"
    exclude+=("$(printf '%s' "${entry%%:*}" | sed 's/[.[\*^$()+?{|]/\\&/g')")
  done
fi
ctest_args=()
if [ ${#exclude[@]} -gt 0 ]; then
  ctest_args=(-E "^($(IFS='|'; echo "${exclude[*]}"))\$")
fi

t3=$(stamp)
status=0
# Stress tests run fewer rounds under the emulator (tests/support).
export KDCONF_TEST_SLOW=1
ctest --test-dir "$build" --output-on-failure -j"$jobs" "${ctest_args[@]}" "$@" 2>&1 |
  tee "$out/ctest.log" || status=$?
t4=$(stamp)

# Skipped tests with the reason each gave (GoogleTest prints the message of
# GTEST_SKIP() on the lines before "[  SKIPPED ]").
log=$build/Testing/Temporary/LastTest.log
if [ -f "$log" ] && grep -q '^\[  SKIPPED \]' "$log"; then
  echo
  echo "Skipped, with the reason each gave:"
  awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $3; reason = "" }
    /: Skipped$/ { getline reason }
    /^\[  SKIPPED \] [A-Za-z_]/ && name != "" && !(name in seen) {
      seen[name] = 1; printf "  %s: %s\n", name, (reason != "" ? reason : "(no message)")
    }
  ' "$log"
fi

echo
echo "mips64 timings: packages $((t1 - t0)) s, libxml2, json-c and nettle $((t2 - t1)) s, build $((t3 - t2)) s," \
  "emulated ctest $((t4 - t3)) s (-j$jobs)"
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$out/ctest.log" | tail -n1 || true)
if [ -n "$summary" ]; then
  total=$(echo "$summary" | sed -E 's/.* out of ([0-9]+).*/\1/')
  failed=$(echo "$summary" | sed -E 's/.*, ([0-9]+) tests? failed.*/\1/')
  skipped=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$out/ctest.log" || true)
  echo "mips64: $((total - failed - skipped)) passed, $failed failed, $skipped skipped"
fi
exit $status
