# SPDX-License-Identifier: MIT
"""A table as a Python collection: a sequence of rows, columns by position,
typed rows, repeated names, statistics that never fail, and sources other
than a path."""

import io
import json

import pytest

import quendle_csv
from quendle_csv import _rows

PEOPLE = (
    "name,age,score,city\n"
    "Ada,36,9.5,London\n"
    "Alan,41,,Wilmslow\n"
    "Grace,-85,1e3,New York\n"
    "Edsger,72,0x10,Nuenen\n"
    "Barbara,, 7 ,Boston\n"
)


def person(name, age, score, city):
    return {"name": name, "age": age, "score": score, "city": city}


ROWS = [
    person("Ada", "36", "9.5", "London"),
    person("Alan", "41", "", "Wilmslow"),
    person("Grace", "-85", "1e3", "New York"),
    person("Edsger", "72", "0x10", "Nuenen"),
    person("Barbara", "", " 7 ", "Boston"),
]


@pytest.fixture
def people():
    with quendle_csv.open(PEOPLE.encode()) as t:
        yield t


def test_a_table_is_a_sequence_of_its_rows(people):
    assert len(people) == 5
    assert list(people) == ROWS
    assert [people[i] for i in range(5)] == ROWS
    assert [people[i] for i in range(-5, 0)] == ROWS
    for index in (5, -6, 2**40):
        with pytest.raises(IndexError):
            people[index]
    with pytest.raises(TypeError):
        people["name"]
    slices = [slice(1, 3), slice(None), slice(3, None), slice(-2, None), slice(4, 1),
              slice(None, None, 2), slice(None, None, -1), slice(4, 0, -2), slice(1, 4, 3),
              slice(10, 20), slice(-100, 2)]
    for cut in slices:
        assert people[cut] == ROWS[cut], cut


def test_iteration_crosses_pages(monkeypatch):
    monkeypatch.setattr(quendle_csv.Table, "_PAGE", 2)
    with quendle_csv.open(PEOPLE.encode()) as t:
        assert list(t) == ROWS
    with quendle_csv.open(b"a\n1\n2\n") as t:
        assert list(t) == [{"a": "1"}, {"a": "2"}]
    with quendle_csv.open(b"a\n") as t:
        assert list(t) == [] and len(t) == 0


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda t: t.select([0, "city"]),
         [{"name": r["name"], "city": r["city"]} for r in ROWS]),
        (lambda t: t.select(-1, limit=2), [{"city": "London"}, {"city": "Wilmslow"}]),
        (lambda t: t.select("name, 4", offset=3),
         [{"name": "Edsger", "city": "Nuenen"}, {"name": "Barbara", "city": "Boston"}]),
        (lambda t: t.select(["name"], limit=1, offset=1), [{"name": "Alan"}]),
        (lambda t: t.select("name", limit=0), []),
        (lambda t: t.select([3, 3], limit=1), [{"city": "London", "city.1": "London"}]),
        (lambda t: t.sort(1), [ROWS[i] for i in (4, 2, 0, 1, 3)]),
        (lambda t: t.sort(-4, descending=True, limit=2), [ROWS[2], ROWS[3]]),
        (lambda t: t.search(3, "on"), [ROWS[0], ROWS[4]]),
        (lambda t: t.search(0, "A", ignore_case=True, limit=2), [ROWS[0], ROWS[1]]),
    ],
)
def test_columns_by_position_and_selections_by_page(people, call, expected):
    assert call(people) == expected


def test_typed_rows_give_numbers_for_numeric_columns(people):
    assert people.rows(typed=True) == [
        person("Ada", 36, 9.5, "London"),
        person("Alan", 41, None, "Wilmslow"),
        person("Grace", -85, 1000.0, "New York"),
        person("Edsger", 72, 16.0, "Nuenen"),
        person("Barbara", None, 7, "Boston"),
    ]
    assert people.rows(3, 1, typed=True) == [person("Edsger", 72, 16.0, "Nuenen")]
    assert people.rows() == ROWS  # untyped as before
    with quendle_csv.open(b"n,t\n+7,1\n007,x\n 3\t,2\n") as t:
        assert t.rows(typed=True) == [{"n": 7, "t": "1"}, {"n": 7, "t": "x"},
                                      {"n": 3, "t": "2"}]


@pytest.mark.parametrize(
    "text, value",
    [("12", 12), ("-0", 0), ("+5", 5), ("1.0", 1.0), ("1e2", 100.0), ("inf", float("inf")),
     ("-Infinity", float("-inf")), ("0x1p3", 8.0), ("0X1A", 26.0), (" 4 ", 4), ("", None)],
)
def test_cell_numbers(text, value):
    got = _rows.number(text)
    assert got == value and type(got) is type(value)


