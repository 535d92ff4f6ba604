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
# nm prints a versioned name as NAME@@VERSION; the version node symbols
# themselves (kind A) are not functions of the interface, and symbols of
# local binding (lower-case kinds, which the MIPS ABI keeps in the dynamic
# table) are not exported.
nm -D --defined-only "$lib" |
    awk 'NF == 3 && $2 ~ /^[A-Z]$/ && $2 != "A" { split($3, v, "@@"); print $2, v[1], v[2] }' |
    sort -k2 >"$tmp/actual"
if ! diff -u "$tmp/expected" "$tmp/actual"; then
    echo "dynamic symbols of $lib differ from $list (- expected, + actual)"
    exit 1
fi

# Names and version nodes of the version script: each "NODE {" opens a
# node whose names stand between "global:" and "local:" or its end.
sed 's/#.*//; s|/\*.*\*/||' "$map" | tr ';\t' '\n ' | awk '
    /^[A-Z_0-9.]+ *\{/ { node = $1; global = 0; next }
    /global:/ { global = 1; sub(/.*global:/, "") }
    /local:/ { global = 0 }
    /}/ { global = 0 }
    global { for (i = 1; i <= NF; i++) print $i, node }' | sort >"$tmp/map"
awk '{ print $2, $3 }' "$tmp/expected" | sort >"$tmp/names"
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
