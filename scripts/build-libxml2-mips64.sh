#!/usr/bin/env bash
# Builds libxml2 for the device (big-endian 64-bit MIPS, n64 ABI) from
# Debian's own libxml2 source package and installs it into a sysroot, with
# json-c beside it (the tool's JSON) and Nettle (the MD2 tests compare the
# library's digest with Nettle's), each from Debian's source package:
#
#   scripts/build-libxml2-mips64.sh [SYSROOT]     (default: build-mips64/sysroot)
#
# Debian has no big-endian mips64 port, so there is no binary package to
# unpack.  The source packages are those of the machine's own Debian release:
# a deb-src entry is added with the same URIs, suites and keyring as the
# machine's existing deb entries for that release.  libxml2 is configured
# without python, lzma, zlib, http and ftp (and without ICU, which the device
# lacks), otherwise with the defaults that Debian builds with; json-c as a
# shared library only; Nettle without its public-key half (no GMP) and
# documentation.  What the sysroot already
# holds is reused as it is; delete the sysroot to rebuild.
#
# Needs root for apt (it installs dpkg-dev, the cross compiler, make and the
# autotools).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

host=mips64-linux-gnuabi64
sysroot=${1:-$repo/build-mips64/sysroot}
mkdir -p "$sysroot"
sysroot=$(cd "$sysroot" && pwd)
work=$(dirname "$sysroot")/src
jobs=$(nproc 2>/dev/null || echo 2)

# Unwind tables, which MIPS compilers leave out of C code by default, let a
# backtrace() in a test walk through libxml2 to the library's own frames.
target_cflags="-O2 -g -fasynchronous-unwind-tables"
# What the sysroot was built with; a sysroot built otherwise is built again.
recipe="libxml2, json-c and nettle for $host, CFLAGS $target_cflags"
if [ "$(cat "$sysroot/.kdconf-recipe" 2>/dev/null)" != "$recipe" ]; then
  rm -rf "$sysroot"/usr/lib/libxml2.* "$sysroot"/usr/lib/libnettle.* "$sysroot"/usr/include/libxml2 \
    "$sysroot"/usr/include/nettle "$sysroot"/usr/lib/pkgconfig/libxml-2.0.pc "$sysroot"/usr/lib/pkgconfig/nettle.pc \
    "$sysroot"/usr/lib/libjson-c.* "$sysroot"/usr/include/json-c "$sysroot"/usr/lib/pkgconfig/json-c.pc
fi
have() { [ -f "$sysroot/usr/lib/pkgconfig/$1.pc" ] && [ -e "$sysroot/usr/lib/$2" ]; }
if have libxml-2.0 libxml2.so && have json-c libjson-c.so && have nettle libnettle.so; then
  echo "libxml2, json-c and nettle for $host: reusing $sysroot"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
. scripts/packages.sh

# ---- Packages -------------------------------------------------------------
install_packages dpkg-dev make cmake gcc g++-$host gcc-$host autoconf automake libtool pkgconf

# ---- deb-src entry for the machine's release -------------------------------
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || { echo "build-libxml2-mips64: no VERSION_CODENAME in /etc/os-release" >&2; exit 1; }
srclist=/etc/apt/sources.list.d/kdconf-deb-src.sources

# Prints one deb822 deb-src stanza for every deb entry (deb822 or one-line)
# whose suites belong to $codename.
derive_deb_src() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] && [ "$f" != "$srclist" ] || continue
    awk -v rel="$codename" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && suites != "") {
          n = split(suites, s, " "); keep = ""
          for (i = 1; i <= n; i++) if (s[i] == rel || index(s[i], rel "-") == 1) keep = keep " " s[i]
          if (keep != "" && enabled != "no") {
            print "Types: deb-src"; print "URIs: " uris; print "Suites:" keep
            print "Components: " comps
            if (signed != "") print "Signed-By: " signed
            print ""
          }
        }
        types = uris = suites = comps = signed = enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[A-Za-z-]+:/ {
        key = tolower($1); sub(/:$/, "", key); val = $0; sub(/^[^:]*:[ \t]*/, "", val)
        if (key == "types") types = val
        else if (key == "uris") uris = val
        else if (key == "suites") suites = val
        else if (key == "components") comps = val
        else if (key == "signed-by") signed = val
        else if (key == "enabled") enabled = tolower(val)
      }
      END { flush() }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    awk -v rel="$codename" '
      $1 == "deb" {
        opts = ""; i = 2
        if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) { opts = opts " " $i; i++ } opts = opts " " $i; i++ }
        uri = $i; suite = $(i + 1); comps = ""
        for (j = i + 2; j <= NF; j++) comps = comps (comps == "" ? "" : " ") $j
        if (suite != rel && index(suite, rel "-") != 1) next
        signed = ""
        if (match(opts, /signed-by=[^] ]+/)) signed = substr(opts, RSTART + 10, RLENGTH - 10)
        print "Types: deb-src"; print "URIs: " uri; print "Suites: " suite; print "Components: " comps
        if (signed != "") print "Signed-By: " signed
        print ""
      }' "$f"
  done
}

