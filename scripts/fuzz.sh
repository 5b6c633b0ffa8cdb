#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehavior-
# Sanitizer) and runs each over the seed corpus and the dictionary.
#   scripts/fuzz.sh --smoke     a short fixed number of runs (the test command)
#   scripts/fuzz.sh [SECONDS]   each target for SECONDS (default 300)
# New inputs go to build-fuzz/corpus-TARGET, crashes to build-fuzz/artifacts.
# Replay one with build-fuzz/tests/fuzz/TARGET FILE.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-300}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DQUENDLE_FUZZ=ON -DQUENDLE_TESTS=OFF \
  -DQUENDLE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_table fuzz_handles fuzz_parts
mkdir -p build-fuzz/artifacts

# Runs for the smoke test: fuzz_handles checks every query of four loads
# per input and so runs several times slower than fuzz_table; fuzz_parts
# loads every input twice, whole and by ranges.
declare -A smoke_runs=([fuzz_table]=20000 [fuzz_handles]=4000 [fuzz_parts]=4000)

for target in fuzz_table fuzz_handles fuzz_parts; do
  mkdir -p "build-fuzz/corpus-$target"
  if [ "$mode" = --smoke ]; then
    limits=(-runs="${smoke_runs[$target]}" -seed=1 -max_total_time=120)
  else
    limits=(-max_total_time="$mode" -max_len=4096)
  fi
  echo "== $target ${limits[*]}"
  log="build-fuzz/$target.log"
  status=0
  "build-fuzz/tests/fuzz/$target" "${limits[@]}" -dict=tests/fuzz/csv.dict \
    -artifact_prefix=build-fuzz/artifacts/ -print_final_stats=1 \
    "build-fuzz/corpus-$target" tests/fuzz/corpus >"$log" 2>&1 || status=$?
  grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::(number_of_executed_units|average_exec_per_sec)' "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    echo "fuzz: $target failed (full output in $log)" >&2
    exit 1
  fi
done
