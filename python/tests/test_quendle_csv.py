# SPDX-License-Identifier: MIT
"""The Python package over the freshly built library (named by
$QUENDLE_CSV_LIBRARY)."""

import ctypes
import gc
import io
import json
import os
import pathlib
import re
import subprocess
import sys
import sysconfig
import threading
import zipfile

import pytest

import quendle_csv
from quendle_csv import _handles, _library

CITIES = (
    "city,country,population\n"
    "Tokyo,Japan,13960000\n"
    "Lagos,Nigeria,15388000\n"
    '"Washington, D.C.",United States,689545\n'
    "Reykjavík,Iceland,139875\n"
)
PYTHON_DIR = pathlib.Path(__file__).resolve().parent.parent


@pytest.fixture
def cities(tmp_path):
    path = tmp_path / "cities.csv"
    path.write_text(CITIES, encoding="utf-8")
    return path


@pytest.fixture
def table(cities):
    with quendle_csv.open(cities) as t:
        yield t


def row(city, country, population):
    return {"city": city, "country": country, "population": population}


TOKYO = row("Tokyo", "Japan", "13960000")
LAGOS = row("Lagos", "Nigeria", "15388000")
WASHINGTON = row("Washington, D.C.", "United States", "689545")
REYKJAVIK = row("Reykjavík", "Iceland", "139875")


def test_counts_headers_and_rows(table):
    assert (table.row_count, table.col_count) == (4, 3)
    assert table.headers() == ["city", "country", "population"]
    assert table.rows() == [TOKYO, LAGOS, WASHINGTON, REYKJAVIK]
    assert table.rows(1, 2) == [LAGOS, WASHINGTON]
    assert table.rows(3) == [REYKJAVIK]
    assert table.rows(9) == []
    assert repr(table).endswith("4 rows x 3 columns>")


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda t: t.sort("population"), [REYKJAVIK, WASHINGTON, TOKYO, LAGOS]),
        (lambda t: t.sort("population", descending=True), [LAGOS, TOKYO, WASHINGTON, REYKJAVIK]),
        (lambda t: t.sort("population", True, limit=2), [LAGOS, TOKYO]),
        (lambda t: t.sort("city", limit=1), [LAGOS]),
        (lambda t: t.sort(b"3", limit=0), []),
        (lambda t: t.sort("population", limit=10), [REYKJAVIK, WASHINGTON, TOKYO, LAGOS]),
        (lambda t: t.search("country", "I"), [REYKJAVIK]),
        (lambda t: t.search("country", "I", ignore_case=True), [LAGOS, WASHINGTON, REYKJAVIK]),
        (lambda t: t.search("country", "I", ignore_case=True, limit=2), [LAGOS, WASHINGTON]),
        (lambda t: t.search(b"country", b"a", limit=0), []),
        (lambda t: t.search("city", "K", True), [TOKYO, REYKJAVIK]),
        (lambda t: t.search("city", "Í", True), []),
        (lambda t: t.search("2", "Iceland", limit=5), [REYKJAVIK]),
    ],
)
def test_sort_and_search_with_and_without_limit(table, call, expected):
    assert call(table) == expected


def test_select_by_list_or_by_sequence(tmp_path):
    path = tmp_path / "odd-names.csv"
    path.write_text("a,b,\"x, y\"\n1,2,3\n4,5,6\n", encoding="utf-8")
    with quendle_csv.open(path) as t:
        assert t.select("b, 1") == [{"b": "2", "a": "1"}, {"b": "5", "a": "4"}]
        assert t.select(["x, y", b"a"]) == [{"x, y": "3", "a": "1"}, {"x, y": "6", "a": "4"}]
        assert t.select(("3",), raw=True) == '[{"x, y":"3"},{"x, y":"6"}]'


def test_raw_documents_are_the_library_text(table):
    assert table.headers(raw=True) == '["city","country","population"]'
    assert table.rows(3, 1, raw=True) == (
        '[{"city":"Reykjavík","country":"Iceland","population":"139875"}]'
    )
    assert table.sort("population", True, 1, raw=True) == (
        '[{"city":"Lagos","country":"Nigeria","population":"15388000"}]'
    )
    assert json.loads(table.stats(raw=True)) == table.stats()


