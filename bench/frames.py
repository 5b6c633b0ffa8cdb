# SPDX-License-Identifier: MIT
"""Data frames of a file, side by side: quendle_csv.open(p).to_pandas()
against pandas.read_csv(p); with --nlargest COL the ten largest values of
a numeric column, quendle_csv.open(p).column(COL) against
pandas.read_csv(p).nlargest(10, COL); and with --dask N
quendle_csv.dask.read_csv(p) against dask.dataframe.read_csv(p), describe()
on a local cluster of N worker processes. Each run is a fresh process; the
figures are the medians of wall time and peak memory (the process's own;
for Dask, the client and its workers together). --check first asserts the
two frames (or the two lists of values) equal.

Usage: python3 bench/frames.py FILE [--runs N] [--check] [--nlargest COL | --dask WORKERS]
Pin it with taskset, and set QUENDLE_CSV_LIBRARY and PYTHONPATH as for the
package's tests.
"""

import argparse
import json
import statistics
import subprocess
import sys

FRAME = """
import json, resource, sys, time
path, tool = sys.argv[1], sys.argv[2]
start = time.perf_counter()
if tool == "pandas":
    import pandas
    frame = pandas.read_csv(path)
else:
    import quendle_csv
    frame = quendle_csv.open(path).to_pandas()
seconds = time.perf_counter() - start
"""

# The ten largest values of column COL, largest first.
NLARGEST = """
import json, resource, sys, time
path, tool, col = sys.argv[1], sys.argv[2], sys.argv[3]
start = time.perf_counter()
if tool == "pandas":
    import pandas
    frame = pandas.read_csv(path).nlargest(10, col)[col]
else:
    import numpy, quendle_csv
    values = quendle_csv.open(path).column(col)
    if values.dtype.kind == "f":
        values = values[~numpy.isnan(values)]  # as nlargest drops missing values
    frame = numpy.sort(numpy.partition(values, len(values) - 10)[-10:])[::-1]
seconds = time.perf_counter() - start
if len(sys.argv) > 4:
    print(list(map(float, frame)))
    sys.exit()"""

TAIL = """
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"seconds": seconds, "peak": peak, "rows": len(frame)}))
"""

DASK = """
import json, logging, resource, sys, time
import distributed
path, tool, workers = sys.argv[1], sys.argv[2], int(sys.argv[3])
if __name__ == "__main__":
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None,
                                  silence_logs=logging.ERROR) as cluster, \\
            distributed.Client(cluster) as client:
        start = time.perf_counter()
        if tool == "dask":
            import dask.dataframe
            frame = dask.dataframe.read_csv(path, blocksize="64MB")
        else:
            import quendle_csv.dask
            frame = quendle_csv.dask.read_csv(path, blocksize="64MB")
        described = frame.describe().compute()
        seconds = time.perf_counter() - start
        peaks = client.run(lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
        peak = (sum(peaks.values()) + resource.getrusage(resource.RUSAGE_SELF).ru_maxrss) * 1024
        print(json.dumps({"seconds": seconds, "peak": peak, "rows": int(described.iloc[0, 0])}))
"""

CHECK = """
import sys, pandas, quendle_csv
path = sys.argv[1]
pandas.testing.assert_frame_equal(quendle_csv.open(path).to_pandas(), pandas.read_csv(path))
print("frames equal")
"""


def run(script, *args):
    done = subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(done.stderr)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("file")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--dask", type=int, default=0, metavar="WORKERS")
    parser.add_argument("--nlargest", metavar="COL")
    args = parser.parse_args()
    if args.check and args.nlargest:
        found = [subprocess.run([sys.executable, "-c", NLARGEST, args.file, tool, args.nlargest,
                                 "print"], capture_output=True, text=True, check=True).stdout
                 for tool in ("pandas", "quendle_csv")]
        if found[0] != found[1]:
            sys.exit(f"the largest values differ:\n{found[0]}{found[1]}")
        print("largest values equal")
    elif args.check:
        done = subprocess.run([sys.executable, "-c", CHECK, args.file])
        if done.returncode != 0:
            sys.exit(1)
    tools = ("dask", "quendle_csv") if args.dask else ("pandas", "quendle_csv")
    figures = {tool: [] for tool in tools}
    for _ in range(args.runs):
        for tool in tools:
            if args.dask:
                figures[tool].append(run(DASK, args.file, tool, str(args.dask)))
            elif args.nlargest:
                figures[tool].append(run(NLARGEST + TAIL, args.file, tool, args.nlargest))
            else:
                figures[tool].append(run(FRAME + TAIL, args.file, tool))
    base = statistics.median(r["seconds"] for r in figures[tools[0]])
    base_peak = statistics.median(r["peak"] for r in figures[tools[0]])
    for tool in tools:
        seconds = [r["seconds"] for r in figures[tool]]
        peak = statistics.median(r["peak"] for r in figures[tool])
        print(f"{tool:12} {statistics.median(seconds):7.3f} s (min {min(seconds):.3f}, "
              f"max {max(seconds):.3f})  peak {peak / 2**20:7.0f} MiB  "
              f"{statistics.median(seconds) / base:.2f}x time  {peak / base_peak:.2f}x peak  "
              f"rows {figures[tool][0]['rows']}")


if __name__ == "__main__":
    main()
