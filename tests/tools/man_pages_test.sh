#!/usr/bin/env bash
# Renders each manual page with man --warnings and fails on any warning (or
# on a page that renders empty); checks that libkdconf(3) names every
# function of the public header.
# Usage: man_pages_test.sh HEADER PAGE...
set -euo pipefail
header=$1
shift
status=0
for page in "$@"; do
  for width in 80 65; do
    warnings=$(MANWIDTH=$width LC_ALL=C.UTF-8 man -P cat --warnings -l "$page" 2>&1 >/dev/null) || {
      echo "FAIL: man could not render $page"
      status=1
    }
    if [ -n "$warnings" ]; then
      echo "FAIL: $page at width $width:"
      echo "$warnings"
      status=1
    fi
  done
  text=$(MANWIDTH=80 man -P cat -l "$page" 2>/dev/null)
  for section in NAME SYNOPSIS DESCRIPTION "SEE ALSO"; do
    grep -q "^$section" <<<"$text" || { echo "FAIL: $page has no $section section"; status=1; }
  done
  case $page in
    *libkdconf.3)
      # Every function and the data object of the header, in the roff source
      # (the rendered text hyphenates long names).
      roff=$(sed 's/\\f[BIRP]//g; s/\\//g' "$page")
      for name in $(grep -oE '\b(__kdconf_|kdconf_|kd_|xml_|MD2_)[A-Za-z0-9_]+\b' "$header" | sort -u); do
        grep -q "\b$name\b" <<<"$roff" || { echo "FAIL: $page does not name $name"; status=1; }
      done
      ;;
  esac
done
[ $status = 0 ] && echo "OK: $*"
exit $status
