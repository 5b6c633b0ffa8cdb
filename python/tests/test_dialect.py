# SPDX-License-Identifier: MIT
"""open()'s dialect: missing-value texts, comments, skipped lines, trimmed
fields, single-byte encodings and compressed files, through the companion
library."""

import bz2
import gzip
import io
import lzma

import pytest

import quendle_csv

READINGS = "# made by a logger\nstation, reading\nA, NA\n# pause\nB, 2.5\nC, 10\n"


@pytest.fixture
def readings(tmp_path):
    path = tmp_path / "readings.csv"
    path.write_text(READINGS, encoding="utf-8")
    return path


def test_each_option_as_a_person_reads_the_file(readings):
    with quendle_csv.open(readings, comment="#", trim=True, na_values=["NA"]) as t:
        assert t.headers() == ["station", "reading"]
        assert t.rows() == [{"station": "A", "reading": ""}, {"station": "B", "reading": "2.5"},
                            {"station": "C", "reading": "10"}]
        # NA is missing, so the column is numeric: by value, the empty cell first.
        assert [r["station"] for r in t.sort("reading")] == ["A", "B", "C"]
        assert t.stats()["columns"][1] == {"name": "reading", "count": 2, "nulls": 1,
                                           "unique": 3, "numeric": True, "min": 2.5,
                                           "max": 10.0, "mean": 6.25}
        assert t.search("reading", "") == t.rows()
        warnings = t.warnings()
        assert (warnings["count"], warnings["comment"]) == (2, 2)
        assert [(s["kind"], s["row"]) for s in warnings["samples"]] == [("comment", 1),
                                                                        ("comment", 4)]
    with quendle_csv.open(readings, skip=1) as t:
        assert t.headers() == ["station", " reading"]
        assert "comment" not in t.warnings()


def test_without_options_the_file_loads_as_before(readings):
    with quendle_csv.open(readings) as t:
        # The comment is the header; the rows are longer and widen the table.
        assert t.headers() == ["# made by a logger", "2"]
        assert t.warnings()["ragged"] == 4


def test_na_default_is_pandas_list(tmp_path):
    path = tmp_path / "na.csv"
    path.write_text("v\nn/a\nNULL\nnone\n1\n", encoding="utf-8")
    with quendle_csv.open(path, na_default=True, na_values="none") as t:
        assert [r["v"] for r in t.rows()] == ["", "", "", "1"]
    values = quendle_csv.default_na_values()
    assert "NA" in values and "None" not in values
    pandas_parsers = pytest.importorskip("pandas._libs.parsers")
    assert sorted(values) == sorted(pandas_parsers.STR_NA_VALUES)


ENCODINGS = [
    ("latin1", b"street\nStra\xdfe\n", "Straße"),
    ("Latin-1", b"street\nK\xf6ln\n", "Köln"),
    ("cp1252", b"street\n\x93A\x94 \x80\n", "“A” €"),
    ("windows-1252", b"street\n\x9d\n", "\x9d"),
]


@pytest.mark.parametrize("encoding, data, cell", ENCODINGS)
def test_single_byte_encodings(tmp_path, encoding, data, cell):
    path = tmp_path / "e.csv"
    path.write_bytes(data)
    with quendle_csv.open(path, encoding=encoding) as t:
        assert t.rows() == [{"street": cell}]
        assert t.search("street", cell) == [{"street": cell}]


@pytest.mark.parametrize("compress", [gzip.compress, lzma.compress, bz2.compress])
def test_compressed_files(tmp_path, compress):
    path = tmp_path / "readings.packed"
    packed = compress(READINGS.encode())
    path.write_bytes(packed)
    with quendle_csv.open(path, comment="#") as t:
        assert t.row_count == 3
    with quendle_csv.open(path) as t:
        assert t.headers() == ["# made by a logger", "2"]
    path.write_bytes(packed[: len(packed) // 2])
    with pytest.raises(quendle_csv.Error, match=r"^cannot decompress .* input: .*"
                       r"readings.packed \(unexpected end of input\)$"):
        quendle_csv.open(path)


def test_content_and_file_objects_take_the_dialect():
    packed = gzip.compress(READINGS.encode())
    with quendle_csv.open(packed, comment="#", na_values="NA", trim=True) as t:
        assert t.rows(0, 1) == [{"station": "A", "reading": ""}]
        assert t.warnings()["comment"] == 2
    with quendle_csv.open(io.BytesIO(packed)) as t:
        assert t.headers() == ["# made by a logger", "2"]


def test_progress_and_cancel(readings):
    calls = []
    with quendle_csv.open(readings, comment="#", progress=lambda *a: calls.append(a)) as t:
        assert t.row_count == 3
    assert calls
    with pytest.raises(quendle_csv.Error, match="^cancelled by progress callback$"):
        quendle_csv.open(readings, trim=True, progress=lambda *a: True)


@pytest.mark.parametrize("kwargs, error", [
    ({"comment": "//"}, ValueError),
    ({"comment": 35}, ValueError),
    ({"skip": -1}, ValueError),
    ({"na_values": [None]}, TypeError),
    ({"na_values": ["a\0b"]}, ValueError),
    ({"encoding": "latin9"}, ValueError),
])
def test_bad_arguments(readings, kwargs, error):
    with pytest.raises(error):
        quendle_csv.open(readings, **kwargs)


def test_library_refusals(readings):
    with pytest.raises(quendle_csv.Error, match=r"^invalid comment character: 34$"):
        quendle_csv.open(readings, comment='"')
    with pytest.raises(quendle_csv.Error, match=r"^cannot open file: .*missing.csv"):
        quendle_csv.open(readings.parent / "missing.csv", trim=True)
