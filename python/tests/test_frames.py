# SPDX-License-Identifier: MIT
"""Data frames and arrays of a table against pandas.read_csv of the same file."""

import collections
import io
import os
import subprocess
import sys
import threading

import pytest

import quendle_csv
from quendle_csv import _frames

np = pytest.importorskip("numpy")
pd = pytest.importorskip("pandas")


@pytest.fixture(params=["extension", "pure"])
def text_path(request, monkeypatch):
    """Each test of frames twice: the object columns made by the extension
    module, and by the package's Python path (the extension hidden)."""
    if request.param == "pure":
        monkeypatch.setattr(_frames, "_extension_loaded", True)
        monkeypatch.setattr(_frames, "_extension", None)
    elif _frames.extension() is None:
        pytest.skip("the extension module is not built")
    return request.param

# name: file text. Each file is read the same way by both (no blank lines,
# which pandas skips and the library keeps as rows).
FRAME_CASES = {
    "every kind": "i,f,t,b,e\n1,2.5,x,True,\n2,3,y,false,\n-3,1e3,z,TRUE,\n",
    "integers with a missing cell": "a,b\n1,x\n,y\n3,z\n",
    "default NA texts": "a,b,c\n1,NA,x\nnull,2,N/A\n3,#N/A,\n4,5,nan\n",
    "NA in a bool column": "a,b\nTrue,1\nNA,2\nfalse,3\n",
    "uint64": "a,b\n18446744073709551615,1\n0,2\n",
    "int64 limits": "a\n9223372036854775807\n-9223372036854775808\n",
    "beyond 64 bits": "a,b\n123456789012345678901234,1\n1,2\n",
    "hexadecimal is text": "a,b\n0x1A,1\n2,2\n",
    "spaces around numbers": "a,b\n 1 ,x\n2\t,y\n",
    "bool spellings": "a,b\ntRUE,FaLsE\nfalse,true\n",
    "quoted line breaks and commas": 'a,b\n"x\ny",1\n"p, q",2\n"""q""",3\n',
    "repeated and empty names": "a,,a,a.1,a\n1,2,3,4,5\n",
    "all empty column": "a,b\n1,\n2,\n",
    "no rows": "a,b\n",
    "UTF-8 texts": "name,n\nZoë,1\n李,2\n😀,3\n",
    "infinities": "a\ninf\n-inf\n1.5\n",
}


@pytest.mark.parametrize("text", FRAME_CASES.values(), ids=FRAME_CASES.keys())
def test_frames_equal_pandas_read_csv(tmp_path, text, text_path):
    path = tmp_path / "t.csv"
    path.write_text(text, encoding="utf-8")
    with quendle_csv.open(path) as table:
        frame = table.to_pandas()
    pd.testing.assert_frame_equal(frame, pd.read_csv(path), check_exact=True)


def test_keep_default_na_false_keeps_the_texts(tmp_path, text_path):
    path = tmp_path / "t.csv"
    path.write_text("a,b\n1,NA\nnull,2\n,3\n")
    with quendle_csv.open(path) as table:
        frame = table.to_pandas(keep_default_na=False)
        assert frame["a"].tolist()[:2] == ["1", "null"]
        assert np.isnan(frame["a"][2])
        assert frame["b"].tolist() == ["NA", "2", "3"]
        assert table.to_pandas()["b"].tolist()[1:] == [2.0, 3.0]


def test_columns_by_index_name_and_number(tmp_path):
    path = tmp_path / "t.csv"
    path.write_text("id,name,2\n1,x,a\n2,,b\n")
    with quendle_csv.open(path) as table:
        ids = table.column(0)
        assert ids.dtype == np.int64 and ids.tolist() == [1, 2]
        names = table.column("name")
        assert names.dtype == object and names[0] == "x" and np.isnan(names[1])
        assert table.column(b"name")[0] == "x"
        assert table.column("2").tolist() == ["a", "b"]  # a name shadows a number
        assert table.column("1").tolist() == [1, 2]  # else a 1-based number
        assert table.column(-1).tolist() == ["a", "b"]  # from the end
        for out_of_range in (3, -4):
            with pytest.raises(IndexError):
                table.column(out_of_range)
        with pytest.raises(quendle_csv.Error, match="unknown column: nope"):
            table.column("nope")
        with pytest.raises(TypeError):
            table.column(1.5)
    # The arrays own the exported buffers: they outlive the table.
    assert ids.tolist() == [1, 2] and ids.sum() == 3
    with pytest.raises(quendle_csv.Error, match="table is closed"):
        table.to_pandas()


