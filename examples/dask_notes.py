# SPDX-License-Identifier: MIT
import os
import tempfile

import dask.dataframe

import quendle_csv.dask

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "notes.csv")
    with open(path, "w") as notes:
        notes.write("id,note,size\n")
        for i in range(200):
            lines = "\n".join(f"line {k} of note {i}" for k in range(30))
            notes.write(f'{i},"{lines}",{i}\n')

    try:
        print(len(dask.dataframe.read_csv(path, blocksize=4096)))
    except Exception as failure:  # pandas' ParserError, raised by a partition
        # The row it names depends on which partition fails first.
        print("dask.dataframe.read_csv:", str(failure).split(" starting at")[0])

    frame = quendle_csv.dask.read_csv(path, blocksize=4096)
    print(f"quendle_csv.dask.read_csv: {len(frame)} rows, sizes sum to {frame['size'].sum().compute()}")
