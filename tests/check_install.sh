#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the built library into a temporary prefix and builds the example
# program against it, as a user would: through the CMake package
# ("find-package"), through pkg-config ("pkg-config"), or from the sources
# with add_subdirectory ("subdirectory").
# Usage: check_install.sh MODE SOURCE_DIR BUILD_DIR LIBDIR VERSION C_COMPILER
set -euo pipefail
mode=$1 src=$2 build=$3 libdir=$4 version=$5 cc=$6

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
examples=$src/examples
expected="quendle_csv $version: 6 rows, 4 columns
[\"city\",\"country\",\"population\",\"area_km2\"]
[{\"city\":\"Delhi\",\"country\":\"India\",\"population\":\"16787941\",\"area_km2\":\"1484\"},\
{\"city\":\"Lagos\",\"country\":\"Nigeria\",\"population\":\"15388000\",\"area_km2\":\"1171\"},\
{\"city\":\"Tokyo\",\"country\":\"Japan\",\"population\":\"13960000\",\"area_km2\":\"2194\"}]"

fail() {
  echo "check_install ($mode): $*" >&2
  exit 1
}

# Runs the program on the example file and compares what it prints.
check_output() {
  local got
  got=$("$@" "$src/examples/cities.csv" population) || fail "the program failed"
  [ "$got" = "$expected" ] || fail "unexpected output: $got"
}

# The program must run against the installed library, not the build's copy.
check_links_installed() {
  local resolved
  resolved=$(ldd "$1" | awk '$1 == "libquendle_csv.so.0" { print $3 }')
  [ "$(realpath "$resolved")" = "$(realpath "$prefix/$libdir/libquendle_csv.so.$version")" ] ||
    fail "$1 uses '$resolved', not the installed library"
}

install_into_prefix() {
  cmake --install "$build" --prefix "$prefix" >/dev/null
  local f
  for f in "include/quendle_csv.h" "$libdir/pkgconfig/quendle_csv.pc" \
    "$libdir/cmake/quendle_csv/quendle_csvConfig.cmake" \
    "$libdir/cmake/quendle_csv/quendle_csvConfigVersion.cmake" \
    "$libdir/libquendle_csv.so.$version"; do
    [ -f "$prefix/$f" ] || fail "not installed: $f"
  done
  [ "$(readlink "$prefix/$libdir/libquendle_csv.so")" = "libquendle_csv.so.0" ] ||
    fail "libquendle_csv.so does not link to the SONAME"
  [ "$(readlink "$prefix/$libdir/libquendle_csv.so.0")" = "libquendle_csv.so.$version" ] ||
    fail "libquendle_csv.so.0 does not link to the library"
}

case $mode in
find-package)
  install_into_prefix
  cmake -S "$examples" -B "$tmp/build" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$tmp/build" >/dev/null
  check_links_installed "$tmp/build/quickstart"
  check_output "$tmp/build/quickstart"
  ;;
pkg-config)
  install_into_prefix
  export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
  [ "$(pkg-config --modversion quendle_csv)" = "$version" ] || fail "wrong version in quendle_csv.pc"
  # shellcheck disable=SC2046 # the flags are separate words
  "$cc" -std=c99 -o "$tmp/quickstart" "$examples/quickstart.c" $(pkg-config --cflags --libs quendle_csv)
  # A prefix outside the loader's search path needs the library directory
  # named at run time (or an rpath chosen by the user).
  export LD_LIBRARY_PATH
  LD_LIBRARY_PATH=$(pkg-config --variable=libdir quendle_csv)
  check_links_installed "$tmp/quickstart"
  check_output "$tmp/quickstart"
  ;;
subdirectory)
  cmake -S "$examples" -B "$tmp/build" -DCMAKE_C_COMPILER="$cc" \
    -DQUENDLE_CSV_SOURCE_DIR="$src" >/dev/null
  # Inside another project the library's tests are not built.
  if cmake --build "$tmp/build" --target help | grep -q quendle_csv_tests; then
    fail "the library's tests are part of the including project"
  fi
  cmake --build "$tmp/build" --target quickstart -j 2 >/dev/null
  check_output "$tmp/build/quickstart"
  ;;
*) fail "unknown mode" ;;
esac
echo "check_install ($mode): ok"