def test_stats_and_warnings(tmp_path):
    path = tmp_path / "ragged.csv"
    path.write_bytes(b"n,t\n1,x\n2\n\n10,y\n")
    with quendle_csv.open(str(path)) as t:
        assert t.stats() == {
            "row_count": 4,
            "col_count": 2,
            "columns": [
                {"name": "n", "count": 3, "nulls": 1, "unique": 4, "numeric": True,
                 "min": 1.0, "max": 10.0, "mean": 13 / 3},
                {"name": "t", "count": 2, "nulls": 2, "unique": 3, "numeric": False},
            ],
        }
        warnings = t.warnings()
        assert (warnings["count"], warnings["ragged"], warnings["blank"]) == (2, 1, 1)
        assert warnings["samples"] == [
            {"kind": "ragged", "row": 3, "expected": 2, "actual": 1},
            {"kind": "blank", "row": 4, "expected": 2, "actual": 1},
        ]


@pytest.mark.parametrize(
    "content, options, headers, first",
    [
        (b"a;b\n1;2\n", {}, ["a", "b"], {"a": "1", "b": "2"}),
        (b"a;b\n1;2\n", {"delimiter": ","}, ["a;b"], {"a;b": "1;2"}),
        (b"a|b\n1|2\n", {"delimiter": b"|"}, ["a", "b"], {"a": "1", "b": "2"}),
        (b"a\tb\n1\t2\n", {"delimiter": 9}, ["a", "b"], {"a": "1", "b": "2"}),
        (b"a,b\n1,2\n", {"header": False}, ["1", "2"], {"1": "a", "2": "b"}),
        ("a,é\n1,2\n".encode("utf-16-le"), {"encoding": "utf16le"}, ["a", "é"],
         {"a": "1", "é": "2"}),
        (b"\xff\xfe" + "a,b\n1,2\n".encode("utf-16-le"), {}, ["a", "b"], {"a": "1", "b": "2"}),
        ("a,b\n1,2\n".encode("utf-16-be"), {"encoding": "UTF-16-BE"}, ["a", "b"],
         {"a": "1", "b": "2"}),
    ],
)
def test_open_options(tmp_path, content, options, headers, first):
    path = tmp_path / "data.csv"
    path.write_bytes(content)
    with quendle_csv.open(path, **options) as t:
        assert t.headers() == headers
        assert t.rows(0, 1) == [first]


class BytesPath:
    """A path object whose path is bytes."""

    def __init__(self, path):
        self.path = os.fsencode(path)

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("kind", [str, pathlib.Path, BytesPath])
def test_paths_of_every_kind(cities, kind):
    with quendle_csv.open(kind(cities)) as t:
        assert t.row_count == 4


@pytest.mark.parametrize(
    "name, options, message",
    [
        ("missing.csv", {}, "cannot open file: "),
        ("", {}, "cannot read file: "),
    ],
)
def test_load_failures_raise_the_library_message(cities, name, options, message):
    with pytest.raises(quendle_csv.Error) as raised:
        quendle_csv.open(cities.parent / name, **options)
    assert str(raised.value).startswith(message)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t: t.sort("nope"), "unknown column: nope"),
        (lambda t: t.sort("nope", limit=1), "unknown column: nope"),
        (lambda t: t.search("nope", "x", limit=1), "unknown column: nope"),
        (lambda t: t.search(b"4", "x"), "unknown column: 4"),
        (lambda t: t.select("city, nope"), "unknown column: nope"),
        (lambda t: t.select(["city", "nope"]), "unknown column: nope"),
        (lambda t: t.select([]), "no columns selected"),
    ],
)
def test_query_failures_raise_the_library_message(table, call, message):
    with pytest.raises(quendle_csv.Error) as raised:
        call(table)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda t: t.rows(-1), ValueError),
        (lambda t: t.rows(0, 2**31), ValueError),
        (lambda t: t.sort("city", limit=-1), ValueError),
        (lambda t: t.rows("1"), TypeError),
        (lambda t: t.search("city", "a\0b"), ValueError),
        (lambda t: t.sort(3.0), TypeError),
        (lambda t: t.sort(3), IndexError),
        (lambda t: t.search(-4, "x"), IndexError),
        (lambda t: t.select([0, 3]), IndexError),
    ],
)
def test_bad_arguments_are_refused_before_the_library(table, call, error):
    with pytest.raises(error):
        call(table)


@pytest.mark.parametrize(
    "options, error",
    [
        ({"encoding": "latin9"}, ValueError),
        ({"delimiter": ";;"}, ValueError),
        ({"delimiter": "é"}, ValueError),
        ({"delimiter": 1.5}, TypeError),
    ],
)
def test_bad_open_options(cities, options, error):
    with pytest.raises(error):
        quendle_csv.open(cities, **options)


