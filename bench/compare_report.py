#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Tables and chart of a compare.sh run.

compare_report.py OUT        checks the answers, prints one table per CPU set
                             and the partitioned load's speed-up (also written
                             to OUT/table.md) and draws OUT/comparison.png
compare_report.py --keys DIR compares the sorted key columns DIR/*.keys and
                             writes the verdict to DIR/keys.txt
"""
import glob
import json
import math
import os
import sys

# The library on one thread (the reference answer), its companion's
# partitioned table on the set's threads, and the peers.
TOOLS = ["quendle_csv", "quendle_csv_parts", "polars", "duckdb"]
OURS = TOOLS[:2]
PEERS = TOOLS[2:]
OPS = ["count", "stats", "search", "sort", "rows"]
KINDS = ["mixed", "numeric", "narrow"]


def close(a, b):
    return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9)


def compare_keys(folder):
    import numpy

    columns = {t: numpy.fromfile(f"{folder}/{t}.keys", sep="\n") for t in TOOLS
               if os.path.exists(f"{folder}/{t}.keys")}
    ours = columns.pop(TOOLS[0])
    verdicts = []
    for peer in columns:
        other = columns[peer]
        if len(other) != len(ours):
            verdicts.append(f"{peer}: {len(other)} keys, not {len(ours)}")
        elif not numpy.allclose(ours, other, rtol=1e-12, atol=0):
            first = int(numpy.argmax(~numpy.isclose(ours, other, rtol=1e-12, atol=0)))
            verdicts.append(f"{peer}: key {first} is {other[first]}, not {ours[first]}")
    with open(f"{folder}/keys.txt", "w") as f:
        f.write("; ".join(verdicts) if verdicts else "agree")


def stats_differences(ours, other):
    if ours["row_count"] != other["row_count"] or len(ours["columns"]) != len(other["columns"]):
        return ["row or column count"]
    found = []
    for a, b in zip(ours["columns"], other["columns"]):
        for field in ["name", "count", "nulls", "unique", "numeric"]:
            if a[field] != b[field]:
                found.append(f"{a['name']}.{field} {b[field]} (ours {a[field]})")
        if a["numeric"] and b["numeric"]:
            for field in ["min", "max", "mean"]:
                if not close(a[field], b[field]):
                    found.append(f"{a['name']}.{field} {b[field]} (ours {a[field]})")
    return found


def disagreements(folder, op):
    """What the others answered differently from this library on one
    thread, as text; a tool that refused the question is left out."""
    answers = {}
    found = []
    for tool in TOOLS:
        if os.path.exists(f"{folder}/{tool}.failed"):
            continue
        with open(f"{folder}/{tool}.json") as f:
            answers[tool] = json.load(f)
    ours = answers.pop(TOOLS[0])
    for peer, other in answers.items():
        if op == "stats":
            found += [f"{peer}: {d}" for d in stats_differences(ours, other)]
        elif other["rows"] != ours["rows"]:
            found.append(f"{peer}: {other['rows']} rows, not {ours['rows']}")
    if op == "sort":
        with open(f"{folder}/keys.txt") as f:
            verdict = f.read().strip()
        if verdict != "agree":
            found.append(verdict)
    return found


def refusals(folder):
    """The message of each tool that refused the question."""
    found = {}
    for path in glob.glob(f"{folder}/*.failed"):
        with open(path) as f:
            found[os.path.basename(path)[: -len(".failed")]] = f.read().strip()
    return found


def load_measurement(folder):
    with open(f"{folder}/times.json") as f:
        results = json.load(f)["results"]
    medians = {r["command"]: r["median"] for r in results}
    rss = {}
    for tool in medians:
        with open(f"{folder}/{tool}.rss") as f:
            rss[tool] = int(f.read().split()[-1]) / 1024.0  # KiB to MiB
    return medians, rss


def size_order(size):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    return int(size[:-1]) * units.get(size[-1], 1) if size[-1] in units else int(size)


def collect(out):
    """{cpus: [(kind, size, op, medians, rss, problems, refused)]} in a
    stable order."""
    table = {}
    for folder in glob.glob(f"{out}/cpus-*/*-*-*"):
        if not os.path.exists(f"{folder}/times.json"):
            continue  # still running
        cpus = os.path.basename(os.path.dirname(folder))[len("cpus-"):]
        kind, size, op = os.path.basename(folder).split("-")
        medians, rss = load_measurement(folder)
        table.setdefault(cpus, []).append(
            (kind, size, op, medians, rss, disagreements(folder, op), refusals(folder)))
    for rows in table.values():
        rows.sort(key=lambda r: (size_order(r[1]), KINDS.index(r[0]), OPS.index(r[2])))
    return table


def ratio(medians, ours, peer):
    return f"{medians[ours] / medians[peer]:.2f}x" if ours in medians else "-"