def test_frames_of_batches_are_the_frame_in_pieces(tmp_path):
    path = tmp_path / "t.csv"
    path.write_text("a,b\n" + "".join(f"{i},{i / 2}\n" for i in range(10)))
    want = pd.read_csv(path)
    pieces = []
    for batch in quendle_csv.batches(path, rows=4):
        with batch:
            pieces.append(batch.to_pandas().set_axis(range(batch.first_row,
                                                           batch.first_row + len(batch))))
    assert len(pieces) == 3
    pd.testing.assert_frame_equal(pd.concat(pieces), want, check_index_type=False)


def test_frames_of_a_partitioned_table_are_the_single_loads(tmp_path, text_path):
    # Types that change from part to part: integers that meet a decimal, a
    # text or a missing cell in a later part, booleans that meet NA.
    rows = [f"{i},{i},{i},{'True' if i % 2 else 'False'},w{i}" for i in range(300)]
    rows += ["7,2.5,x,NA,", "8,,9,true,z"]
    path = tmp_path / "t.csv"
    path.write_text("a,b,c,d,e\n" + "\n".join(rows) + "\n")
    with quendle_csv.open(path) as whole:
        want = whole.to_pandas()
        want_c = whole.column("c")
    assert [str(t) for t in want.dtypes] == ["int64", "float64", "object", "object", "object"]
    for jobs, part_size in ((2, 256), (3, 1000), (2, 1 << 20)):
        with quendle_csv.open(path, jobs=jobs, part_size=part_size) as table:
            pd.testing.assert_frame_equal(table.to_pandas(), want)
            assert table.column("c").tolist() == want_c.tolist()
            assert table.column(0).dtype == np.int64


