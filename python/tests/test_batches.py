# SPDX-License-Identifier: MIT
"""quendle_csv.batches(): a file as successive tables, against the whole
table of the same file."""

import pytest

import quendle_csv
from generated_csv import answers

BOUNDS = [{"rows": 1}, {"rows": 7}, {"rows": 100}, {"bytes": 1}, {"bytes": 60},
          {"bytes": 900}, {"rows": 5, "bytes": 200}, {}]


def check_pieces(whole, pieces):
    """The batches' rows in order are the whole table's, each batch's first
    row numbered in the whole, its columns the whole's first ones (the
    further cells of its rows empty), its warnings those of its records."""
    rows, names, warnings = whole.rows(), whole.headers(), whole.warnings()
    at, samples, counts = 0, [], {"count": 0, "ragged": 0, "blank": 0}
    for batch in pieces:
        with batch:
            assert batch.first_row == at
            width = batch.col_count
            assert batch.headers() == names[:width]
            for row in batch.rows():
                cells = list(rows[at].items())
                assert list(row.items()) == cells[:width]
                assert all(value == "" for _, value in cells[width:])
                at += 1
            found = batch.warnings()
            for key in counts:
                counts[key] += found[key]
            samples += found["samples"]
            assert found["expected_cols"] == warnings["expected_cols"]
    assert at == len(rows)
    assert counts == {key: warnings[key] for key in counts}
    assert samples[:20] == warnings["samples"]


@pytest.mark.parametrize("bound", BOUNDS, ids=lambda b: ",".join(f"{k}={v}" for k, v in b.items()))
def test_batches_are_the_whole_table_in_pieces(generated, bound):
    for path in generated:
        with quendle_csv.open(path) as whole:
            check_pieces(whole, quendle_csv.batches(path, **bound))


def test_one_batch_answers_as_the_loaded_table(generated):
    # A batch of the whole file is the table that open() loads, answered
    # from the caller's record instead of a handle.
    for path in generated:
        with quendle_csv.open(path) as whole:
            [batch] = list(quendle_csv.batches(path, rows=10**6))
            with batch:
                assert answers(batch) == answers(whole), path.name


def test_options_and_a_file_of_no_rows(tmp_path):
    path = tmp_path / "semicolons.csv"
    path.write_bytes(b"1;2\n3;4\n5;6\n")
    walk = quendle_csv.batches(path, rows=2, header=False)
    assert walk.headers() == ["1", "2"]
    assert [(b.first_row, b.rows()) for b in walk] == [
        (0, [{"1": "1", "2": "2"}, {"1": "3", "2": "4"}]), (2, [{"1": "5", "2": "6"}])]
    assert [b.rows() for b in quendle_csv.batches(path, delimiter=",")] == [
        [{"1;2": "3;4"}, {"1;2": "5;6"}]]
    path.write_bytes(b"only,names\n")
    [batch] = quendle_csv.batches(path)
    assert (batch.headers(), batch.rows(), batch.first_row) == (["only", "names"], [], 0)


def test_a_walk_in_small_batches_over_a_larger_file(tmp_path):
    path = tmp_path / "larger.csv"
    lines = ["id,name,note"] + [f'{i},n{i % 97},"line\nbreak {i}"' for i in range(40_000)]
    path.write_text("\n".join(lines) + "\n")
    at = 0
    with quendle_csv.batches(path, bytes=16 * 1024) as walk:
        for batch in walk:
            with batch:
                assert batch.first_row == at
                ids = [int(row["id"]) for row in batch]
                assert ids == list(range(at, at + len(ids)))
                at += len(ids)
    assert at == 40_000


def test_frames(tmp_path):
    pd = pytest.importorskip("pandas")
    path = tmp_path / "frames.csv"
    path.write_text("id,price,flag,name\n"
                    + "".join(f"{i},{i / 4},{i % 3 == 0},n{i}\n" for i in range(50)))
    with quendle_csv.open(path) as whole:
        want = whole.to_pandas()
    frames = list(quendle_csv.batches(path, rows=16, frames=True))
    assert [(f.index[0], len(f)) for f in frames] == [(0, 16), (16, 16), (32, 16), (48, 2)]
    pd.testing.assert_frame_equal(pd.concat(frames), want)
    path.write_text("id,price\n")
    [empty] = quendle_csv.batches(path, frames=True)
    pd.testing.assert_frame_equal(empty, pd.read_csv(path))


def test_closing(tmp_path):
    path = tmp_path / "a.csv"
    path.write_bytes(b"a\n1\n2\n3\n")
    walk = quendle_csv.batches(path, rows=1)
    first = next(walk)
    walk.close()
    assert list(walk) == []
    with pytest.raises(quendle_csv.Error, match="^batches are closed$"):
        walk.headers()
    # A batch made before stays usable until it is closed itself.
    assert first.rows() == [{"a": "1"}] and "from row 0" in repr(first)
    first.close()
    first.close()
    assert first.closed and "closed" in repr(first)
    with pytest.raises(quendle_csv.Error, match="^table is closed$"):
        first.rows()


@pytest.mark.parametrize("kwargs, error", [
    ({"rows": 0}, ValueError),
    ({"bytes": -1}, ValueError),
    ({"rows": 1.5}, TypeError),
    ({"rows": True}, TypeError),
    ({"encoding": "latin9"}, ValueError),
    ({"delimiter": ";;"}, ValueError),
])
def test_bad_arguments(tmp_path, kwargs, error):
    path = tmp_path / "a.csv"
    path.write_bytes(b"a\n1\n")
    with pytest.raises(error):
        quendle_csv.batches(path, **kwargs)


def test_library_refusals(tmp_path):
    with pytest.raises(quendle_csv.Error, match=r"^cannot open file: .*missing\.csv"):
        quendle_csv.batches(tmp_path / "missing.csv")
