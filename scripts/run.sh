#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds the library and its command-line tool, and
# runs the tool on the example file (or on the file given).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target qcsv >/dev/null
./build/qcsv "${1:-examples/cities.csv}"
