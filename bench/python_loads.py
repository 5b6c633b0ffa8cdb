# SPDX-License-Identifier: MIT
"""Time and peak memory of the Python package's loads, side by side: open()
under a handle, open(jobs=N) through the companion's partitioned table, and
a walk in batches(), each in a fresh process, repeated.

    taskset -c 12-14 python3 bench/python_loads.py FILE [--jobs 1,2,4,8]
        [--batch-bytes 67108864,8388608] [--repeat 3]

It needs the package on PYTHONPATH and QUENDLE_CSV_LIBRARY set as in the
README. Every way must find the same number of rows; it prints the median
and the range of the seconds and of the peak resident memory. The file is
read through before each run, so that each starts from the page cache.
"""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys

CHILD = r"""
import json, resource, sys, time
import quendle_csv
path, way, value = sys.argv[1], sys.argv[2], int(sys.argv[3])
start = time.perf_counter()
if way == "batches":
    rows = 0
    for batch in quendle_csv.batches(path, bytes=value):
        with batch:
            rows += len(batch)
else:
    with quendle_csv.open(path, jobs=value) as table:
        rows = len(table)
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"rows": rows, "seconds": seconds, "peak": peak}))
"""


def warm(path):
    """Reads the file through, so that every way starts from the page cache
    (builds beside the benchmark evict it)."""
    with open(path, "rb") as f:
        while f.read(16 << 20):
            pass


def run(path, way, value):
    warm(path)
    done = subprocess.run([sys.executable, "-c", CHILD, path, way, str(value)], check=True,
                          capture_output=True, text=True)
    return json.loads(done.stdout)


def summary(values, unit, scale):
    middle = statistics.median(values) / scale
    return f"{middle:8.2f} {unit} ({min(values) / scale:.2f}-{max(values) / scale:.2f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--jobs", default="1,2,4,8")
    parser.add_argument("--batch-bytes", default=f"{64 << 20},{8 << 20}")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    ways = [("open()", "open", 1)]
    ways += [(f"open(jobs={n})", "open", int(n)) for n in args.jobs.split(",") if n != "1"]
    ways += [(f"batches(bytes={n})", "batches", int(n)) for n in args.batch_bytes.split(",")]
    print(f"{os.path.basename(args.file)}, {os.path.getsize(args.file)} bytes, "
          f"{len(os.sched_getaffinity(0))} CPUs, {args.repeat} runs each, median (range)")
    found = {name: [] for name, _, _ in ways}
    for round_ in range(args.repeat):
        # Interleaved, in a new order each round, so that drift and the cost
        # a run leaves to the next (memory given back) hit every way alike.
        for name, way, value in random.Random(round_).sample(ways, len(ways)):
            found[name].append(run(args.file, way, value))
    rows = {r["rows"] for runs in found.values() for r in runs}
    if len(rows) != 1:
        raise SystemExit(f"the ways disagree on the rows: {sorted(rows)}")
    for name, runs in found.items():
        print(f"{name:28} {summary([r['seconds'] for r in runs], 's', 1)}   "
              f"peak {summary([r['peak'] for r in runs], 'MiB', 1 << 20)}")


if __name__ == "__main__":
    main()