@pytest.mark.parametrize("delimiter", [2**32 + 59, 10**20, 256, -1, -(2**32) + 59])
def test_a_delimiter_out_of_range_is_refused_with_the_callers_value(cities, delimiter):
    # 2**32 + 59 would reach the library as ';'.
    with pytest.raises(ValueError) as raised:
        quendle_csv.open(cities, delimiter=delimiter)
    assert str(raised.value) == \
        f"delimiter must be a byte value, 1 to 255 (0 detects), not {delimiter}"


def test_delimiters_in_range_are_taken(tmp_path):
    path = tmp_path / "semicolons.csv"
    path.write_text("a;b\n1;2\n")
    for delimiter in (59, ";", b";", 0, None):
        with quendle_csv.open(path, delimiter=delimiter) as t:
            assert t.headers() == ["a", "b"], delimiter


def test_a_closed_table_refuses_work(cities):
    with quendle_csv.open(cities) as t:
        pass
    assert t.closed
    t.close()
    for call in (lambda: t.row_count, t.headers, lambda: t.sort("city", limit=1)):
        with pytest.raises(quendle_csv.Error, match="^table is closed$"):
            call()


def test_handles_are_released_for_reuse(cities):
    tables = [quendle_csv.open(cities) for _ in range(64)]
    with pytest.raises(quendle_csv.Error, match=r"^too many open handles \(max 64\)$"):
        quendle_csv.open(cities)
    tables.pop().close()
    del tables[0]  # released when the object goes
    tables += [quendle_csv.open(cities), quendle_csv.open(cities)]
    for t in tables:
        t.close()


def test_progress_reports_and_cancels(cities):
    calls = []
    with quendle_csv.open(cities, progress=lambda *args: calls.append(args)) as t:
        assert t.row_count == 4
    size = len(CITIES.encode("utf-8"))
    assert calls == [(size, size, 4)]

    with pytest.raises(quendle_csv.Error, match="^cancelled by progress callback$"):
        quendle_csv.open(cities, progress=lambda done, total, rows: True)

    def broken(done, total, rows):
        raise KeyError("from the callback")

    with pytest.raises(KeyError, match="from the callback"):
        quendle_csv.open(cities, progress=broken)


def test_to_csv_to_paths_and_files(tmp_path, cities):
    written = CITIES.encode("utf-8")
    with quendle_csv.open(cities) as t:
        t.to_csv(tmp_path / "out.csv")
        assert (tmp_path / "out.csv").read_bytes() == written
        binary = io.BytesIO()
        t.to_csv(binary)
        assert binary.getvalue() == written
        text = io.StringIO()
        t.to_csv(text)
        assert text.getvalue() == CITIES
        with pytest.raises(quendle_csv.Error, match="^cannot open file: "):
            t.to_csv(tmp_path / "no-such-folder" / "out.csv")
    with quendle_csv.open(cities, header=False) as t:
        binary = io.BytesIO()
        t.to_csv(binary)
        assert binary.getvalue() == written  # the name line is a data row here


