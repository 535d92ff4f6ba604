#!/bin/sh
# run_example.sh PROGRAM EXAMPLE_ROOT
# Runs the README's C example (examples/quickstart.c) on a scratch copy of
# the example root and compares what it prints with what the README says.
# KDCONF_TEST_EMULATOR, when set, is the command that runs a program of a
# cross build.
set -eu
program=$1 example_root=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp -R "$example_root" "$tmp/root"
unset KDCONF_DEBUG
KD_CFG_ROOT=$tmp/root ${KDCONF_TEST_EMULATOR:-} "$program" >"$tmp/out" 2>"$tmp/err" || {
    cat "$tmp/out" "$tmp/err"
    echo "FAILED: the example exited with status $?"
    exit 1
}
cat >"$tmp/expected" <<'OUTPUT'
hostname edge-gw-01, console idle 300 (the default)
log and console now:
  log.level = debug
  log.remote = 192.0.2.20
  log.facility = local3
  console.baudrate = 115200
  console.timeout = 600
  console.idle = 900
system.xml matches its signature
OUTPUT
diff -u "$tmp/expected" "$tmp/out" || { echo "FAILED: the example's output differs"; exit 1; }
# The library's lines went to the example's log function (the missing key
# it took the default for among them), none to standard output.
grep -q '^libkdconf: kd_getcfg_xml: xml_parse_keyword failed, key idle$' "$tmp/err" ||
    { cat "$tmp/err"; echo "FAILED: no library line reached the log function"; exit 1; }
echo ok
