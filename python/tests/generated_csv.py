# SPDX-License-Identifier: MIT
"""Generated CSV files for the differential tests: quoted line breaks,
ragged rows, a late wider row, blank lines, CR LF line ends, and columns of
numbers, of text and of both."""

import random

KINDS = ["int", "float", "text", "mixed", "sparse"]


def _cell(rng, kind):
    if kind == "int":
        return str(rng.randint(-10**6, 10**6))
    if kind == "float":
        return f"{rng.uniform(-1e3, 1e3):.{rng.randint(0, 4)}f}"
    if kind == "sparse":
        return rng.choice(["", "", "1.5", "-2"])
    if kind == "mixed" and rng.random() < 0.9:
        return str(rng.randint(0, 99))
    text = "".join(rng.choice('ab ,"\n\r\txé') for _ in range(rng.randint(0, 8)))
    if any(c in text for c in ',"\n\r') or rng.random() < 0.1:
        return '"' + text.replace('"', '""') + '"'
    return text


def generated_csv(seed):
    """The bytes of one generated file."""
    rng = random.Random(seed)
    n_cols = rng.randint(1, 5)
    kinds = [rng.choice(KINDS) for _ in range(n_cols)]
    end = rng.choice(["\n", "\r\n"])
    lines = [",".join(f"c{i}" for i in range(n_cols))]
    for _ in range(rng.randint(0, 250)):
        roll = rng.random()
        if roll < 0.03:
            lines.append("")  # a blank line
            continue
        width = n_cols
        if roll < 0.12:
            width = rng.randint(1, n_cols + 3)  # ragged, and wider: the table widens
        lines.append(",".join(_cell(rng, kinds[i % n_cols]) for i in range(width)))
    text = end.join(lines)
    if rng.random() < 0.7:
        text += end
    elif rng.random() < 0.2:
        text += '"an open quote' + end + "to the end"
    return text.encode("utf-8")


def write_generated(folder, count):
    """count generated files in folder, their paths."""
    paths = []
    for seed in range(count):
        path = folder / f"generated-{seed}.csv"
        path.write_bytes(generated_csv(seed))
        paths.append(path)
    return paths


def answers(table):
    """Every document of a table, as the library's texts: the whole and
    pages, columns by name and by position, searches, sorts both ways,
    typed rows, statistics, warnings and the CSV text."""
    import io

    names = table.headers()
    found = {
        "counts": (len(table), table.row_count, table.col_count),
        "headers": table.headers(raw=True),
        "rows": table.rows(raw=True),
        "page": table.rows(3, 5, raw=True),
        "typed": table.rows(typed=True),
        "select": table.select("1", raw=True),
        "select page": table.select([0, -1], limit=3, offset=1, raw=True),
        "stats": table.stats(raw=True),
        "warnings": table.warnings(raw=True),
    }
    for index, name in enumerate(names):
        # A name is asked by name when it is the only column of that name.
        col = name if names.count(name) == 1 else index
        found[f"search {index}"] = table.search(col, "1", raw=True)
        found[f"search {index} folded, limit"] = table.search(index, "A", True, 2, raw=True)
        found[f"sort {index}"] = table.sort(col, raw=True)
        found[f"sort {index} descending"] = table.sort(col, True, raw=True)
        found[f"sort {index} limit"] = table.sort(index, True, 3, raw=True)
    text = io.BytesIO()
    table.to_csv(text)
    found["csv"] = text.getvalue()
    return found
