# SPDX-License-Identifier: MIT
import quendle_csv

with quendle_csv.open("examples/cities.csv") as table:
    print(f"{table.row_count} rows, {table.col_count} columns: {table.headers()}")
    for row in table.sort("population", descending=True, limit=3):
        print(row["city"], row["population"])
