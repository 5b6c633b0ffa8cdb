# SPDX-License-Identifier: MIT
import quendle_csv

with quendle_csv.open("examples/cities.csv") as table:
    frame = table.to_pandas()
    population = table.column("population")
print(frame.dtypes.astype(str).to_dict())
print(frame.nlargest(2, "population")[["city", "population"]].to_string(index=False))
print(population.dtype, population.sum())