showsrc=$(apt-cache showsrc libxml2 json-c nettle 2>/dev/null || true)
if ! grep -q '^Package: libxml2$' <<<"$showsrc" || ! grep -q '^Package: json-c$' <<<"$showsrc" ||
  ! grep -q '^Package: nettle$' <<<"$showsrc"; then
  stanzas=$(derive_deb_src)
  [ -n "$stanzas" ] || { echo "build-libxml2-mips64: no deb entry for $codename to derive a deb-src entry from" >&2; exit 1; }
  printf '# deb-src entries derived from the deb entries for %s (scripts/build-libxml2-mips64.sh)\n%s\n' \
    "$codename" "$stanzas" | as_root tee "$srclist" >/dev/null
  as_root apt-get update -q
fi

# ---- Sources --------------------------------------------------------------
# fetch PACKAGE: unpacks Debian's source package (patches applied) below
# $work once and prints the source tree's path.
fetch() {
  local dir=$work/$1 tree
  mkdir -p "$dir"
  tree=$(find "$dir" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n1)
  if [ -z "$tree" ]; then
    (cd "$dir" && apt-get source -q "$1") >"$dir/apt-source.log" 2>&1 || { tail -n 20 "$dir/apt-source.log" >&2; return 1; }
    tree=$(find "$dir" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n1)
  fi
  [ -n "$tree" ] || { echo "build-libxml2-mips64: apt-get source $1 gave no source tree" >&2; return 1; }
  echo "$tree"
}
# run LOG COMMAND...: runs quietly, shows the log's end on failure.
run() { local log=$1; shift; "$@" >"$log" 2>&1 || { tail -n 40 "$log" >&2; return 1; }; }
build_type=$(gcc -dumpmachine)

# ---- libxml2 -------------------------------------------------------------
if ! have libxml-2.0 libxml2.so; then
  src=$(fetch libxml2)
  echo "libxml2 source: $src"
  # Debian's patches change Makefile.am, so the build files are regenerated
  # as Debian's own build does (dh_autoreconf).
  if [ ! -e "$src/.kdconf-autoreconf" ]; then
    (cd "$src" && run "$work/libxml2/autoreconf.log" autoreconf -fi)
    touch "$src/.kdconf-autoreconf"
  fi
  b=$work/libxml2/build
  rm -rf "$b" && mkdir -p "$b" && cd "$b"
  run configure.log "$src/configure" --host=$host --build="$build_type" --prefix=/usr --libdir=/usr/lib \
    --enable-shared --disable-static \
    --without-python --without-lzma --without-zlib --without-http --without-ftp \
    --without-icu \
    CC=$host-gcc CFLAGS="$target_cflags"
  # Only the library, its headers and its pkg-config file: the programs,
  # tests and documentation are not needed.
  run make.log make -j"$jobs" V=0 libxml2.la
  run install.log make -C include install DESTDIR="$sysroot"
  run install2.log make install-libLTLIBRARIES install-pkgconfigDATA DESTDIR="$sysroot"
  cd "$repo"
  echo "libxml2 for $host installed into $sysroot"
fi

# ---- json-c --------------------------------------------------------------
if ! have json-c libjson-c.so; then
  src=$(fetch json-c)
  echo "json-c source: $src"
  b=$work/json-c/build
  rm -rf "$b" && mkdir -p "$b" && cd "$b"
  # The shared library alone, with the options Debian builds it with
  # otherwise; no tests, no documentation, no static archive.
  run configure.log cmake -S "$src" -B . -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=mips64 \
    -DCMAKE_C_COMPILER=$host-gcc -DCMAKE_C_FLAGS="$target_cflags" -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=ON -DBUILD_STATIC_LIBS=OFF -DBUILD_TESTING=OFF -DDISABLE_WERROR=ON \
    -DCMAKE_FIND_ROOT_PATH=/usr/$host -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
    -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY
  run make.log cmake --build . -j"$jobs"
  run install.log env DESTDIR="$sysroot" cmake --install .
  rm -rf "$sysroot"/usr/lib/cmake/json-c
  rmdir "$sysroot"/usr/lib/cmake 2>/dev/null || true
  cd "$repo"
  echo "json-c for $host installed into $sysroot"
fi

# ---- Nettle --------------------------------------------------------------
if ! have nettle libnettle.so; then
  src=$(fetch nettle)
  echo "nettle source: $src"
  b=$work/nettle/build
  rm -rf "$b" && mkdir -p "$b" && cd "$b"
  run configure.log "$src/configure" --host=$host --build="$build_type" --prefix=/usr --libdir=/usr/lib \
    --disable-static --disable-public-key --disable-documentation --disable-openssl \
    CC=$host-gcc CFLAGS="$target_cflags"
  run make.log make -j"$jobs"
  run install.log make install-headers install-shared-nettle install-pkgconfig DESTDIR="$sysroot"
  cd "$repo"
  echo "nettle for $host installed into $sysroot"
fi

rm -f "$sysroot"/usr/lib/*.la
echo "$recipe" >"$sysroot/.kdconf-recipe"
