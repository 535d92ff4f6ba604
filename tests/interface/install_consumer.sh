#!/bin/sh
# install_consumer.sh CMAKE BUILD_DIR SOURCE_DIR C_COMPILER "EXTRA_FLAGS"
# Installs the build into a scratch prefix, then builds and runs a small C
# consumer against the installed tree twice: through pkg-config (kdconf.pc)
# and through find_package(kdconf) and its kdconf::kdconf target.  Both
# programs must load the installed library, not the one in the build tree.
set -eu
cmake=$1 build=$2 src=$3 cc=$4 extra=${5:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

"$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log"

# The version, as the header gives it; pkg-config, the CMake package, the
# library's file name, kd_version() and the newest symbol version of the
# library must all say the same.
header_number() { sed -n "s/^#define KDCONF_VERSION_$1 \([0-9][0-9]*\)\$/\1/p" "$src/include/kdconf.h"; }
major=$(header_number MAJOR) minor=$(header_number MINOR) patch=$(header_number PATCH)
version=$major.$minor.$patch
case $version in *[!0-9.]* | .* | *..* | *.) echo "FAILED: no version in kdconf.h"; exit 1 ;; esac

fail() { echo "FAILED: $*"; exit 1; }
[ -f "$prefix/include/kdconf.h" ] || fail "header not installed"
pc=$(find "$prefix" -name kdconf.pc)
[ -n "$pc" ] || fail "kdconf.pc not installed"
libdir=$(dirname "$(dirname "$pc")")
[ -f "$libdir/libkdconf.so.$version" ] || fail "libkdconf.so.$version not in $libdir"
[ "$(readlink "$libdir/libkdconf.so.1")" = "libkdconf.so.$version" ] || fail "libkdconf.so.1 link"
[ "$major" = 1 ] || fail "major version $major, but the SONAME is libkdconf.so.1"
# The newest symbol version the library defines is KDCONF_MAJOR.MINOR.
newest=$(nm -D --defined-only "$libdir/libkdconf.so.1" | sed -n 's/.*@@\(KDCONF_[0-9.]*\)$/\1/p' |
    sort -u -t_ -k2V | tail -n1)
[ "$newest" = "KDCONF_$major.$minor" ] ||
    fail "the newest symbol version is $newest, the header says $version"
[ "$(readlink "$libdir/libkdconf.so")" = libkdconf.so.1 ] || fail "libkdconf.so link"
[ -f "$libdir/cmake/kdconf/kdconfConfig.cmake" ] || fail "kdconfConfig.cmake not installed"
[ -f "$libdir/cmake/kdconf/kdconfConfigVersion.cmake" ] || fail "kdconfConfigVersion.cmake not installed"

# The tool with its manual pages and bash completion, where the build has
# them.
if [ -x "$build/tools/kdconf" ]; then
    [ -x "$prefix/bin/kdconf" ] || fail "bin/kdconf not installed"
    [ -f "$prefix/share/bash-completion/completions/kdconf" ] || fail "bash completion not installed"
    "$prefix/bin/kdconf" --version >/dev/null || fail "installed bin/kdconf does not run"
fi
if [ -f "$build/man/man1/kdconf.1" ]; then
    [ -f "$prefix/share/man/man1/kdconf.1" ] || fail "kdconf(1) not installed"
    [ -f "$prefix/share/man/man3/libkdconf.3" ] || fail "libkdconf(3) not installed"
    # Every exported symbol finds its installed page.
    "$src/tests/interface/manual_pages.sh" "$prefix/share/man" \
        "$src/tests/interface/exported_symbols.txt" >"$tmp/manual.log" ||
        { cat "$tmp/manual.log"; fail "installed manual"; }
fi

# Nothing of the build tree may leak into the installed package files.
if grep -rl "$build" "$prefix" --include='*.cmake' --include='*.pc' >/dev/null; then
    fail "installed package files refer to the build tree"
fi

# The installed library must be the one each consumer loads.
loads_installed() {
    ldd "$1" | grep -q "libkdconf.so.1 => $libdir/libkdconf.so.1" ||
        fail "$1 does not load $libdir/libkdconf.so.1: $(ldd "$1" | grep kdconf)"
}

# pkg-config
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pkg-config --exists kdconf || fail "pkg-config does not find kdconf"
[ "$(pkg-config --modversion kdconf)" = "$version" ] || fail "pkg-config version"
pkg-config --atleast-version="$major.$minor" kdconf || fail "pkg-config --atleast-version=$major.$minor"
pkg-config --print-requires kdconf | grep -q '^libxml-2.0' || fail "kdconf.pc does not require libxml-2.0"
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror $extra \
    $(pkg-config --cflags kdconf) "$src/tests/interface/c_consumer.c" -o "$tmp/pc_consumer" \
    $(pkg-config --libs kdconf) -Wl,-rpath,"$libdir"
loads_installed "$tmp/pc_consumer"
[ "$("$tmp/pc_consumer")" = ok ] || fail "pkg-config consumer: $("$tmp/pc_consumer")"
# The header's macros and kd_version() of the installed library.
cat >"$tmp/version.c" <<'PROGRAM'
#include <stdio.h>
#include <kdconf.h>
int main(void) {
  printf("%d.%d.%d %s\n", KDCONF_VERSION_MAJOR, KDCONF_VERSION_MINOR, KDCONF_VERSION_PATCH,
         kd_version());
  return 0;
}
PROGRAM
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -Wall -Werror $extra $(pkg-config --cflags kdconf) "$tmp/version.c" \
    -o "$tmp/version" $(pkg-config --libs kdconf) -Wl,-rpath,"$libdir"
[ "$("$tmp/version")" = "$version $version" ] ||
    fail "header macros and kd_version() say '$("$tmp/version")', the package $version"

# CMake package
"$cmake" -S "$src/tests/interface/consumer" -B "$tmp/cmake-consumer" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$extra" \
    -DKDCONF_EXPECTED_VERSION="$version" \
    -DCMAKE_EXE_LINKER_FLAGS="$extra" >"$tmp/configure.log" 2>&1 ||
    { cat "$tmp/configure.log"; fail "consumer project does not configure"; }
"$cmake" --build "$tmp/cmake-consumer" >"$tmp/build.log" 2>&1 ||
    { cat "$tmp/build.log"; fail "consumer project does not build"; }
loads_installed "$tmp/cmake-consumer/consumer"
[ "$("$tmp/cmake-consumer/consumer")" = ok ] || fail "CMake consumer"

echo "ok: installed into $prefix, pkg-config and CMake consumers run"