def test_repeated_names_are_made_unique_as_pandas_does():
    # pandas.read_csv's own names for these headers.
    assert _rows.unique_names(["a", "a", "a.1", "b", "a", "a.1"]) == \
        ["a", "a.2", "a.1", "b", "a.3", "a.1.1"]
    assert _rows.unique_names(["x", "x.1", "x"]) == ["x", "x.1", "x.2"]
    with quendle_csv.open(b"a,b,a,a.1,a\n1,2,3,4,5\n") as t:
        assert t.headers() == ["a", "b", "a", "a.1", "a"]
        expected = {"a": "1", "b": "2", "a.2": "3", "a.1": "4", "a.3": "5"}
        assert t.rows() == [expected]
        assert t[0] == expected and list(t) == [expected]
        assert t.sort("b") == [expected] and t.search("b", "2") == [expected]
        assert t.rows(typed=True) == [{k: int(v) for k, v in expected.items()}]
        assert t.rows(raw=True) == '[{"a":"1","b":"2","a":"3","a.1":"4","a":"5"}]'
        assert t.select("1,3") == [{"a": "1", "a.1": "3"}]


def test_statistics_of_a_column_that_is_not_finite_keep_the_other_columns():
    text = b"x,y,big,word\n1,inf,1e308,a\n2,2,1e308,b\n,nan,1,\n"
    with quendle_csv.open(text) as t:
        assert t.stats() == {
            "row_count": 3, "col_count": 4, "columns": [
                {"name": "x", "count": 2, "nulls": 1, "unique": 3, "numeric": True,
                 "min": 1.0, "max": 2.0, "mean": 1.5},
                {"name": "y", "count": 3, "nulls": 0, "unique": 3, "numeric": True,
                 "min": 2.0, "max": None, "mean": None, "finite": False},
                {"name": "big", "count": 3, "nulls": 0, "unique": 2, "numeric": True,
                 "min": 1.0, "max": 1e308, "mean": None, "finite": False},
                {"name": "word", "count": 2, "nulls": 1, "unique": 3, "numeric": False},
            ]}
        assert json.loads(t.stats(raw=True)) == t.stats()
    with quendle_csv.open(b"x\n1\n") as t:  # the library's own document otherwise
        assert t.stats(raw=True) == ('{"row_count":1,"col_count":1,"columns":[{"name":"x",'
                                     '"count":1,"nulls":0,"unique":1,"numeric":true,'
                                     '"min":1.0,"max":1.0,"mean":1.0}]}')


@pytest.mark.parametrize(
    "source",
    [
        lambda: PEOPLE.encode(),
        lambda: bytearray(PEOPLE.encode()),
        lambda: memoryview(PEOPLE.encode()),
        lambda: io.BytesIO(PEOPLE.encode()),
        lambda: io.BufferedReader(io.BytesIO(PEOPLE.encode())),
    ],
)
def test_content_and_binary_files_load_as_a_file_does(source):
    with quendle_csv.open(source()) as t:
        assert list(t) == ROWS


def test_a_binary_file_is_read_from_where_it_stands(tmp_path):
    path = tmp_path / "skip.csv"
    path.write_bytes(b"# a comment line\nk;v\n1;2\n")
    with path.open("rb") as f:
        f.readline()
        with quendle_csv.open(f) as t:
            assert t.rows() == [{"k": "1", "v": "2"}]
            assert repr(t).startswith(f"<quendle_csv.Table {str(path)!r} ")


@pytest.mark.parametrize(
    "content, options, rows",
    [
        (b"", {}, []),
        (b"a\tb\n1\t2\n", {}, [{"a": "1", "b": "2"}]),
        (b"1,2\n", {"header": False}, [{"1": "1", "2": "2"}]),
        ("a,b\n1,2\n".encode("utf-16"), {}, [{"a": "1", "b": "2"}]),
        (b"a|b\n1|2\n", {"delimiter": "|"}, [{"a": "1", "b": "2"}]),
    ],
)
def test_content_takes_the_options_of_a_file(content, options, rows):
    with quendle_csv.open(content, **options) as t:
        assert t.rows() == rows


def test_sources_that_are_not_csv_are_refused(tmp_path):
    with pytest.raises(TypeError, match="binary mode"):
        quendle_csv.open(io.StringIO("a\n1\n"))
    with pytest.raises(TypeError, match="path, bytes or a binary file object"):
        quendle_csv.open(42)
