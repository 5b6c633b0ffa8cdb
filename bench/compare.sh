#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-process comparison of this library with Polars and DuckDB: each
# question (count, stats, search, sort, rows) on generated files, timed with
# hyperfine and measured for peak resident memory with GNU time, each tool
# pinned to the same CPUs. The peers use as many threads as there are CPUs
# in the set, and so does this library's companion with its partitioned
# table; the library itself uses one. Checks that the answers agree, then
# prints one table per CPU set and draws them as a chart.
#
# Usage: bash bench/compare.sh [options]
#   --sizes "100M 1G"               file sizes (K, M, G suffixes)
#   --kinds "mixed numeric narrow"  kinds of file
#   --ops "count stats search sort rows"
#   --cpus "14 13-14"               CPU sets, each a taskset list
#   --runs N --warmup N             counted and warm-up runs (5 and 1)
#   --callgrind SIZE                instructions per input byte of load and
#                                   count on a mixed file (64M; 0 skips it)
#   --scaling "1 2 4 8 15"          the partitioned load's speed-up: count of
#                                   the largest mixed file at each number of
#                                   jobs, on the first CPU set (none: skipped)
#   --out DIR                       results (default: a new folder in the cache)
#
# Files, peers and results live under ${XDG_CACHE_HOME:-~/.cache}/quendle-bench,
# outside the repository. Installs hyperfine, GNU time and matplotlib from
# Debian, and the peers with npm, only when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

sizes="100M 1G"
kinds="mixed numeric narrow"
ops="count stats search sort rows"
cpu_sets="14"
callgrind_size=64M
scaling_jobs=""
runs=5
warmup=1
cache="${XDG_CACHE_HOME:-$HOME/.cache}/quendle-bench"
out=""

while [ $# -gt 0 ]; do
  case "$1" in
  --sizes) sizes="$2" ;;
  --kinds) kinds="$2" ;;
  --ops) ops="$2" ;;
  --cpus) cpu_sets="$2" ;;
  --runs) runs="$2" ;;
  --warmup) warmup="$2" ;;
  --callgrind) callgrind_size="$2" ;;
  --scaling) scaling_jobs="$2" ;;
  --out) out="$2" ;;
  *)
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
    ;;
  esac
  shift 2
done
out="${out:-$cache/results/$(date +%Y%m%d-%H%M%S)}"

POLARS_VERSION=0.25.2
DUCKDB_VERSION=2.0.0-r.1

install_debian_tools() {
  local missing=()
  command -v hyperfine >/dev/null || missing+=(hyperfine)
  [ "$callgrind_size" = 0 ] || command -v valgrind >/dev/null || missing+=(valgrind)
  [ -x /usr/bin/time ] || missing+=(time)
  /usr/bin/python3 -c 'import matplotlib' 2>/dev/null || missing+=(python3-matplotlib)
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "compare: installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  command -v node >/dev/null && command -v npm >/dev/null || {
    echo "compare: node and npm are needed for the peers" >&2
    exit 1
  }
}

# The peers, at fixed versions. On Node 20 the prebuilt part of Polars must
# be named: its optional dependency asks for a newer Node.
install_peers() {
  export PEERS_DIR="$cache/peers"
  local want="nodejs-polars@$POLARS_VERSION nodejs-polars-linux-x64-gnu@$POLARS_VERSION @duckdb/node-api@$DUCKDB_VERSION"
  if [ "$(cat "$PEERS_DIR/installed" 2>/dev/null)" != "$want" ]; then
    echo "compare: installing the peers into $PEERS_DIR"
    mkdir -p "$PEERS_DIR"
    [ -f "$PEERS_DIR/package.json" ] || echo '{"private": true}' >"$PEERS_DIR/package.json"
    # shellcheck disable=SC2086
    (cd "$PEERS_DIR" && npm install --no-audit --no-fund --loglevel=error $want >/dev/null)
    echo "$want" >"$PEERS_DIR/installed"
  fi
}

build_library() {
  cmake -S . -B build-compare -DQUENDLE_BENCH=ON -DQUENDLE_TESTS=OFF >/dev/null
  cmake --build build-compare -j "$(nproc)" --target csvgen compare_driver >/dev/null
}

# The column searched (and the text looked for) and the decimal column
# sorted by, for each kind; numeric has no text column to search.
search_args() {
  case "$1" in
  mixed) echo "city SAN" ;;
  narrow) echo "t Q" ;;
  esac
}
sort_column() {
  case "$1" in
  mixed) echo price ;;
  numeric) echo dec1 ;;
  narrow) echo v ;;
  esac
}

# The arguments after FILE for an operation on a kind; fails when the kind
# has no such question.
op_args() {
  local op=$1 kind=$2
  case "$op" in
  search) [ -n "$(search_args "$kind")" ] && search_args "$kind" ;;
  sort) sort_column "$kind" ;;
  *) true ;;
  esac
}

cpu_count() {
  # taskset lists: "14", "13-14", "0,2-3".
  local n=0 part
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ "$part" == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
  done
  echo "$n"
}