def test_frames_from_many_threads_at_once(tmp_path, text_path):
    path = tmp_path / "t.csv"
    rows = "".join(f"{i},{i / 4},w{i % 7},{'True' if i % 2 else 'False'}\n" for i in range(5000))
    path.write_text("a,b,c,d\n" + rows)
    want = pd.read_csv(path)
    failures = []
    with quendle_csv.open(path) as table:
        def work():
            try:
                for _ in range(5):
                    pd.testing.assert_frame_equal(table.to_pandas(), want)
            except BaseException as failure:  # reported on the main thread
                failures.append(failure)

        threads = [threading.Thread(target=work) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert not failures, failures


# Cells of the number columns: integers near the limits of float64's exact
# integers, of int64 and of uint64, signs, blanks, zeros before digits, and
# what turns a column of integers into floats, texts or missing cells.
LIMITS = [2**53, 2**63, 2**64]
NUMBER_PIECES = ["-0", "+5", "+0", " 7", "8\t", "\t-9 ", "007", "0000000042", "1e5", "1.5", "-0.0", "", "NA", "nan", "null", "True", "false", "0x10", "- 3",
                 "+-1", "inf"]


def generated_numbers(seed):
    """A file of number columns: each of integers of one size, now and then
    a piece of NUMBER_PIECES among the smaller ones, in the first row or any
    later one."""
    import random

    rng = random.Random(seed)
    n_cols = rng.randint(2, 4)  # no blank lines, which pandas skips
    sizes = [rng.choice([10**6] + LIMITS) for _ in range(n_cols)]
    # Beyond 2^53 pandas reads floats, and the texts of a column it gives up
    # on, by rules of its own: the pieces go only among smaller integers.
    odd = [rng.choice([0.0, 0.002, 0.05]) if size <= 2**53 else 0.0 for size in sizes]
    lines = [",".join(f"c{i}" for i in range(n_cols))]
    for _ in range(rng.randint(1, 3000)):
        cells = []
        for size, chance in zip(sizes, odd):
            if rng.random() < chance:
                cells.append(rng.choice(NUMBER_PIECES))
            elif size == 10**6:
                cells.append(str(rng.randint(-size, size)))
            else:
                # Up to uint64's largest value: beyond it pandas keeps even
                # the missing-value texts as texts.
                near = size + rng.randint(-3, 3 if size < 2**64 else -1)
                cells.append(str(-near if rng.random() < 0.3 and size < 2**64 else near))
        lines.append(",".join(cells))
    return "\n".join(lines) + "\n"


def test_number_columns_equal_pandas_read_csv(tmp_path):
    """Generated number columns read as pandas.read_csv reads them: their
    dtypes and every value, whole and in parts."""
    for seed in range(150):
        path = tmp_path / f"n{seed}.csv"
        path.write_text(generated_numbers(seed))
        want = pd.read_csv(path)
        with quendle_csv.open(path) as table:
            pd.testing.assert_frame_equal(table.to_pandas(), want, check_exact=True)
        if seed % 10 == 0:
            with quendle_csv.open(path, jobs=2, part_size=4096) as table:
                pd.testing.assert_frame_equal(table.to_pandas(), want, check_exact=True)


def test_the_extension_is_found_where_the_build_names_it():
    chosen = os.environ.get(_frames.EXTENSION_ENV)
    if chosen and chosen != "off":
        assert _frames.extension().__file__ == chosen


# Pieces of the generated texts: the missing-value texts, bool spellings,
# invalid UTF-8 (repaired), NUL bytes (texts cut at them), quoting.
TEXT_PIECES = [b"", b"a", b"Zo\xc3\xab", b"\xe6\x9d\x8e", b"\xf0\x9f\x98\x80", b"\xff",
               b"\xe2\x82", b"\xc3", b"\0", b"x\0y", b"NA", b"null", b"nan", b"N/A", b"True",
               b"fAlSe", b" ", b"1", b"-2.5", b",", b"\n", b'"', b"long text " * 3]


def generated_texts(seed):
    """A file of text columns: repeated and distinct texts, empty cells,
    missing-value texts, bool spellings, invalid UTF-8, NUL bytes, and a
    late wider row that widens the table."""
    import random

    rng = random.Random(seed)
    n_cols = rng.randint(1, 4)
    repeated = [b"".join(rng.choice(TEXT_PIECES) for _ in range(rng.randint(0, 3)))
                for _ in range(rng.randint(1, 6))]
    lines = [b",".join(b"c%d" % i for i in range(n_cols))]
    for row in range(rng.randint(0, 400)):
        width = n_cols + (rng.randint(1, 2) if rng.random() < 0.02 else 0)
        cells = []
        for _ in range(width):
            if rng.random() < 0.6:
                cell = rng.choice(repeated)
            else:
                cell = b"".join(rng.choice(TEXT_PIECES) for _ in range(rng.randint(0, 4)))
            cells.append(b'"' + cell.replace(b'"', b'""') + b'"' if rng.random() < 0.8 else
                         cell.replace(b'"', b"").replace(b",", b"").replace(b"\n", b""))
        lines.append(b",".join(cells))
    return b"\n".join(lines) + b"\n"


def test_the_extension_makes_the_frames_of_the_python_path(tmp_path, monkeypatch):
    """The object columns made by the extension from the table's cells
    against those of the Python path from the export's texts, on generated
    files, whole and in parts, with and without the missing-value texts."""
    if _frames.extension() is None:
        pytest.skip("the extension module is not built")

    def frames(path, pure, every_way):
        monkeypatch.setattr(_frames, "_extension_loaded", True)
        monkeypatch.setattr(_frames, "_extension", None if pure else _frames._load_extension())
        with quendle_csv.open(path) as table:
            got = [table.to_pandas()]
            if every_way:
                got.append(table.to_pandas(keep_default_na=False))
        if every_way:
            with quendle_csv.open(path, jobs=2, part_size=512) as table:
                got.append(table.to_pandas())
        return got

    paths = []
    for seed in range(120):
        paths.append(tmp_path / f"t{seed}.csv")
        paths[-1].write_bytes(generated_texts(seed))
    # Columns of many runs of the extension's rows: distinct texts among a
    # few repeated ones (more than it keeps at once, then so many that it
    # stops looking them up, then tries again), and few texts with NA.
    paths.append(tmp_path / "distinct.csv")
    paths[-1].write_text("a,b\n" + "".join(f"{f't{i}' if i % 40 else 'same'},"
                                           f"{f'y{i % 7}' if i % 3 else 'NA'}\n"
                                           for i in range(300000)))
    for path in paths:
        every_way = path.name != "distinct.csv"
        for ours, reference in zip(frames(path, False, every_way), frames(path, True, every_way)):
            pd.testing.assert_frame_equal(ours, reference, check_exact=True)
            for i in np.flatnonzero(ours.dtypes == object):
                values = list(ours.iloc[:, i])
                assert [type(v) for v in values] == [type(v) for v in reference.iloc[:, i]]
                # A str shared by rows holds a reference for each of them.
                uses = collections.Counter(map(id, values))
                assert all(sys.getrefcount(v) > uses[id(v)] for v in values)


def test_the_package_works_without_numpy_and_pandas(tmp_path):
    path = tmp_path / "t.csv"
    path.write_text("a\n1\n")
    script = f"""
import sys
class Block:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in ("numpy", "pandas"):
            raise ImportError("blocked: " + name)
sys.meta_path.insert(0, Block())
import quendle_csv
with quendle_csv.open({str(path)!r}) as t:
    assert t.rows() == [{{"a": "1"}}]
    try:
        t.to_pandas()
    except ImportError as e:
        print("ImportError", e)
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=os.environ.copy(), check=True)
    assert done.stdout.startswith("ImportError blocked: ")


def test_the_companion_is_found_beside_the_library(tmp_path):
    path = tmp_path / "t.csv"
    path.write_text("a\n1\n")
    env = {k: v for k, v in os.environ.items() if k != "QUENDLE_CSV_PARTS_LIBRARY"}
    script = f"""
import quendle_csv
with quendle_csv.open({str(path)!r}) as t:
    print(t.column(0).tolist())
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env,
                          check=True, timeout=60)
    assert done.stdout == "[1]\n"
