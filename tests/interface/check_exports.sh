#!/bin/sh
# check_exports.sh LIBRARY EXPECTED_LIST VERSION_SCRIPT
# The shared library defines exactly the dynamic symbols of the list (kind
# and name), the version script names the same set, and the SONAME is
# libkdconf.so.1.
set -eu
lib=$1 list=$2 map=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

grep -v '^#' "$list" | grep -v '^$' | sort -k2 >"$tmp/expected"
nm -D --defined-only "$lib" | awk 'NF == 3 { print $2, $3 }' | sort -k2 >"$tmp/actual"
if ! diff -u "$tmp/expected" "$tmp/actual"; then
    echo "dynamic symbols of $lib differ from $list (- expected, + actual)"
    exit 1
fi

# Names between "global:" and "local:" of the version script.
sed -n '/global:/,/local:/p' "$map" | sed 's/global://; s/local://; s/#.*//' |
    tr ' ;\t' '\n\n\n' | grep -v '^$' | sort >"$tmp/map"
awk '{ print $2 }' "$tmp/expected" | sort >"$tmp/names"
if ! diff -u "$tmp/names" "$tmp/map"; then
    echo "version script $map differs from $list (- list, + script)"
    exit 1
fi

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
if [ "$soname" != "libkdconf.so.1" ]; then
    echo "SONAME is '$soname', not libkdconf.so.1"
    exit 1
fi
echo "ok: $(wc -l <"$tmp/expected") symbols, SONAME $soname"
