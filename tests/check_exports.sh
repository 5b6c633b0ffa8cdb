#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails when the shared library exports anything but csv_ functions, or has
# no SONAME.
set -eu
lib="$1"
leaked=$(nm -D --defined-only "$lib" | awk '{ print $NF }' | grep -v '^csv_' || true)
if [ -n "$leaked" ]; then
  echo "symbols other than csv_* are exported:"
  echo "$leaked"
  exit 1
fi
nm -D --defined-only "$lib" | awk '$2 != "T" { print; bad = 1 } END { exit bad }' || {
  echo "exported symbols that are not functions (above)"
  exit 1
}
readelf -d "$lib" | grep -q 'SONAME.*libquendle_csv\.so\.' || {
  echo "no SONAME"
  exit 1
}
echo "exports ok: $(nm -D --defined-only "$lib" | wc -l) csv_ functions"
