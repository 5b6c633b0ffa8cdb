# SPDX-License-Identifier: MIT
"""open(..., jobs=N): a partitioned table loaded on N threads through the
companion library, whose every answer is the single load's."""

import io
import json
import threading

import pytest

import quendle_csv
from generated_csv import answers
from quendle_csv import _backends
from quendle_csv._handles import Handle

# part_size of a few bytes cuts even the small generated files into many
# ranges, so that every answer is put together from parts.
LOADS = [{"jobs": 1, "part_size": 64}, {"jobs": 2}, {"jobs": 2, "part_size": 64},
         {"jobs": 4, "part_size": 200}, {"jobs": 4, "part_size": 1}, {"jobs": None}]


def test_every_answer_is_the_single_loads(generated):
    for path in generated:
        with quendle_csv.open(path) as single:
            expected = answers(single)
        for load in LOADS:
            with quendle_csv.open(path, **load) as table:
                assert answers(table) == expected, (path.name, load)


def test_sources_other_than_a_path(generated):
    data = generated[5].read_bytes()
    with quendle_csv.open(data) as single:
        expected = answers(single)
    for source in (data, io.BytesIO(data)):
        with quendle_csv.open(source, jobs=3, part_size=100) as table:
            assert answers(table) == expected


def test_options_reach_every_part(tmp_path):
    path = tmp_path / "semicolons.csv"
    path.write_bytes(b"".join(b"%d;x%d\n" % (i, i) for i in range(200)))
    with quendle_csv.open(path, header=False, jobs=2, part_size=50) as table:
        assert table.headers() == ["1", "2"]
        assert table[150] == {"1": "150", "2": "x150"}
    with quendle_csv.open(path, delimiter=",", jobs=2, part_size=50) as table:
        assert table.headers() == ["0;x0"] and len(table) == 199
    # The CSV text written to a path is the single load's too.
    with quendle_csv.open(path, header=False, jobs=3, part_size=30) as table:
        table.to_csv(tmp_path / "copy.csv")
    assert (tmp_path / "copy.csv").read_bytes() == path.read_bytes().replace(b";", b",")


DIALECT = ("# made by a logger\nstation, reading\nA, NA\n# pause\nB, 2.5\n"
           + "".join(f"S{i}, {i if i % 3 else 'NA'}\n# note {i}\n" for i in range(60)))


@pytest.mark.parametrize("dialect", [
    {"comment": "#", "trim": True, "na_values": ["NA"]},
    {"skip": 1, "na_default": True},
    {"encoding": "latin1", "comment": "#"},
])
def test_dialect_options_answer_alike_at_any_jobs(tmp_path, dialect):
    path = tmp_path / "readings.csv"
    path.write_text(DIALECT, encoding="utf-8")
    with quendle_csv.open(path, **dialect) as single:
        expected = answers(single)
    for load in ({"jobs": 2}, {"jobs": 3, "part_size": 16}):
        with quendle_csv.open(path, **dialect, **load) as table:
            assert answers(table) == expected, load