# Times one operation on one file with every tool and records peak memory
# and the checked answer of each. A question the partitioned table refuses
# is left out of the timing, its message kept in quendle_csv_parts.failed.
measure() {
  local cpus=$1 kind=$2 size=$3 op=$4 file=$5 threads
  local args
  args="$(op_args "$op" "$kind")" || return 0
  threads="$(cpu_count "$cpus")"
  local dir="$out/cpus-$cpus/$kind-$size-$op"
  mkdir -p "$dir"
  local -A cmd=(
    [quendle_csv]="build-compare/bench/compare_driver $op $file $args"
    [quendle_csv_parts]="build-compare/bench/compare_driver -j $threads $op $file $args"
    [polars]="node bench/peers.mjs polars $threads $op $file $args"
    [duckdb]="node bench/peers.mjs duckdb $threads $op $file $args")
  local names=() tool
  rm -f "$dir"/*.failed
  for tool in quendle_csv quendle_csv_parts polars duckdb; do
    # shellcheck disable=SC2086
    if ! QUENDLE_CHECK="$dir/$tool" /usr/bin/time -f %M -o "$dir/$tool.rss" \
      taskset -c "$cpus" ${cmd[$tool]} >/dev/null 2>"$dir/$tool.err"; then
      [ "$tool" = quendle_csv_parts ] || { cat "$dir/$tool.err" >&2 && return 1; }
      mv "$dir/$tool.err" "$dir/$tool.failed"
      rm -f "$dir/$tool.json" "$dir/$tool.keys"
      continue
    fi
    names+=(-n "$tool" "taskset -c $cpus ${cmd[$tool]}")
  done
  rm -f "$dir"/*.err
  echo "compare: cpus $cpus, $kind $size, $op"
  [ "$op" = sort ] && /usr/bin/python3 bench/compare_report.py --keys "$dir"
  rm -f "$dir"/*.keys
  hyperfine -N --style basic --warmup "$warmup" --runs "$runs" \
    --export-json "$dir/times.part" "${names[@]}" >"$dir/hyperfine.txt"
  mv "$dir/times.part" "$dir/times.json" # whole, for a report made meanwhile
}

install_debian_tools
mkdir -p "$cache/data" "$out"
# One comparison at a time: runs side by side would time each other, and
# DuckDB locks the file it writes its answer to, which is /dev/null for
# every timed run.
exec 9>"$cache/compare.lock"
flock 9
install_peers
build_library
# The machine once per results folder; each run of the script adds its
# commit and command.
if [ ! -f "$out/machine.txt" ]; then
  {
    echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
    echo "cores: $(nproc --all), memory: $(free -g | awk '/^Mem:/ {print $2}') GiB"
    echo "kernel: $(uname -r)"
    echo "node: $(node --version), polars $POLARS_VERSION, duckdb $DUCKDB_VERSION"
  } >"$out/machine.txt"
fi
echo "at commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown): bash bench/compare.sh --sizes \"$sizes\" --kinds \"$kinds\" --ops \"$ops\" --cpus \"$cpu_sets\" --runs $runs --warmup $warmup --callgrind $callgrind_size --scaling \"$scaling_jobs\"" >>"$out/machine.txt"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/machine.txt"

# Writes a generated file once, under a temporary name renamed into place,
# so that runs side by side never read one that is being written.
generate() {
  local kind=$1 size=$2 file=$3
  [ -f "$file" ] && return
  build-compare/bench/csvgen "$kind" "$size" 1 "$file.part.$$"
  mv -f "$file.part.$$" "$file"
}

for size in $sizes; do
  for kind in $kinds; do
    file="$cache/data/$kind-$size.csv"
    generate "$kind" "$size" "$file"
    for cpus in $cpu_sets; do
      for op in $ops; do
        measure "$cpus" "$kind" "$size" "$op" "$file"
      done
    done
  done
done

# Instructions are counted, not timed: a figure that holds on a busy machine.
count_instructions() {
  local file="$cache/data/mixed-$callgrind_size.csv" bytes instructions
  generate mixed "$callgrind_size" "$file"
  bytes=$(stat -c %s "$file")
  valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out" \
    build-compare/bench/compare_driver count "$file" >/dev/null 2>"$out/callgrind.log"
  instructions=$(sed -n 's/^summary: //p' "$out/callgrind.out")
  awk -v i="$instructions" -v b="$bytes" -v s="$callgrind_size" 'BEGIN {
    printf "callgrind: load and count of mixed %s: %d instructions, %.2f per input byte\n", s, i, i / b }' \
    | tee -a "$out/machine.txt"
}

# The partitioned load alone: the row count of the largest mixed file at
# each number of jobs, on the first CPU set.
measure_scaling() {
  local cpus=${cpu_sets%% *} size=${sizes##* } names=() jobs
  local file="$cache/data/mixed-$size.csv"
  generate mixed "$size" "$file"
  mkdir -p "$out/scaling"
  for jobs in $scaling_jobs; do
    names+=(-n "$jobs" "taskset -c $cpus build-compare/bench/compare_driver -j $jobs count $file")
  done
  echo "compare: cpus $cpus, mixed $size, count at jobs $scaling_jobs"
  echo "mixed $size count, CPUs $cpus" >"$out/scaling/what.txt"
  hyperfine -N --style basic --warmup "$warmup" --runs "$runs" \
    --export-json "$out/scaling/times.part" "${names[@]}" >"$out/scaling/hyperfine.txt"
  mv "$out/scaling/times.part" "$out/scaling/times.json"
}

[ -z "$scaling_jobs" ] || measure_scaling
[ "$callgrind_size" = 0 ] || count_instructions
/usr/bin/python3 bench/compare_report.py "$out"
