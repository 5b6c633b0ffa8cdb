#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails when a shared library exports anything but functions with its
# prefix (csv_ unless given), or has no SONAME of its own name.
# Usage: check_exports.sh LIBRARY [PREFIX]
set -eu
lib="$1"
prefix="${2:-csv_}"
stem=$(basename "$lib" | sed 's/\.so.*//')
leaked=$(nm -D --defined-only "$lib" | awk '{ print $NF }' | grep -v "^$prefix" || true)
if [ -n "$leaked" ]; then
  echo "symbols other than $prefix* are exported:"
  echo "$leaked"
  exit 1
fi
nm -D --defined-only "$lib" | awk '$2 != "T" { print; bad = 1 } END { exit bad }' || {
  echo "exported symbols that are not functions (above)"
  exit 1
}
readelf -d "$lib" | grep -q "SONAME.*\[$stem\.so\." || {
  echo "no SONAME $stem.so.MAJOR"
  exit 1
}
echo "exports ok: $(nm -D --defined-only "$lib" | wc -l) $prefix functions"
