# SPDX-License-Identifier: MIT
"""The Dask reader on a local cluster of two worker processes (loopback
only): its answers against the single table's."""

import logging
import random

import pytest
from generated_csv import write_generated

import quendle_csv
from quendle_csv import _ENCODINGS, _frames

pd = pytest.importorskip("pandas")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

import dask  # noqa: E402  (after the skips)
import quendle_csv.dask  # noqa: E402

BLOCK = 2048


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None,
                                  silence_logs=logging.ERROR) as cluster:
        with distributed.Client(cluster) as c:
            yield c


def generated(path, rows, seed):
    """A file of every column type: integers, decimals with missing cells,
    booleans, words, NA texts, quoted commas."""
    rng = random.Random(seed)
    lines = ["id,price,qty,active,city,note,score"]
    for i in range(rows):
        score = "" if rng.random() < 0.2 else f"{rng.uniform(0, 1000):.2f}"
        note = rng.choice(["plain", '"a, b"', '"say ""hi"""', "NA"])
        lines.append(f"{i},{rng.uniform(1, 99999):.2f},{rng.randrange(100)},"
                     f"{rng.choice(['True', 'False'])},{rng.choice(['Oslo', 'Lima', 'Zoë'])},"
                     f"{note},{score}")
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return path


def quoted_breaks(path, rows):
    """Records whose quoted note holds line breaks and is longer than a
    block, so that every block boundary falls inside quotes; an unquoted
    field holds a stray quote (1")."""
    lines = ["id,note,size,mark"]
    for i in range(rows):
        note = "\n".join(f"line {i}.{k}, quoted" for k in range(BLOCK // 20 + 1 + i % 7))
        lines.append(f'{i},"{note}",{i * 1.5},{i % 3}"')
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return path


def whole(path):
    with quendle_csv.open(path) as table:
        return table.to_pandas()


def expect_single_table_answers(frame, want, column):
    assert frame.npartitions > 1
    assert len(frame) == len(want)
    pd.testing.assert_frame_equal(frame.compute(), want)
    got, expected = frame.describe().compute(), want.describe()
    # Dask's quantiles are approximate over partitions; the rest is exact.
    for stat in ("count", "mean", "std", "min", "max"):
        pd.testing.assert_series_equal(got.loc[stat], expected.loc[stat], rtol=1e-12)
    cut = want[column].median()
    pd.testing.assert_frame_equal(frame[frame[column] > cut].compute(), want[want[column] > cut])
    ordered = frame.sort_values(column).compute()
    assert ordered[column].tolist() == sorted(want[column].tolist())


def test_generated_file(client, tmp_path):
    path = generated(tmp_path / "g.csv", 3000, 1)
    frame = quendle_csv.dask.read_csv(path, blocksize=16 * 1024)
    want = whole(path)
    assert list(frame.dtypes.astype(str)) == [
        "int64", "float64", "int64", "bool", "object", "object", "float64"]
    assert want.equals(pd.read_csv(path))
    expect_single_table_answers(frame, want, "price")
    # Columns are projected into the reader: describe() loads the number
    # columns only.
    (described,) = dask.optimize(frame.describe())
    readers = [layer.io_func for layer in described.dask.layers.values()
               if hasattr(layer, "io_func")]
    assert [sorted(reader.columns) for reader in readers] == [["id", "price", "qty", "score"]]


def test_quoted_line_breaks_across_every_block_boundary(client, tmp_path):
    path = quoted_breaks(tmp_path / "q.csv", 60)
    frame = quendle_csv.dask.read_csv(str(path), blocksize=BLOCK)
    want = whole(path)
    assert frame.npartitions > 20
    assert want["mark"].tolist()[:3] == ['0"', '1"', '2"']
    expect_single_table_answers(frame, want, "size")


def test_types_decided_over_every_range(client, tmp_path):
    # A column numeric in its first ranges but not in its last, integers
    # that turn into decimals, booleans that meet a missing cell, and a
    # ragged last row that widens the table.
    rows = [f"{i},{i},{'True' if i % 2 else 'False'}" for i in range(400)]
    rows += ["x,2.5,", "7,8,True,extra"]
    path = tmp_path / "t.csv"
    path.write_text("a,b,c\n" + "\n".join(rows) + "\n")
    frame = quendle_csv.dask.read_csv(path, blocksize=512)
    assert frame.npartitions > 3
    assert list(frame.columns) == ["a", "b", "c", "4"]
    assert [str(t) for t in frame.dtypes] == ["object", "float64", "object", "object"]
    pd.testing.assert_frame_equal(frame.compute(), whole(path))


def test_a_glob_and_a_list_of_files(client, tmp_path):
    first = generated(tmp_path / "part-1.csv", 500, 2)
    second = generated(tmp_path / "part-2.csv", 700, 3)
    want = pd.concat([whole(first), whole(second)], ignore_index=True)
    for given in (str(tmp_path / "part-*.csv"), [first, second]):
        frame = quendle_csv.dask.read_csv(given, blocksize=8192)
        assert len(frame) == 1200
        pd.testing.assert_frame_equal(frame.compute(), want)
    with pytest.raises(FileNotFoundError):
        quendle_csv.dask.read_csv(str(tmp_path / "none-*.csv"))


def test_workers_load_the_clients_cuts_and_refuse_a_changed_file(client, tmp_path):
    path = generated(tmp_path / "c.csv", 800, 4)
    frame = quendle_csv.dask.read_csv(path, blocksize=8192)
    assert frame.npartitions > 3
    pd.testing.assert_frame_equal(frame.compute(), whole(path))
    # The workers planned nothing: each range came from its cut in the graph.
    assert set(client.run(lambda: len(quendle_csv.dask._plans)).values()) == {0}
    with open(path, "a", encoding="utf-8") as more:
        more.write("800,1.5,2,True,Oslo,plain,3.25\n")
    with pytest.raises(quendle_csv.Error, match="c.csv changed since it was planned"):
        frame.compute()


def test_the_type_pass_finds_what_the_loaded_ranges_hold(tmp_path):
    # The first pass parses each range piece by piece without keeping its
    # table: its names and column summaries equal those of the range's
    # table, for files cut at many sizes, in pieces of one byte upwards.
    mixed = tmp_path / "m.csv"
    mixed.write_text("n,x,flag,word\n" + "".join(
        f"{i - 20},{'NA' if i % 9 == 0 else i * 0.5},{'' if i == 33 else bool(i % 2)},"
        f"{'null' if i % 4 else 'w'}" + (",extra" if i == 50 else "") + "\n"
        for i in range(60)))
    files = write_generated(tmp_path, 10) + [
        generated(tmp_path / "g.csv", 200, 5), quoted_breaks(tmp_path / "q.csv", 6), mixed]
    for path in map(str, files):
        for blocksize, keep_default_na in ((97, True), (700, False), (1 << 20, True)):
            dialect = (1, 0, _ENCODINGS["auto"], blocksize)
            flags = _frames.pandas_flags(keep_default_na)
            for _, _, cut in quendle_csv.dask._Plan(path, dialect).ranges:
                want = quendle_csv.dask._with_range(
                    path, dialect, cut, lambda record: _frames.summarize(record, None, flags))
                for piece in (1, 0):
                    assert quendle_csv.dask._summary(path, dialect, cut, flags, piece) == want, \
                        (path, blocksize, piece)
