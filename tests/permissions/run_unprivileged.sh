#!/usr/bin/env bash
# Runs the permission tests of the given test programs as an unprivileged
# user.  They skip themselves under root, whom file modes do not bind; CI
# runs as root, so this runs them again as "nobody" where setpriv can.
# Usage: run_unprivileged.sh FILTER PROGRAM...
# KDCONF_TEST_EMULATOR, when set, is the command that runs a test program
# of a cross build (split at spaces).
set -euo pipefail
filter=$1
shift
if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null 2>&1; then
  echo "not root or no setpriv: the tests ran unprivileged already"
  exit 0
fi
scratch=$(mktemp -d)
chmod 1777 "$scratch"
trap 'rm -rf "$scratch"' EXIT
status=0
for program in "$@"; do
  # The programs must be reachable for nobody: the build tree may sit below
  # a directory only root may enter, so run a copy.
  copy="$scratch/$(basename "$program")"
  cp "$program" "$copy"
  chmod 755 "$copy"
  # shellcheck disable=SC2086
  TMPDIR="$scratch" setpriv --reuid=65534 --regid=65534 --clear-groups \
    ${KDCONF_TEST_EMULATOR:-} "$copy" --gtest_filter="$filter" || status=1
done
exit $status