def markdown(table):
    lines = []
    for cpus, rows in table.items():
        n = cpu_count(cpus)
        lines.append(f"CPUs {cpus}: quendle_csv on 1 thread, quendle_csv_parts (the partitioned "
                     f"table) and the peers with {n} thread(s); medians in seconds, peak RSS in MiB")
        lines.append("")
        lines.append("| file | question | " + " | ".join(TOOLS) + " | parts/polars | parts/duckdb "
                     "| 1 thread/polars | 1 thread/duckdb | " + " | ".join(f"RSS {t}" for t in TOOLS)
                     + " | answers |")
        lines.append("|---|---|" + "---|" * (2 * len(TOOLS) + 5))
        for kind, size, op, medians, rss, problems, refused in rows:
            cells = [f"{kind} {size}", op]
            cells += [f"{medians[t]:.3f}" if t in medians else "refused" for t in TOOLS]
            cells += [ratio(medians, o, p) for o in reversed(OURS) for p in PEERS]
            cells += [f"{rss[t]:.0f}" if t in rss else "-" for t in TOOLS]
            notes = ["agree" if not problems else "DIFFER: " + "; ".join(problems)]
            notes += [f"{t} refused: {m}" for t, m in refused.items()]
            cells.append("; ".join(notes))
            lines.append("| " + " | ".join(cells) + " |")
        lines.append("")
    return "\n".join(lines)


def scaling(table):
    """For each CPU set, kind and question measured at two sizes: how many
    times the smaller file's time the larger one costs each tool."""
    lines = []
    for cpus, rows in table.items():
        by_size = {}
        for kind, size, op, medians, *_ in rows:
            by_size.setdefault((kind, op), []).append((size_order(size), size, medians))
        pairs = [(k, sorted(v, key=lambda s: s[0])) for k, v in by_size.items() if len(v) > 1]
        if not pairs:
            continue
        lines.append(f"CPUs {cpus}: time of the largest file / time of the smallest")
        lines.append("")
        lines.append("| file | question | sizes | " + " | ".join(TOOLS) + " |")
        lines.append("|---|---|---|" + "---|" * len(TOOLS))
        for (kind, op), sizes in pairs:
            small, large = sizes[0], sizes[-1]
            cells = [kind, op, f"{large[1]} / {small[1]}"]
            cells += [f"{large[2][t] / small[2][t]:.2f}x" if t in large[2] and t in small[2] else "-"
                      for t in TOOLS]
            lines.append("| " + " | ".join(cells) + " |")
        lines.append("")
    return "\n".join(lines)


def job_scaling(out):
    """The partitioned load's times at each number of jobs, and its
    speed-up over the first."""
    if not os.path.exists(f"{out}/scaling/times.json"):
        return ""
    with open(f"{out}/scaling/what.txt") as f:
        what = f.read().strip()
    with open(f"{out}/scaling/times.json") as f:
        results = json.load(f)["results"]
    base = results[0]
    lines = [f"The partitioned load, {what}: medians in seconds (min-max), speed-up over "
             f"{base['command']} job(s)", "", "| jobs | seconds | speed-up |", "|---|---|---|"]
    for r in results:
        lines.append(f"| {r['command']} | {r['median']:.3f} ({r['min']:.3f}-{r['max']:.3f}) "
                     f"| {base['median'] / r['median']:.2f}x |")
    return "\n".join(lines) + "\n"


def cpu_count(cpus):
    n = 0
    for part in cpus.split(","):
        lo, _, hi = part.partition("-")
        n += int(hi) - int(lo) + 1 if hi else 1
    return n


def chart(table, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sets = list(table.items())
    height = max(len(rows) for _, rows in sets) * 0.22 + 1.2
    fig, axes = plt.subplots(len(sets), 2, figsize=(10, height * len(sets)), squeeze=False)
    for (cpus, rows), (left, right) in zip(sets, axes):
        labels = [f"{kind} {size} {op}" for kind, size, op, *_ in rows]
        y = list(range(len(rows)))
        pairs = [(o, p) for o in OURS for p in PEERS]
        for i, (ours, peer) in enumerate(pairs):
            ratios = [r[3][ours] / r[3][peer] if ours in r[3] else math.nan for r in rows]
            left.barh([v + (i - 1.5) * 0.2 for v in y], ratios, height=0.2, label=f"{ours} / {peer}")
        left.axvline(1.0, color="black", linewidth=0.8)
        left.set_xscale("log")
        left.set_yticks(y, labels, fontsize=7)
        left.invert_yaxis()
        left.set_title(f"time / peer's, CPUs {cpus} (< 1: faster)", fontsize=9)
        left.legend(fontsize=7, loc="best")
        for i, tool in enumerate(TOOLS):
            peaks = [r[4].get(tool, math.nan) for r in rows]
            right.barh([v + (i - 1.5) * 0.2 for v in y], peaks, height=0.2, label=tool)
        right.set_xscale("log")
        right.set_yticks(y, [""] * len(y))
        right.invert_yaxis()
        right.set_title("peak resident memory, MiB", fontsize=9)
        right.legend(fontsize=7, loc="best")
    fig.tight_layout()
    fig.savefig(path, dpi=80)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--keys":
        return compare_keys(sys.argv[2])
    out = sys.argv[1]
    table = collect(out)
    if not table:
        sys.exit("compare_report: no measurements in " + out)
    text = markdown(table) + "\n" + scaling(table) + "\n" + job_scaling(out)
    with open(f"{out}/machine.txt") as f:
        text = f.read() + "\n" + text
    with open(f"{out}/table.md", "w") as f:
        f.write(text)
    print(text)
    chart(table, f"{out}/comparison.png")
    print(f"chart: {out}/comparison.png")


if __name__ == "__main__":
    main()
