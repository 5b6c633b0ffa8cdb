#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The long stress run under ThreadSanitizer (gcc): THREADS threads (default
# 16), each making OPERATIONS loads, queries, closes and writes (default
# 20000). The test command runs the same program briefly.
#   scripts/stress.sh [THREADS [OPERATIONS [SEED]]]
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-tsan -DQUENDLE_WERROR=ON -DQUENDLE_TSAN=ON >/dev/null
cmake --build build-tsan -j "$(nproc)" --target stress_threads
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/stress_threads "${1:-16}" "${2:-20000}" "${3:-1}"
