#!/bin/sh
# manual_pages.sh MANDIR EXPORTED_LIST
# Every exported symbol of the list finds a page in the manual tree MANDIR
# (man3/NAME.3, a page or a ".so" link to one), "man 3 NAME" renders it, and
# the page it shows names the symbol.
set -eu
mandir=$1 list=$2
status=0
for name in $(grep -v '^#' "$list" | awk 'NF >= 2 { print $2 }'); do
    page=$(man -M "$mandir" -w 3 "$name" 2>/dev/null) || {
        echo "FAIL: no manual page for $name in $mandir"
        status=1
        continue
    }
    case $page in
        "$mandir"/man3/*) ;;
        *) echo "FAIL: man 3 $name finds $page, not a page of $mandir"; status=1; continue ;;
    esac
    text=$(MANWIDTH=200 man -M "$mandir" -P cat 3 "$name" 2>/dev/null | sed 's/‐//g; s/-$//') || text=
    if ! printf '%s\n' "$text" | tr -d '\\' | grep -q "$name"; then
        echo "FAIL: the page man 3 $name shows does not name $name"
        status=1
    fi
done
[ $status = 0 ] && echo "ok: every symbol of $list has a page in $mandir"
exit $status