def test_to_csv_leaves_the_target_whole_when_it_fails(tmp_path, cities):
    target = tmp_path / "kept.csv"
    target.write_bytes(b"what was there\n")
    os.chmod(target, 0o640)
    t = quendle_csv.open(cities)
    t.close()
    with pytest.raises(quendle_csv.Error, match="^table is closed$"):
        t.to_csv(target)
    assert target.read_bytes() == b"what was there\n"

    # A write that fails part way (a file size limit, as a full disk would)
    # leaves the old file and no new one.
    code = (
        "import resource, signal, sys, quendle_csv\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))\n"
        "t = quendle_csv.open(sys.argv[1])\n"
        "try:\n"
        "    t.to_csv(sys.argv[2])\n"
        "except quendle_csv.Error as failure:\n"
        "    print(failure)\n")
    big = tmp_path / "big.csv"
    big.write_text("n\n" + "0123456789\n" * 1000)
    done = subprocess.run([sys.executable, "-c", code, str(big), str(target)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"cannot write file: {target} (File too large)\n"
    assert target.read_bytes() == b"what was there\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["big.csv", "cities.csv", "kept.csv"]

    # A write that succeeds replaces the file whole, keeping its permissions.
    with quendle_csv.open(cities) as t:
        t.to_csv(target)
    assert target.read_bytes() == CITIES.encode("utf-8")
    assert target.stat().st_mode & 0o777 == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["big.csv", "cities.csv", "kept.csv"]


class Cycle:
    """A table in a reference cycle, which only the cycle collector frees."""

    def __init__(self, path):
        self.table = quendle_csv.open(path)
        self.handle = self.table._backend.handle.number
        self.table.cycle = self


def collect_inside_locked_sections():
    """A trace function that runs the cycle collector at the first call
    inside each section of the package that holds the registry lock."""
    state = {"collected": False, "sections": 0}

    def trace(frame, event, arg):
        if event == "call":
            if _handles.holding_lock():
                if not state["collected"]:
                    state["collected"] = True
                    state["sections"] += 1
                    gc.collect()
            else:
                state["collected"] = False
        return None

    return trace, state


@pytest.mark.parametrize(
    "work",
    [
        lambda t, tmp: t.select(["city", "population"]),
        lambda t, tmp: t.select("city", limit=1),
        lambda t, tmp: t.sort("population", limit=2),
        lambda t, tmp: t.sort(2),
        lambda t, tmp: t.search("city", "o", limit=1),
        lambda t, tmp: t.rows(typed=True),
        lambda t, tmp: t.to_csv(tmp / "out.csv"),
        lambda t, tmp: t.to_csv(io.BytesIO()),
    ],
)
def test_a_table_collected_inside_a_locked_section_is_closed_after_it(tmp_path, cities, work):
    lib = _library.library()
    with quendle_csv.open(cities) as t:
        gc.collect()
        gc.disable()  # only the collection inside the section frees the cycle
        try:
            cycle = Cycle(cities)
            handle = cycle.handle
            del cycle
            trace, state = collect_inside_locked_sections()
            sys.settrace(trace)
            try:
                work(t, tmp_path)
            finally:
                sys.settrace(None)
        finally:
            gc.enable()
        assert state["sections"] >= 1
        # The collected table's handle was closed once the lock was free.
        assert lib.csv_row_count(handle) == -1
        assert lib.csv_last_error() == f"invalid handle: {handle}".encode()
        assert t.row_count == 4


def test_to_csv_without_a_header_writes_rows_only(tmp_path):
    path = tmp_path / "plain.csv"
    path.write_bytes(b"1,2\n3,4\n")
    with quendle_csv.open(path, header=False) as t:
        binary = io.BytesIO()
        t.to_csv(binary)
    assert binary.getvalue() == b"1,2\n3,4\n"


def test_threads_share_tables_and_get_their_own_results(tmp_path, cities):
    numbers = tmp_path / "numbers.csv"
    numbers.write_text("n\n" + "".join(f"{i}\n" for i in range(500)), encoding="utf-8")
    failures = []
    with quendle_csv.open(cities) as shared, quendle_csv.open(numbers) as other:

        def work(seed):
            try:
                for i in range(50):
                    if (seed + i) % 2:
                        assert shared.sort("population", True, 1) == [LAGOS]
                        assert shared.search("city", "k", True) == [TOKYO, REYKJAVIK]
                    else:
                        assert other.sort("n", True, 2) == [{"n": "499"}, {"n": "498"}]
                        assert other.rows(250, 1) == [{"n": "250"}]
            except BaseException as failure:
                failures.append(failure)

        threads = [threading.Thread(target=work, args=(seed,)) for seed in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert failures == []


def test_close_waits_for_the_calls_in_progress(cities, monkeypatch):
    """A call under way when close() comes finishes on its own table; close
    releases the handle (which the next load may take) only after it."""
    real = _library.library()
    entered, release = threading.Event(), threading.Event()

    def slow_sort(*args):
        entered.set()
        release.wait(10)
        return real.csv_sort(*args)

    class Library:
        def __getattr__(self, name):
            return slow_sort if name == "csv_sort" else getattr(real, name)

    table = quendle_csv.open(cities)
    monkeypatch.setattr(_library, "library", Library)
    results = []
    query = threading.Thread(target=lambda: results.append(table.sort("population", True)))
    closer = threading.Thread(target=table.close)
    query.start()
    assert entered.wait(10)
    closer.start()
    closer.join(0.3)
    assert closer.is_alive(), "close() returned while a call was under way"
    with pytest.raises(quendle_csv.Error, match="^table is closed$"):
        table.headers()
    release.set()
    query.join(10)
    closer.join(10)
    assert results == [[LAGOS, TOKYO, WASHINGTON, REYKJAVIK]]
    assert table.closed


def test_the_record_mirror_has_the_header_layout():
    assert ctypes.sizeof(_library.TableRecord) == 600
    assert _library.TableRecord.write_header.offset == 4
    assert _library.TableRecord.samples.offset == 120
    # The companion's csvp_options.
    assert ctypes.sizeof(_library.Options) == 72
    offsets = [getattr(_library.Options, name).offset
               for name in ("part_size", "na_values", "skip_lines", "user_data")]
    assert offsets == [16, 24, 48, 64]
    # And its csvp_col_stats.
    assert ctypes.sizeof(_library.ColStats) == 48 and _library.ColStats.min.offset == 24


def test_version_is_the_project_version():
    assert quendle_csv.__version__ == os.environ["QUENDLE_CSV_EXPECTED_VERSION"]


def run_python(code, env, cwd):
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd,
                          capture_output=True, text=True)


@pytest.mark.parametrize("variable, soname, call", [
    ("QUENDLE_CSV_LIBRARY", "libquendle_csv.so.0", "open('x.csv')"),
    # The companion, named by its own variable.
    ("QUENDLE_CSV_PARTS_LIBRARY", "libquendle_csv_parts.so.0", "batches('x.csv')"),
])
def test_a_missing_library_says_what_was_tried(tmp_path, variable, soname, call):
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    env[variable] = str(tmp_path / "libnothing.so")
    done = run_python(f"import quendle_csv; quendle_csv.{call}", env, tmp_path)
    assert done.returncode == 1
    assert f"quendle_csv._library.LibraryNotFound: cannot load {soname}; tried " \
           f"${variable}: " + str(tmp_path / "libnothing.so") in done.stderr


def test_a_wheel_built_where_no_library_is_installed_builds_and_carries_it(tmp_path, cities):
    """pip builds the wheel offline in an isolated environment (the build
    needs no package); with no library installed it builds the sources
    around the package and carries every library of the project, and the
    extension module compiled for this interpreter."""
    home = tmp_path / "home"
    home.mkdir()
    env = {k: v for k, v in os.environ.items()
           if k not in ("QUENDLE_CSV_LIBRARY", "LD_LIBRARY_PATH", "PKG_CONFIG_PATH",
                        "CMAKE_PREFIX_PATH", "PYTHONPATH", "QUENDLE_CSV_EXTENSION")}
    env["HOME"] = str(home)
    built = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-index", "--no-deps", "-q",
         "-w", str(tmp_path / "dist"), str(PYTHON_DIR)],
        capture_output=True, text=True, env=env)
    assert built.returncode == 0, built.stderr
    wheels = list((tmp_path / "dist").glob("*.whl"))
    version = quendle_csv.__version__
    python = f"cp{sys.version_info.major}{sys.version_info.minor}"
    tag = f"{python}-{python}-linux_x86_64"
    assert [w.name for w in wheels] == [f"quendle_csv-{version}-{tag}.whl"]
    with zipfile.ZipFile(wheels[0]) as wheel:
        names = set(wheel.namelist())
        assert "quendle_csv/_strings" + sysconfig.get_config_var("EXT_SUFFIX") in names
        libraries = {n for n in names if ".so." in n}
        assert "quendle_csv/libquendle_csv.so.0" in libraries
        if (PYTHON_DIR.parent / "parts").is_dir():
            assert "quendle_csv/libquendle_csv_parts.so.0" in libraries
        assert all(re.fullmatch(r"quendle_csv/libquendle_csv(_\w+)?\.so\.\d+", n)
                   for n in libraries), libraries
        assert {"quendle_csv/py.typed", "quendle_csv/__init__.py",
                f"quendle_csv-{version}.dist-info/METADATA",
                f"quendle_csv-{version}.dist-info/RECORD"} <= names
        wheel_info = wheel.read(f"quendle_csv-{version}.dist-info/WHEEL").decode()
        assert f"Tag: {tag}\n" in wheel_info
        assert "Requires-Python: >=3.9\n" in \
            wheel.read(f"quendle_csv-{version}.dist-info/METADATA").decode()
        wheel.extractall(tmp_path / "installed")

    env["PYTHONPATH"] = str(tmp_path / "installed")
    done = run_python(
        "import quendle_csv, sys\n"
        f"t = quendle_csv.open({str(cities)!r})\n"
        "print(quendle_csv.library_path(), t.sort('population', True, 1)[0]['city'])\n"
        # The companion that the wheel carries, found beside the library.
        f"walk = quendle_csv.batches({str(cities)!r}, rows=3)\n"
        "print(quendle_csv._library.parts_library()._name, [len(b) for b in walk])\n"
        "from quendle_csv import _frames\n"
        "print(_frames.extension().__file__)\n",
        env, tmp_path)
    assert done.returncode == 0, done.stderr
    beside = tmp_path / "installed" / "quendle_csv"
    assert done.stdout == (f"{beside / 'libquendle_csv.so.0'} Lagos\n"
                           f"{beside / 'libquendle_csv_parts.so.0'} [3, 1]\n"
                           f"{beside / '_strings'}{sysconfig.get_config_var('EXT_SUFFIX')}\n")


