#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Tables and chart of a compare.sh run.

compare_report.py OUT        checks the answers, prints one table per CPU set
                             (also written to OUT/table.md) and draws
                             OUT/comparison.png
compare_report.py --keys DIR compares the sorted key columns DIR/*.keys and
                             writes the verdict to DIR/keys.txt
"""
import glob
import json
import math
import os
import sys

TOOLS = ["quendle_csv", "polars", "duckdb"]
PEERS = TOOLS[1:]
OPS = ["count", "stats", "search", "sort", "rows"]
KINDS = ["mixed", "numeric", "narrow"]


def close(a, b):
    return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9)


def compare_keys(folder):
    import numpy

    columns = {t: numpy.fromfile(f"{folder}/{t}.keys", sep="\n") for t in TOOLS}
    ours = columns[TOOLS[0]]
    verdicts = []
    for peer in PEERS:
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
    """What the peers answered differently from this library, as text."""
    answers = {}
    for tool in TOOLS:
        with open(f"{folder}/{tool}.json") as f:
            answers[tool] = json.load(f)
    ours = answers[TOOLS[0]]
    found = []
    for peer in PEERS:
        other = answers[peer]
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


def load_measurement(folder):
    with open(f"{folder}/times.json") as f:
        results = json.load(f)["results"]
    medians = {r["command"]: r["median"] for r in results}
    rss = {}
    for tool in TOOLS:
        with open(f"{folder}/{tool}.rss") as f:
            rss[tool] = int(f.read().split()[-1]) / 1024.0  # KiB to MiB
    return medians, rss


def size_order(size):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    return int(size[:-1]) * units.get(size[-1], 1) if size[-1] in units else int(size)


def collect(out):
    """{cpus: [(kind, size, op, medians, rss, problems)]} in a stable order."""
    table = {}
    for folder in glob.glob(f"{out}/cpus-*/*-*-*"):
        if not os.path.exists(f"{folder}/times.json"):
            continue  # still running
        cpus = os.path.basename(os.path.dirname(folder))[len("cpus-"):]
        kind, size, op = os.path.basename(folder).split("-")
        medians, rss = load_measurement(folder)
        table.setdefault(cpus, []).append((kind, size, op, medians, rss, disagreements(folder, op)))
    for rows in table.values():
        rows.sort(key=lambda r: (size_order(r[1]), KINDS.index(r[0]), OPS.index(r[2])))
    return table


def markdown(table):
    lines = []
    for cpus, rows in table.items():
        lines.append(f"CPUs {cpus} (peers with {cpu_count(cpus)} thread(s); medians in seconds, peak RSS in MiB)")
        lines.append("")
        lines.append("| file | question | quendle_csv | polars | duckdb | /polars | /duckdb "
                     "| RSS quendle_csv | RSS polars | RSS duckdb | answers |")
        lines.append("|---|---|---|---|---|---|---|---|---|---|---|")
        for kind, size, op, medians, rss, problems in rows:
            ours = medians["quendle_csv"]
            cells = [f"{kind} {size}", op]
            cells += [f"{medians[t]:.3f}" for t in TOOLS]
            cells += [f"{ours / medians[p]:.2f}x" for p in PEERS]
            cells += [f"{rss[t]:.0f}" for t in TOOLS]
            cells.append("agree" if not problems else "DIFFER: " + "; ".join(problems))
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
            cells += [f"{large[2][t] / small[2][t]:.2f}x" for t in TOOLS]
            lines.append("| " + " | ".join(cells) + " |")
        lines.append("")
    return "\n".join(lines)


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
        for i, peer in enumerate(PEERS):
            ratios = [r[3]["quendle_csv"] / r[3][peer] for r in rows]
            left.barh([v + (i - 0.5) * 0.4 for v in y], ratios, height=0.4, label=f"/ {peer}")
        left.axvline(1.0, color="black", linewidth=0.8)
        left.set_xscale("log")
        left.set_yticks(y, labels, fontsize=7)
        left.invert_yaxis()
        left.set_title(f"time of quendle_csv / peer, CPUs {cpus} (< 1: faster)", fontsize=9)
        left.legend(fontsize=7, loc="best")
        for i, tool in enumerate(TOOLS):
            peaks = [r[4][tool] for r in rows]
            right.barh([v + (i - 1) * 0.27 for v in y], peaks, height=0.27, label=tool)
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
    text = markdown(table) + "\n" + scaling(table)
    with open(f"{out}/machine.txt") as f:
        text = f.read() + "\n" + text
    with open(f"{out}/table.md", "w") as f:
        f.write(text)
    print(text)
    chart(table, f"{out}/comparison.png")
    print(f"chart: {out}/comparison.png")


if __name__ == "__main__":
    main()
