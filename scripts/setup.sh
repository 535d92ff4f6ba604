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
[ $# -gt 0 ] || set -- build
missing=()
for list in "$@"; do
  file=.ci/packages-$list
  if [ ! -f "$file" ]; then
    echo "setup: no package list $file (lists: $(ls .ci | sed -n 's/^packages-//p' | tr '\n' ' '))" >&2
    exit 2
  fi
  while read -r pkg _; do
    case $pkg in '' | '#'*) continue ;; esac
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done < "$file"
done
[ ${#missing[@]} -gt 0 ] || exit 0
if ! command -v apt-get >/dev/null 2>&1; then
  echo "setup: missing packages ${missing[*]}, and no apt-get to install them" >&2
  exit 1
fi
as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }
export DEBIAN_FRONTEND=noninteractive
as_root apt-get update -q
as_root apt-get install -y -q --no-install-recommends "${missing[@]}"
