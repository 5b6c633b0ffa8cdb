# SPDX-License-Identifier: MIT
"""open(..., jobs=N): a partitioned table loaded on N threads through the
companion library, whose every answer is the single load's."""

import io
import threading

import pytest

import quendle_csv
from generated_csv import answers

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


@pytest.mark.parametrize("load", ["open", "parts", "batch"])
@pytest.mark.parametrize("ask, error, message", FAILURES)
def test_each_kind_of_table_fails_alike(tmp_path, load, ask, error, message):
    path = tmp_path / "small.csv"
    path.write_bytes(b"a,b\n1,x\n2,y\n3,z\n")
    if load == "batch":
        [table] = quendle_csv.batches(path)
    else:
        table = quendle_csv.open(path, **({"jobs": 2, "part_size": 4} if load == "parts" else {}))
    with table, pytest.raises(error, match=message):
        ask(table)
