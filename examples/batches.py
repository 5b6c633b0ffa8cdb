# SPDX-License-Identifier: MIT
import quendle_csv

# Four rows at a time: only one batch of the file is held.
for batch in quendle_csv.batches("examples/cities.csv", rows=4):
    with batch:
        print(batch.first_row, [row["city"] for row in batch])
