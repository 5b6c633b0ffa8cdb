#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the DuckDB consumer test of the Arrow export (PROGRAM) on the copy of
# libduckdb.so that scripts/setup.sh installs, under valgrind when MODE is
# "valgrind". Without that library the test is skipped (exit 77) and says so.
# Usage: duckdb_arrow.sh PROGRAM MODE
program=$1
mode=$2
lib="${XDG_CACHE_HOME:-$HOME/.cache}/quendle_csv/duckdb/node_modules/@duckdb/node-bindings-linux-x64/libduckdb.so"
if [ ! -f "$lib" ]; then
  echo "skipped: $lib is missing (scripts/setup.sh installs it with npm)"
  exit 77
fi
if [ "$mode" = valgrind ]; then
  if ! command -v valgrind >/dev/null; then
    echo "duckdb_arrow.sh: valgrind is missing (scripts/setup.sh installs it)" >&2
    exit 1
  fi
  # DuckDB's own worker threads may hold blocks at exit; only blocks lost
  # for certain count.
  exec valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
    "$program" "$lib"
fi
exec "$program" "$lib"
