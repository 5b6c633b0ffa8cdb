#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, then builds and runs every test twice: once in a
# plain build and once under AddressSanitizer and UndefinedBehaviorSanitizer;
# then the thread tests and a stress run under ThreadSanitizer, and a short
# run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DQUENDLE_WERROR=ON -DQUENDLE_BENCH=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== plain build"
run_suite build
echo "== sanitizer build"
run_suite build-sanitize -DQUENDLE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
echo "== thread sanitizer build"
run_suite build-tsan -DQUENDLE_TSAN=ON -DQUENDLE_BENCH=OFF
echo "== fuzz smoke"
bash scripts/fuzz.sh --smoke