def find_library(env, cwd):
    """What the build backend finds, run as pip runs it."""
    code = ("import sys; sys.path.insert(0, 'backend'); import quendle_csv_build as b\n"
            "tried = []\n"
            "print(b.find_installed(tried))\n"
            "print('\\n'.join(tried))\n")
    done = subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_the_build_finds_an_installed_library_in_its_order(tmp_path):
    library = os.path.realpath(os.environ["QUENDLE_CSV_LIBRARY"])
    home = tmp_path / "home"
    env = {k: v for k, v in os.environ.items()
           if k not in ("QUENDLE_CSV_LIBRARY", "LD_LIBRARY_PATH", "PKG_CONFIG_PATH",
                        "CMAKE_PREFIX_PATH", "PYTHONPATH")}
    env["HOME"] = str(home)

    def install(folder):
        folder.mkdir(parents=True, exist_ok=True)
        target = folder / "libquendle_csv.so.0"
        subprocess.run(["cp", library, str(target)], check=True)
        return str(target)

    # The library path: ~/.local/lib.
    in_home = install(home / ".local" / "lib")
    assert find_library(env, PYTHON_DIR)[0] == in_home
    # The CMake package comes before it.
    cmake_prefix = tmp_path / "cmake-prefix"
    config = cmake_prefix / "lib" / "cmake" / "quendle_csv" / "quendle_csvConfig.cmake"
    config.parent.mkdir(parents=True)
    config.write_text("")
    by_cmake = install(cmake_prefix / "lib")
    env["CMAKE_PREFIX_PATH"] = str(cmake_prefix)
    assert find_library(env, PYTHON_DIR)[0] == by_cmake
    # pkg-config comes before that.
    pc_prefix = tmp_path / "pc-prefix"
    by_pkg_config = install(pc_prefix / "lib")
    (pc_prefix / "lib" / "pkgconfig").mkdir()
    (pc_prefix / "lib" / "pkgconfig" / "quendle_csv.pc").write_text(
        f"prefix={pc_prefix}\nlibdir=${{prefix}}/lib\n"
        "Name: quendle_csv\nDescription: d\nVersion: 0.1.0\nLibs: -L${libdir} -lquendle_csv\n")
    env["PKG_CONFIG_PATH"] = str(pc_prefix / "lib" / "pkgconfig")
    assert find_library(env, PYTHON_DIR)[0] == by_pkg_config
    # The variable comes first of all.
    env["QUENDLE_CSV_LIBRARY"] = library
    assert find_library(env, PYTHON_DIR)[0] == library


def test_a_wheel_with_no_library_to_find_or_build_says_what_was_tried(tmp_path):
    source = tmp_path / "python"  # the package alone, without the C sources
    subprocess.run(["cp", "-r", str(PYTHON_DIR), str(source)], check=True)
    env = {k: v for k, v in os.environ.items()
           if k not in ("QUENDLE_CSV_LIBRARY", "LD_LIBRARY_PATH", "PKG_CONFIG_PATH",
                        "CMAKE_PREFIX_PATH", "PYTHONPATH")}
    env["HOME"] = str(tmp_path / "home")
    lines = find_library(env, source)
    if lines[0] != "None":
        pytest.skip(f"a library is installed on this machine: {lines[0]}")
    built = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-index", "--no-deps", "-q",
         "-w", str(tmp_path / "dist"), str(source)],
        capture_output=True, text=True, env=env)
    assert built.returncode != 0
    assert "cannot find or build libquendle_csv.so.0; tried:" in built.stderr
    assert "the bundled sources: no quendle_csv CMake project at " in built.stderr
    assert "set QUENDLE_CSV_LIBRARY to the library's path" in built.stderr
