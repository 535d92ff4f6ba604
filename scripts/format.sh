#!/usr/bin/env bash
# Formats the C and C++ sources (git's tracked *.c, *.cc, *.h) with the
# repository's .clang-format.
#
#   scripts/format.sh           rewrites the files in place
#   scripts/format.sh --check   changes nothing; lists what it would change
#                               and exits non-zero if anything
#
# CLANG_FORMAT names the program (default clang-format-14, else clang-format).
set -euo pipefail
cd "$(dirname "$0")/.."
cf=${CLANG_FORMAT:-$(command -v clang-format-14 || command -v clang-format || true)}
[ -n "$cf" ] || { echo "format: no clang-format (Debian package clang-format-14)" >&2; exit 2; }
mapfile -t files < <(git ls-files '*.c' '*.cc' '*.h')
case ${1:-} in
  "") "$cf" -i --style=file "${files[@]}" ;;
  --check) "$cf" --dry-run --Werror --style=file "${files[@]}" ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac
