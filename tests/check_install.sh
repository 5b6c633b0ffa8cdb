#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the built library into a temporary prefix and builds the example
# program (and a caller of the companion library) against it, as a user
# would: through the CMake package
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
  local f lib
  for f in "include/quendle_csv.h" "include/quendle_csv_parts.h" \
    "$libdir/pkgconfig/quendle_csv.pc" "$libdir/pkgconfig/quendle_csv_parts.pc" \
    "$libdir/cmake/quendle_csv/quendle_csvConfig.cmake" \
    "$libdir/cmake/quendle_csv/quendle_csvConfigVersion.cmake" \
    "$libdir/libquendle_csv.so.$version" "$libdir/libquendle_csv_parts.so.$version"; do
    [ -f "$prefix/$f" ] || fail "not installed: $f"
  done
  for lib in libquendle_csv libquendle_csv_parts; do
    [ "$(readlink "$prefix/$libdir/$lib.so")" = "$lib.so.0" ] ||
      fail "$lib.so does not link to the SONAME"
    [ "$(readlink "$prefix/$libdir/$lib.so.0")" = "$lib.so.$version" ] ||
      fail "$lib.so.0 does not link to the library"
  done
}

# A caller of the companion library, built by the user's build system and
# run against the installed copy.
parts_caller=$src/tests/parts/header_c99.c
check_parts_caller() {
  "$1" || fail "the companion's caller failed"
  local resolved
  resolved=$(ldd "$1" | awk '$1 == "libquendle_csv_parts.so.0" { print $3 }')
  [ "$(realpath "$resolved")" = "$(realpath "$prefix/$libdir/libquendle_csv_parts.so.$version")" ] ||
    fail "$1 uses '$resolved', not the installed companion library: $(ldd "$1")"
}

case $mode in
find-package)
  install_into_prefix
  cmake -S "$examples" -B "$tmp/build" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$tmp/build" >/dev/null
  check_links_installed "$tmp/build/quickstart"
  check_output "$tmp/build/quickstart"
  mkdir "$tmp/parts"
  cat >"$tmp/parts/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.21)
project(parts_caller LANGUAGES C)
find_package(quendle_csv $version REQUIRED)
add_executable(parts_caller $parts_caller)
target_link_libraries(parts_caller PRIVATE quendle_csv::quendle_csv_parts)
EOF
  cmake -S "$tmp/parts" -B "$tmp/parts/build" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$tmp/parts/build" >/dev/null
  check_parts_caller "$tmp/parts/build/parts_caller"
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
  [ "$(pkg-config --modversion quendle_csv_parts)" = "$version" ] ||
    fail "wrong version in quendle_csv_parts.pc"
  # shellcheck disable=SC2046 # the flags are separate words
  "$cc" -std=c99 -o "$tmp/parts_caller" "$parts_caller" \
    $(pkg-config --cflags --libs quendle_csv_parts)
  check_parts_caller "$tmp/parts_caller"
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
