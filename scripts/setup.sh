#!/usr/bin/env bash
# Installs the Debian packages of the named lists (.ci/packages-LIST) that
# the machine lacks; does nothing when all are there.  Needs root (or sudo)
# only then.
#
#   scripts/setup.sh build          # the library and the kdconf tool (demo)
#   scripts/setup.sh build test     # ... and the test suite
#   scripts/setup.sh build test gates bench   # everything CI runs
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
[ $# -gt 0 ] || set -- build
packages=()
for list in "$@"; do
  file=.ci/packages-$list
  if [ ! -f "$file" ]; then
    echo "setup: no package list $file (lists: $(ls .ci | sed -n 's/^packages-//p' | tr '\n' ' '))" >&2
    exit 2
  fi
  while read -r pkg _; do
    case $pkg in '' | '#'*) continue ;; esac
    packages+=("$pkg")
  done < "$file"
done
install_packages "${packages[@]}"