def test_answers_from_several_threads_at_once(generated):
    path = generated[7]
    with quendle_csv.open(path) as single:
        expected = answers(single)
    with quendle_csv.open(path, jobs=2, part_size=128) as table:
        found = [None] * 4
        threads = [threading.Thread(target=lambda i=i: found.__setitem__(i, answers(table)))
                   for i in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert all(asked == expected for asked in found)


def test_progress_and_cancel(generated):
    calls = []
    with quendle_csv.open(generated[3], jobs=2, part_size=64,
                          progress=lambda *done: calls.append(done)) as table:
        assert table.row_count >= 0
    assert calls and calls[-1][0] == calls[-1][1] == generated[3].stat().st_size
    with pytest.raises(quendle_csv.Error, match="^cancelled by progress callback$"):
        quendle_csv.open(generated[3], jobs=2, progress=lambda *done: True)

    def fails(*done):
        raise KeyError("from the callback")

    with pytest.raises(KeyError, match="from the callback"):
        quendle_csv.open(generated[3], jobs=2, part_size=64, progress=fails)


def test_closing(generated):
    table = quendle_csv.open(generated[0], jobs=2)
    table.close()
    table.close()
    assert table.closed and "closed" in repr(table)
    with pytest.raises(quendle_csv.Error, match="^table is closed$"):
        table.rows()


@pytest.mark.parametrize("kwargs, error", [
    ({"jobs": -1}, ValueError),
    ({"jobs": 1.5}, TypeError),
    ({"jobs": True}, TypeError),
    ({"part_size": 0}, ValueError),
    ({"part_size": "1M"}, TypeError),
])
def test_bad_arguments(generated, kwargs, error):
    with pytest.raises(error):
        quendle_csv.open(generated[0], **kwargs)


def test_library_refusals(tmp_path):
    with pytest.raises(quendle_csv.Error, match=r"^cannot open file: .*missing\.csv"):
        quendle_csv.open(tmp_path / "missing.csv", jobs=2)


def test_statistics_that_are_not_finite(tmp_path):
    path = tmp_path / "inf.csv"
    path.write_bytes(b"v,w,x\n1,a,1\ninf,b,2\n2,c,-nan\n1,a,5\n")
    with quendle_csv.open(path) as single:
        expected = single.stats()
    assert expected["columns"][0]["finite"] is False
    [batch] = quendle_csv.batches(path)
    with batch:
        assert batch.stats() == expected
    for load in ({"jobs": 2}, {"jobs": 2, "part_size": 4}, {"jobs": 3, "part_size": 1}):
        with quendle_csv.open(path, **load) as table:
            assert table.stats() == expected, load


FAILURES = [
    (lambda t: t.select("a, nope"), quendle_csv.Error, "^unknown column: nope$"),
    (lambda t: t.select(["a", "nope"]), quendle_csv.Error, "^unknown column: nope$"),
    (lambda t: t.select(""), quendle_csv.Error, "^no columns selected$"),
    (lambda t: t.select([]), quendle_csv.Error, "^no columns selected$"),
    (lambda t: t.search("nope", "x"), quendle_csv.Error, "^unknown column: nope$"),
    (lambda t: t.search("nope", "x", limit=1), quendle_csv.Error, "^unknown column: nope$"),
    (lambda t: t.sort("nope"), quendle_csv.Error, "^unknown column: nope$"),
    (lambda t: t.sort(5), IndexError, "^column 5 is out of range for 2 columns$"),
    (lambda t: t[7], IndexError, "^row 7 is out of range for 3 rows$"),
]


def small_table(tmp_path, load):
    """A table of three rows: a handle's ("open"), a partitioned one of
    several parts ("parts"), or a batch's record ("batch")."""
    path = tmp_path / "small.csv"
    path.write_bytes(b"a,b\n1,x\n2,y\n3,z\n")
    if load == "batch":
        [table] = quendle_csv.batches(path)
        return table
    return quendle_csv.open(path, **({"jobs": 2, "part_size": 4} if load == "parts" else {}))


@pytest.mark.parametrize("load", ["open", "parts", "batch"])
@pytest.mark.parametrize("ask, error, message", FAILURES)
def test_each_kind_of_table_fails_alike(tmp_path, load, ask, error, message):
    table = small_table(tmp_path, load)
    with table, pytest.raises(error, match=message):
        ask(table)


# The largest offset and limit of each kind of table: the core's int, or
# 64 bits for a partitioned table.
@pytest.mark.parametrize("load, most", [("open", 2**31 - 1), ("batch", 2**31 - 1),
                                        ("parts", 2**63 - 1)])
def test_offsets_and_limits_up_to_the_largest_of_the_kind(tmp_path, load, most):
    with small_table(tmp_path, load) as table:
        every = table.rows()
        for big in (count for count in (2**31 - 1, 2**31, 2**32 + 7, 2**63 - 1) if count <= most):
            # Past the rows the pages are empty; a limit past them takes all.
            assert table.rows(big, 2) == [], big
            assert table.rows(1, big) == every[1:], big
            assert table.select([1, 0], offset=big) == [], big
            assert table.select("b", offset=1, limit=big) == table.select("b")[1:], big
            assert table.sort("a", True, big) == every[::-1], big
            assert table.search("b", "y", limit=big) == [every[1]], big
        for ask in (lambda t: t.rows(most + 1), lambda t: t.rows(0, most + 1),
                    lambda t: t.select("a", offset=most + 1), lambda t: t.sort("a", limit=most + 1),
                    lambda t: t.search("a", "1", limit=most + 1)):
            with pytest.raises(ValueError, match=f"^(offset|limit) must be between 0 and {most}$"):
                ask(table)


class BillionRowFunctions:
    """The companion's answers for a partitioned table of 2**40 rows of one
    column, n, whose cell is the row's position."""

    ROWS = 2**40

    def csvp_table_row_count(self, table):
        return self.ROWS

    def csvp_table_col_count(self, table):
        return 1

    def csvp_table_headers(self, table):
        return b'["n"]'

    def csvp_table_rows(self, table, offset, limit):
        end = min(offset + limit, self.ROWS)
        return json.dumps([{"n": str(row)} for row in range(offset, end)]).encode()


class BillionRows(_backends.PartsBackend):
    def __init__(self):
        self.handle = Handle(0, lambda number: None)

    def _functions(self):
        return BillionRowFunctions()


def test_rows_past_32_bits_of_a_table_that_has_them():
    table = quendle_csv.Table(BillionRows(), "billions.csv", True)
    assert len(table) == 2**40
    assert table[2**31] == {"n": str(2**31)}
    assert table[-1] == {"n": str(2**40 - 1)}
    assert table[2**33:2**33 + 2] == [{"n": str(2**33)}, {"n": str(2**33 + 1)}]
    assert table.rows(2**40 - 1, 5) == [{"n": str(2**40 - 1)}]
    with pytest.raises(IndexError, match=f"^row {2**40} is out of range for {2**40} rows$"):
        table[2**40]
