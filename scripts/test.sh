#!/usr/bin/env bash
# Installs what is missing, builds the library and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh build test
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKDCONF_BUILD_TESTS=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

# The library as built against a C library without open-file-description
# locks (classic record locks only): its lock, signature and store
# tests.  The ctest run above covers the same through refuse_ofd_locks.
cmake -S . -B build-no-ofd -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKDCONF_NO_OFD_LOCKS=ON \
  -DKDCONF_BUILD_TOOLS=OFF >/dev/null
no_ofd_tests=(store_lock_test signature_test store_guarded_test store_batch_test)
cmake --build build-no-ofd -j"$jobs" --target "${no_ofd_tests[@]}"
for t in "${no_ofd_tests[@]}"; do
  echo "== $t built without open-file-description locks"
  "$(find build-no-ofd/tests -type f -name "$t" | head -n1)" --gtest_brief=1
done
