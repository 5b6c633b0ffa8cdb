# SPDX-License-Identifier: MIT
"""The qcsv command-line tool, run as a user runs it.

Usage: test_qcsv.py QCSV SOURCE_DIR VERSION [unittest arguments]
"""

import bz2
import fcntl
import gzip
import json
import lzma
import os
import pty
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest
import zlib

QCSV = SRC = VERSION = ""

CITIES = "examples/cities.csv"
NONFINITE = "tests/data/nonfinite-cells.csv"
WIDE = "tests/data/long-cells-wide-table.csv"
QUOTED = "tests/data/quoted-fields.csv"
WARNED = "tests/data/ragged-blank-open-quote.csv"
PREAMBLE = "tests/data/comment-lines-preamble.csv"
SPACED = "tests/data/spaces-after-delimiters.csv"
NA_MARKERS = "tests/data/na-markers.csv"
LATIN1 = "tests/data/latin1-street-names.csv"
CP1252 = "tests/data/cp1252-quotes-euro.csv"

CITIES_CSV = (
    "city,country,population,area_km2\n"
    "Tokyo,Japan,13960000,2194\n"
    "Delhi,India,16787941,1484\n"
    "São Paulo,Brazil,12325232,1521\n"
    "Lagos,Nigeria,15388000,1171\n"
    '"Washington, D.C.",United States,689545,177\n'
    "Reykjavík,Iceland,139875,274\n"
)
TOKYO = '{"city":"Tokyo","country":"Japan","population":"13960000","area_km2":"2194"}'
DELHI = '{"city":"Delhi","country":"India","population":"16787941","area_km2":"1484"}'
SAO_PAULO = '{"city":"São Paulo","country":"Brazil","population":"12325232","area_km2":"1521"}'
LAGOS = '{"city":"Lagos","country":"Nigeria","population":"15388000","area_km2":"1171"}'
WASHINGTON = (
    '{"city":"Washington, D.C.","country":"United States","population":"689545",'
    '"area_km2":"177"}'
)
REYKJAVIK = '{"city":"Reykjavík","country":"Iceland","population":"139875","area_km2":"274"}'
CITIES_COLUMNS = (
    '"columns":[{"name":"city","count":6,"nulls":0,"unique":6,"numeric":false},'
    '{"name":"country","count":6,"nulls":0,"unique":6,"numeric":false},'
    '{"name":"population","count":6,"nulls":0,"unique":6,"numeric":true,'
    '"min":139875.0,"max":16787941.0,"mean":9881765.5},'
    '{"name":"area_km2","count":6,"nulls":0,"unique":6,"numeric":true,'
    '"min":177.0,"max":2194.0,"mean":1136.8333333333333}]'
)


def run(args, stdin=subprocess.DEVNULL, env=None, **kw):
    full_env = dict(os.environ, LC_ALL="C", COLUMNS="80")
    full_env.update(env or {})
    if "stdout" not in kw:
        kw["capture_output"] = True
    return subprocess.run([QCSV] + args, cwd=SRC, stdin=stdin, env=full_env, **kw)


def open_terminal(test):
    """A pseudo-terminal (leader, follower), or the test is skipped."""
    try:
        return pty.openpty()
    except OSError as e:
        test.skipTest(f"no pseudo-terminal: {e}")


class Case(unittest.TestCase):
    def expect(self, args, out, rc=0, err="", **kw):
        r = run(args, **kw)
        self.assertEqual(
            (r.returncode, r.stdout.decode(), r.stderr.decode()), (rc, out, err), args
        )


class Commands(Case):
    def test_each_command_in_compact_json(self):
        cases = [
            (["headers", CITIES], '["city","country","population","area_km2"]\n'),
            (["count", CITIES], "6\n"),
            (["rows", CITIES], f"[{TOKYO},{DELHI},{SAO_PAULO},{LAGOS},{WASHINGTON},{REYKJAVIK}]\n"),
            (["rows", "-l", "2", "--offset", "1", CITIES], f"[{DELHI},{SAO_PAULO}]\n"),
            (["rows", "--offset", "9", CITIES], "[]\n"),
            (["rows", "-l", "0", CITIES], "[]\n"),
            (
                ["select", "city, 3", "-l", "2", CITIES],
                '[{"city":"Tokyo","population":"13960000"},'
                '{"city":"Delhi","population":"16787941"}]\n',
            ),
            (["search", "country", "STATES", "-i", CITIES], f"[{WASHINGTON}]\n"),
            (["search", "country", "STATES", CITIES], "[]\n"),
            (["search", "2", "a", "--offset", "1", "-l", "2", CITIES], f"[{DELHI},{SAO_PAULO}]\n"),
            (["sort", "population", "--desc", "-l", "2", CITIES], f"[{DELHI},{LAGOS}]\n"),
            (["sort", "area_km2", "-l", "2", CITIES], f"[{WASHINGTON},{REYKJAVIK}]\n"),
            (["sort", "area_km2", "--offset", "5", CITIES], f"[{TOKYO}]\n"),
            (["stats", CITIES], '{"row_count":6,"col_count":4,' + CITIES_COLUMNS + "}\n"),
            (
                ["warnings", CITIES],
                '{"count":0,"ragged":0,"blank":0,"unterminated_quote":false,'
                '"truncated_utf16":false,"expected_cols":4,"first":null,"samples":[]}\n',
            ),
            (["csv", CITIES], CITIES_CSV),
            (["csv", "--offset", "4", "-l", "1", CITIES], CITIES_CSV.split("\n", 1)[0] + "\n"
             + '"Washington, D.C.",United States,689545,177\n'),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                self.expect(args, out)

    def test_any_jobs_and_part_size_give_the_same_answers(self):
        questions = [
            ["headers"], ["count"], ["rows"], ["rows", "--offset", "2", "-l", "3"],
            ["select", "2,1"], ["search", "1", "a", "-i"], ["warnings"], ["csv"],
            ["rows", "--pretty"], ["rows", "--ndjson"], ["rows", "--table"],
            ["rows", "--csv", "--offset", "1"], ["warnings", "--table"], ["headers", "--table"],
            ["sort", "2"], ["sort", "1", "--desc", "--table"], ["stats"], ["stats", "--table"],
            ["freq", "1"], [],
        ]
        for path in [CITIES, WARNED, QUOTED, WIDE]:
            for question in questions:
                one = run(question + [path])
                for split in [["-j", "1", "--part-size", "1"], ["-j", "4", "--part-size", "7"],
                              ["--jobs", "3", "--part-size", "40"]]:
                    with self.subTest(path=path, question=question, split=split):
                        self.expect(question + split + [path], one.stdout.decode(),
                                    one.returncode, one.stderr.decode())

    def test_summary_is_the_default_command(self):
        summary = (
            '{"row_count":6,"col_count":4,"warning_count":0,'
            '"headers":["city","country","population","area_km2"],'
            f'"first_rows":[{TOKYO},{DELHI},{SAO_PAULO}],' + CITIES_COLUMNS + "}\n"
        )
        for args in (["summary", CITIES], [CITIES]):
            with self.subTest(args=args):
                self.expect(args, summary)
        self.expect(
            ["-n", WARNED],
            '{"row_count":6,"col_count":4,"warning_count":4,"headers":["1","2","3","4"],'
            '"first_rows":[{"1":"a","2":"b","3":"c","4":""},{"1":"1","2":"2","3":"3","4":""},'
            '{"1":"4","2":"5","3":"","4":""}],'
            '"columns":[{"name":"1","count":5,"nulls":1,"unique":6,"numeric":false},'
            '{"name":"2","count":4,"nulls":2,"unique":5,"numeric":false},'
            '{"name":"3","count":3,"nulls":3,"unique":4,"numeric":false},'
            '{"name":"4","count":1,"nulls":5,"unique":2,"numeric":true,'
            '"min":9.0,"max":9.0,"mean":9.0}]}\n',
        )

    def test_options_anywhere(self):
        for args in (
            ["sort", "population", "--desc", "-l", "1", CITIES],
            ["-l", "1", "sort", "--desc", "population", CITIES],
            ["sort", "population", CITIES, "--desc", "--limit=1"],
        ):
            with self.subTest(args=args):
                self.expect(args, f"[{DELHI}]\n")
                self.expect(args, f"[{DELHI}]\n", env={"POSIXLY_CORRECT": "1"})
        self.expect(["search", "city", "-i", "--", "-x", CITIES], "[]\n")

    def test_loading_options(self):
        cases = [
            (["rows", "-n", "-l", "1", CITIES],
             '[{"1":"city","2":"country","3":"population","4":"area_km2"}]\n'),
            (["headers", "examples/cities-semicolon.csv"],
             '["city","country","population","area_km2"]\n'),
            (["headers", "-d", ";", "examples/cities-semicolon.csv"],
             '["city","country","population","area_km2"]\n'),
            # A comma does not split this file's names, but it splits one
            # city's name and so widens the table; a page of rows before
            # that record has the widened column too.
            (["headers", "--all-records", "-d", ",", "examples/cities-semicolon.csv"],
             '["city;country;population;area_km2","2"]\n'),
            (["rows", "-d", ",", "-l", "1", "examples/cities-semicolon.csv"],
             '[{"city;country;population;area_km2":"Tokyo;Japan;13960000;2194","2":""}]\n'),
            (["headers", "examples/cities-utf16le.csv"],
             '["city","country","population","area_km2"]\n'),
            (["headers", "-e", "utf16le", "examples/cities-utf16le.csv"],
             '["city","country","population","area_km2"]\n'),
            (["count", "-e", "utf-16le", "examples/cities-utf16le.csv"], "6\n"),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                self.expect(args, out)

    def test_headers_of_the_first_record_or_of_all(self):
        """headers reads the first record alone: a longer record later adds
        columns only with --all-records, in every form, walked or loaded
        (a dialect option), named or numbered."""
        short = (["id", "na\u00ffme"], '# name\n1 id\n2 na\u00ffme\n')
        long = (["id", "na\u00ffme", "3", "4"], '# name\n1 id\n2 na\u00ffme\n3 3\n4 4\n')
        numbered_short = (["1", "2"], "# name\n1 1\n2 2\n")
        numbered_long = (["1", "2", "3", "4"], "# name\n1 1\n2 2\n3 3\n4 4\n")
        cases = [
            ([], short), (["--all-records"], long),
            (["-n"], numbered_short), (["-n", "--all-records"], numbered_long),
            (["--trim"], short), (["--trim", "--all-records"], long),
            (["-n", "--trim"], numbered_short), (["-n", "--trim", "--all-records"], numbered_long),
            (["-j", "2", "--part-size", "1"], short),
            (["-j", "2", "--part-size", "1", "--all-records"], long),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "longer-later.csv")
            with open(path, "wb") as f:
                f.write(b"id,na\xffme\n1,ann\n2,bob,extra,more\n3,cy\n")
            for args, (names, table) in cases:
                forms = [([], json.dumps(names, ensure_ascii=False, separators=(",", ":")) + "\n"),
                         (["--pretty"], json.dumps(names, ensure_ascii=False, indent=4) + "\n"),
                         (["--ndjson"], "".join(json.dumps(n, ensure_ascii=False) + "\n"
                                                for n in names)),
                         (["--table"], table)]
                for form, out in forms:
                    with self.subTest(args=args, form=form):
                        self.expect(["headers", *args, *form, path], out)

    def test_tab_delimiter(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "t.txt")
            with open(path, "w") as f:
                f.write("a\tb,c\n1\t2,3\n")
            for delim in ("tab", "\\t"):
                with self.subTest(delim=delim):
                    self.expect(["rows", "-d", delim, path], '[{"a":"1","b,c":"2,3"}]\n')


class OutputForms(Case):
    def test_pretty_and_ndjson(self):
        cases = [
            (["headers", "--pretty", CITIES],
             '[\n    "city",\n    "country",\n    "population",\n    "area_km2"\n]\n'),
            (["count", "--pretty", CITIES], "6\n"),
            (["rows", "--pretty", "-l", "1", "--offset", "4", CITIES],
             '[\n    {\n        "city": "Washington, D.C.",\n'
             '        "country": "United States",\n        "population": "689545",\n'
             '        "area_km2": "177"\n    }\n]\n'),
            (["rows", "--ndjson", "-l", "2", CITIES], f"{TOKYO}\n{DELHI}\n"),
            (["search", "city", "zzz", "--ndjson", CITIES], ""),
            (["headers", "--ndjson", CITIES], '"city"\n"country"\n"population"\n"area_km2"\n'),
            (["warnings", "--ndjson", CITIES],
             '{"count":0,"ragged":0,"blank":0,"unterminated_quote":false,'
             '"truncated_utf16":false,"expected_cols":4,"first":null,"samples":[]}\n'),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                self.expect(args, out)

    def test_ndjson_of_many_rows(self):
        # More rows than the tool builds at once.
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "many.csv")
            with open(path, "w") as f:
                f.write("a,b\n" + "".join(f"{i},{2 * i}\n" for i in range(10000)))
            for args, first, count in ((["rows", "--ndjson"], 0, 10000),
                                       (["rows", "--ndjson", "--offset", "10", "-l", "8200"], 10, 8200)):
                with self.subTest(args=args):
                    lines = "".join(f'{{"a":"{i}","b":"{2 * i}"}}\n'
                                    for i in range(first, first + count))
                    self.expect(args + [path], lines)

    def test_table(self):
        cases = [
            (["sort", "population", "--desc", "-l", "2", "--table", CITIES],
             "city  country population area_km2\n"
             "Delhi India     16787941     1484\n"
             "Lagos Nigeria   15388000     1171\n"
             "2 of 6 rows\n"),
            (["search", "city", "pau", "-i", "--table", CITIES],
             "city      country population area_km2\n"
             "São Paulo Brazil    12325232     1521\n"
             "1 row\n"),
            (["search", "city", "zzz", "--table", CITIES],
             "city country population area_km2\n0 rows\n"),
            (["headers", "--table", CITIES],
             "# name\n1 city\n2 country\n3 population\n4 area_km2\n"),
            (["summary", "--table", CITIES],
             "6 rows, 4 columns, 0 warnings\n\n"
             "name       count nulls unique numeric    min      max             mean\n"
             "city           6     0      6 no                      \n"
             "country        6     0      6 no                      \n"
             "population     6     0      6 yes     139875 16787941        9881765.5\n"
             "area_km2       6     0      6 yes        177     2194 1136.83333333333\n\n"
             "city      country population area_km2\n"
             "Tokyo     Japan     13960000     2194\n"
             "Delhi     India     16787941     1484\n"
             "São Paulo Brazil    12325232     1521\n"
             "3 of 6 rows\n"),
            (["warnings", "--table", WARNED],
             "kind               row expected actual\n"
             "ragged               3        3      2\n"
             "blank                4        3      1\n"
             "ragged               5        3      4\n"
             "unterminated_quote   6        3      0\n"
             "ragged rows: 2, blank lines: 1, unterminated quote: yes, truncated UTF-16: no\n"),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                self.expect(args, out)

    def test_table_cuts_long_cells_and_folds_wide_tables(self):
        # Each block after the first starts with the first column again
        # when it leaves room.
        cases = [
            ("60",
             "id note                                     a     b    c\n"
             " 1 longlonglonglonglonglonglonglonglonglon\u2026 alpha beta gamma\n"
             " 2 line\\none\\ttab                           x     y    z\n"
             "\n"
             "id d     e       f    g   h\n"
             " 1 delta epsilon zeta eta theta\n"
             " 2 w     v       u    t   s\n"
             "2 rows\n"),
            ("30",
             "id\n 1\n 2\n"
             "\n"
             "note\nlonglonglonglonglonglonglonglonglonglon\u2026\nline\\none\\ttab\n"
             "\n"
             "id a     b    c     d\n 1 alpha beta gamma delta\n 2 x     y    z     w\n"
             "\n"
             "id e       f    g   h\n 1 epsilon zeta eta theta\n 2 v       u    t   s\n"
             "2 rows\n"),
        ]
        for width, out in cases:
            with self.subTest(width=width):
                self.expect(["rows", "--table", WIDE], out, env={"COLUMNS": width})

    def test_select_ranges_and_exclusions(self):
        # Items of names or 1-based numbers, expanded in list order; a list
        # that only excludes starts from every column.
        cases = [
            ("2-3", '{"country":"Japan","population":"13960000"}'),
            ("3-", '{"population":"13960000","area_km2":"2194"}'),
            ("city-country", '{"city":"Tokyo","country":"Japan"}'),
            ("4-2", '{"area_km2":"2194","population":"13960000","country":"Japan"}'),
            ("!city", '{"country":"Japan","population":"13960000","area_km2":"2194"}'),
            ("! 2-3", '{"city":"Tokyo","area_km2":"2194"}'),
            ("city,3-,!area_km2", '{"city":"Tokyo","population":"13960000"}'),
            ("1-2,2", '{"city":"Tokyo","country":"Japan","country":"Japan"}'),
            ("city, 2", '{"city":"Tokyo","country":"Japan"}'),
        ]
        for cols, row in cases:
            with self.subTest(cols=cols):
                self.expect(["select", cols, "-l", "1", CITIES], "[" + row + "]\n")

    def test_a_range_never_hides_a_name(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "dashes.csv")
            with open(path, "w") as f:
                f.write("a,a-c,c\n1,2,3\n")
            self.expect(["select", "a-c", path], '[{"a-c":"2"}]\n')
            self.expect(["select", "!a-c", path], '[{"a":"1","c":"3"}]\n')

    def test_long_tables_print_as_they_go(self):
        # Past the first 1000 rows the table goes on in the first rows'
        # widths, a column growing when a wider cell comes.
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "long.csv")
            with open(path, "w") as f:
                f.write("id,name\n" + "".join(f"{i},n{i % 3}\n" for i in range(2500)))
            r = run(["rows", "--table", path])
            lines = r.stdout.decode().split("\n")
            self.assertEqual(
                (r.returncode, lines[0], lines[1], lines[1000], lines[1001], lines[2500],
                 lines[2501:]),
                (0, " id name", "  0 n0", "999 n0", "1000 n1", "2499 n0", ["2500 rows", ""]))

    def test_csv_of_row_answers(self):
        cases = [
            (["search", "country", "united", "-i", "--csv", CITIES],
             "city,country,population,area_km2\n"
             '"Washington, D.C.",United States,689545,177\n'),
            (["select", "3,city", "-l", "2", "--csv", CITIES],
             "population,city\n13960000,Tokyo\n16787941,Delhi\n"),
            (["sort", "city", "--desc", "--csv", "-l", "1", CITIES],
             "city,country,population,area_km2\n"
             '"Washington, D.C.",United States,689545,177\n'),
            (["search", "city", "zzz", "--csv", CITIES], "city,country,population,area_km2\n"),
            (["rows", "-n", "--csv", "-l", "1", CITIES], "city,country,population,area_km2\n"),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                self.expect(args, out)

    def test_csv_round_trip(self):
        for path in (CITIES, QUOTED):
            with self.subTest(path=path):
                first = run(["csv", path])
                again = run(["csv"], input=first.stdout, stdin=None)
                self.assertEqual(again.stdout, first.stdout)
                rows = run(["rows", path]).stdout
                self.assertEqual(run(["rows", "-"], input=first.stdout, stdin=None).stdout, rows)
                headerless = run(["csv", "-n", path])
                self.assertEqual(headerless.stdout, first.stdout)
        self.expect(
            ["rows", QUOTED], '[{"a":"x \\"q\\" y","b":"line\\nbreak"},{"a":"","b":"comma, inside"}]\n'
        )


class FiguresThatAreNotFinite(Case):
    COLUMNS = (
        '"columns":[{"name":"name","count":3,"nulls":0,"unique":3,"numeric":false},'
        '{"name":"value","count":3,"nulls":0,"unique":3,"numeric":true,'
        '"min":1.0,"max":null,"mean":null,"finite":false},'
        '{"name":"ratio","count":3,"nulls":0,"unique":3,"numeric":true,'
        '"min":0.25,"max":0.5,"mean":null,"finite":false}]'
    )

    def test_summary_and_stats_keep_the_counts(self):
        self.expect(
            [NONFINITE],
            '{"row_count":3,"col_count":3,"warning_count":0,"headers":["name","value","ratio"],'
            '"first_rows":[{"name":"a","value":"1","ratio":"0.5"},'
            '{"name":"b","value":"inf","ratio":"0.25"},{"name":"c","value":"2","ratio":"NaN"}],'
            + self.COLUMNS + "}\n",
        )
        self.expect(["stats", NONFINITE], '{"row_count":3,"col_count":3,' + self.COLUMNS + "}\n")

    def test_table_marks_the_figures(self):
        self.expect(
            ["stats", "--table", NONFINITE],
            "name  count nulls unique numeric  min        max       mean\n"
            "name      3     0      3 no                      \n"
            "value     3     0      3 yes        1 not finite not finite\n"
            "ratio     3     0      3 yes     0.25        0.5 not finite\n",
        )


class Input(Case):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.env = {"TMPDIR": self.tmp.name}

    def tearDown(self):
        self.tmp.cleanup()

    def assert_no_copies_left(self):
        self.assertEqual(os.listdir(self.tmp.name), [])

    def test_standard_input_pipes_and_devices(self):
        with open(os.path.join(SRC, CITIES), "rb") as f:
            data = f.read()
        for args in (["count"], ["count", "-"], ["count", "/dev/stdin"]):
            with self.subTest(args=args):
                self.expect(args, "6\n", input=data, stdin=None, env=self.env)
        r = subprocess.run(
            ["bash", "-c", f'"{QCSV}" count <(cat "{CITIES}")'],
            cwd=SRC, capture_output=True, env=dict(os.environ, TMPDIR=self.tmp.name))
        self.assertEqual((r.returncode, r.stdout), (0, b"6\n"))
        self.assert_no_copies_left()

    def test_named_pipe(self):
        fifo = os.path.join(self.tmp.name, "fifo")
        os.mkfifo(fifo)

        def feed():
            with open(fifo, "wb") as w:
                w.write(b"a,b\n1,2\n3,4\n")

        writer = threading.Thread(target=feed)
        writer.start()
        self.expect(["rows", fifo], '[{"a":"1","b":"2"},{"a":"3","b":"4"}]\n', env=self.env)
        writer.join()
        os.unlink(fifo)
        self.assert_no_copies_left()

    def test_terminal_is_not_read_without_a_file(self):
        leader, follower = open_terminal(self)
        try:
            self.expect(
                ["count"], "", rc=2, stdin=follower,
                err="qcsv: no file given and standard input is a terminal (see qcsv --help)\n")
        finally:
            os.close(leader)
            os.close(follower)

    def test_quick_load_draws_no_progress_on_a_terminal(self):
        leader, follower = open_terminal(self)
        try:
            r = run(["count", CITIES], stderr=follower, stdout=subprocess.PIPE)
            os.set_blocking(leader, False)
            try:
                drawn = os.read(leader, 4096)
            except BlockingIOError:
                drawn = b""
            self.assertEqual((r.returncode, r.stdout, drawn), (0, b"6\n", b""))
        finally:
            os.close(leader)
            os.close(follower)

    def test_ctrl_c_while_reading_a_pipe(self):
        proc = subprocess.Popen(
            [QCSV, "rows"], cwd=SRC, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=self.tmp.name))
        # Once a megabyte has gone through the pipe the copy is under way,
        # with its Ctrl-C handling in place.
        proc.stdin.write(b"a,b\n" + b"1,2\n" * 262144)
        proc.stdin.flush()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
        self.assertEqual((proc.returncode, out, err), (130, b"", b""))
        self.assert_no_copies_left()


class TerminalView(Case):
    """Without an output option, a terminal gets the table view."""

    def run_on_terminal(self, args, rows=10):
        leader, follower = open_terminal(self)
        try:
            fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", rows, 80, 0, 0))
            r = run(args, stdout=follower, stderr=subprocess.PIPE)
            os.close(follower)
            follower = -1
            out = b""
            while True:
                try:
                    chunk = os.read(leader, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                out += chunk
            return r.returncode, out.decode().replace("\r\n", "\n")
        finally:
            os.close(leader)
            if follower >= 0:
                os.close(follower)

    def test_first_screen_and_how_to_see_more(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "thirty.csv")
            with open(path, "w") as f:
                f.write("n,sq\n" + "".join(f"{i},{i * i}\n" for i in range(30)))
            body = "n sq\n" + "".join(f"{i} {i * i:2d}\n" for i in range(6))
            cases = [
                (["rows", path], body + "6 of 30 rows (-l N or --all for more)\n"),
                (["sort", "n", "--desc", "-l", "2", path], " n  sq\n29 841\n28 784\n2 of 30 rows\n"),
                (["rows", "--all", path],
                 " n  sq\n" + "".join(f"{i:2d} {i * i:3d}\n" for i in range(30)) + "30 rows\n"),
                (["rows", "--json", "-l", "1", path], '[{"n":"0","sq":"0"}]\n'),
                (["count", path], "30\n"),
                (["headers", path], "# name\n1 n\n2 sq\n"),
            ]
            for args, out in cases:
                with self.subTest(args=args):
                    self.assertEqual(self.run_on_terminal(args), (0, out))


class Dialect(Case):
    """--comment, --skip, --trim, --na, --na-default and -e latin1/cp1252 on
    the files that need them; without them the same files load as before."""

    def test_each_option_on_its_file(self):
        cases = [
            # Comment lines before the header and between rows.
            (["headers", "--comment", "#", PREAMBLE], '["station","reading"]\n'),
            (["rows", "--comment", "#", PREAMBLE],
             '[{"station":"A","reading":"1.5"},{"station":"B","reading":"2.25"}]\n'),
            (["stats", "--comment", "#", PREAMBLE],
             '{"row_count":2,"col_count":2,"columns":[{"name":"station","count":2,"nulls":0,'
             '"unique":2,"numeric":false},{"name":"reading","count":2,"nulls":0,"unique":2,'
             '"numeric":true,"min":1.5,"max":2.25,"mean":1.875}]}\n'),
            # --skip passes over lines, whatever they hold; the later comment is a row.
            (["rows", "--skip", "2", PREAMBLE],
             '[{"station":"A","reading":"1.5"},{"station":"# calibration pause",'
             '"reading":" \\"readings resume below"},{"station":"B","reading":"2.25"}]\n'),
            (["headers", PREAMBLE],
             '["# This file was generated with the ref_tool 1.2 (station readings)"]\n'),
            # Spaces after delimiters: names that sort and select can name.
            (["headers", "--trim", SPACED], '["id","name","x,y"]\n'),
            (["select", "id, name", "--trim", SPACED],
             '[{"id":"1","name":"Ann"},{"id":"2","name":"Bob"}]\n'),
            (["sort", "name", "--desc", "--trim", SPACED],
             '[{"id":"2","name":"Bob","x,y":"c"},{"id":"1","name":"Ann","x,y":"a,b"}]\n'),
            (["headers", SPACED], '["id"," name"," \\"x","y\\""]\n'),
            # Missing-value texts: NA and n/a are empty, so the column is numeric
            # (the NaN cell, a number, has no finite mean).
            (["stats", "--na", "NA,n/a", NA_MARKERS],
             '{"row_count":5,"col_count":3,"columns":[{"name":"species","count":5,"nulls":0,'
             '"unique":3,"numeric":false},{"name":"bill_length_mm","count":3,"nulls":2,'
             '"unique":4,"numeric":true,"min":39.1,"max":46.1,"mean":null,"finite":false},'
             '{"name":"sex","count":4,"nulls":1,"unique":4,"numeric":false}]}\n'),
            (["sort", "bill_length_mm", "--na-default", "--na", ".", NA_MARKERS],
             '[{"species":"Adelie","bill_length_mm":"","sex":""},'
             '{"species":"Chinstrap","bill_length_mm":"","sex":""},'
             '{"species":"Gentoo","bill_length_mm":"","sex":"FEMALE"},'
             '{"species":"Adelie","bill_length_mm":"39.1","sex":"MALE"},'
             '{"species":"Gentoo","bill_length_mm":"46.1","sex":"FEMALE"}]\n'),
            (["search", "sex", "A", "--na", "NA", "--na", "MALE", NA_MARKERS],
             '[{"species":"Gentoo","bill_length_mm":"46.1","sex":"FEMALE"},'
             '{"species":"Gentoo","bill_length_mm":"NaN","sex":"FEMALE"}]\n'),
            (["csv", "--na", "NA", "-l", "2", "--offset", "1", NA_MARKERS],
             "species,bill_length_mm,sex\nAdelie,,\nGentoo,46.1,FEMALE\n"),
            # Single-byte encodings: the names and cells are found by their text.
            (["search", "street", "Straße", "-e", "latin1", LATIN1],
             '[{"street":"Straße","city":"München"}]\n'),
            (["headers", "-e", "latin-1", LATIN1], '["street","city"]\n'),
            (["rows", "-e", "cp1252", CP1252],
             '[{"item":"“Kaffee”","price":"€3"},{"item":"Tee – grün","price":"€2"}]\n'),
            (["search", "price", "€2", "-e", "windows-1252", CP1252],
             '[{"item":"Tee – grün","price":"€2"}]\n'),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                self.expect(args, out)

    def test_comments_are_warnings_of_their_own(self):
        self.expect(
            ["warnings", "--comment", "#", PREAMBLE],
            '{"count":3,"ragged":0,"blank":0,"unterminated_quote":false,'
            '"truncated_utf16":false,"comment":3,"expected_cols":2,'
            '"first":{"kind":"comment","row":1,"expected":2,"actual":0},"samples":['
            '{"kind":"comment","row":1,"expected":2,"actual":0},'
            '{"kind":"comment","row":2,"expected":2,"actual":0},'
            '{"kind":"comment","row":5,"expected":2,"actual":0}]}\n')
        r = run(["warnings", "--table", "--comment", "#", PREAMBLE])
        self.assertEqual(r.returncode, 0)
        self.assertIn("comment   5", r.stdout.decode())
        self.assertIn("comments: 3", r.stdout.decode())
        r = run(["summary", "--comment", "#", PREAMBLE])
        self.assertIn('"warning_count":3,', r.stdout.decode())
        # Without --comment the document is the library's, with no comment member.
        self.assertNotIn(b'"comment"', run(["warnings", "--trim", SPACED]).stdout)

    def test_no_header_with_a_comment_and_skipped_line(self):
        self.expect(["rows", "-n", "--skip", "1", "--comment", "#", PREAMBLE],
                    '[{"1":"station","2":"reading"},{"1":"A","2":"1.5"},{"1":"B","2":"2.25"}]\n')


def zstd_compress(data):
    return subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True,
                          check=True).stdout


class CompressedInput(Case):
    COMPRESSORS = [("gzip", gzip.compress), ("zstd", zstd_compress), ("xz", lzma.compress),
                   ("bzip2", bz2.compress)]
    # A stream with a byte of its data changed, and its reason.
    CORRUPT = {"gzip": "incorrect data check", "zstd": "Data corruption detected",
               "xz": "compressed data is corrupt", "bzip2": "data integrity error"}

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        with open(os.path.join(SRC, CITIES), "rb") as f:
            self.plain = f.read() * 50

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, name, data):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_file_and_standard_input_load_as_the_plain_text(self):
        plain = self.write("plain.csv", self.plain)
        want = run(["stats", plain]).stdout
        for name, compress in self.COMPRESSORS:
            with self.subTest(format=name):
                packed = compress(self.plain)
                path = self.write("data." + name, packed)
                self.expect(["stats", path], want.decode())
                # Walked as a decompressed copy, which is removed after.
                env = {"TMPDIR": self.tmp.name}
                self.expect(["count", path], "349\n", env=env)  # the header repeats as data
                self.expect(["headers", "--ndjson", path],
                            '"city"\n"country"\n"population"\n"area_km2"\n', env=env)
                self.expect(["count"], "349\n", input=packed, stdin=None, env=env)
                self.expect(["stats"], want.decode(), input=packed, stdin=None,
                            env={"TMPDIR": self.tmp.name})
        self.assertEqual(sorted(os.listdir(self.tmp.name)),
                         ["data.bzip2", "data.gzip", "data.xz", "data.zstd", "plain.csv"])

    def test_headers_read_no_further_than_the_first_record(self):
        """headers decompresses only what the first record needs, of a file
        or standard input: a stream cut half way answers, which the whole
        read (--all-records) refuses; a pipe left open after the first
        record answers without waiting for its end."""
        text = b"id,name,score\n" + b"".join(b"%d,n%d,%d\n" % (i, i * 7, i * 13)
                                             for i in range(20000))
        names = '["id","name","score"]\n'
        env = {"TMPDIR": self.tmp.name}
        # bzip2 gives nothing of a block before the block's end: blocks of
        # 100 kB, so that the first one ends before the cut.
        compressors = self.COMPRESSORS[:3] + [("bzip2",
                                               lambda d: bz2.compress(d, compresslevel=1))]
        for name, compress in compressors:
            packed = compress(text)
            cut = packed[:len(packed) // 2]
            path = self.write("cut", cut)
            with self.subTest(format=name):
                self.expect(["headers", path], names, env=env)
                self.expect(["headers"], names, input=cut, stdin=None, env=env)
                with open(path, "rb") as f:
                    self.expect(["headers"], names, stdin=f, env=env)
                failed = run(["headers", "--all-records", path], env=env)
                self.assertEqual(failed.returncode, 1)
                self.assertIn(b"(unexpected end of input)", failed.stderr)
        self.assertEqual(os.listdir(self.tmp.name), ["cut"])
        # Less than a pipe holds, so the writes never wait for the reader.
        gzip_open = zlib.compressobj(wbits=31)
        open_streams = [("plain", text[:30000]),
                        ("gzip", gzip_open.compress(text[:100000]) + gzip_open.flush(zlib.Z_SYNC_FLUSH))]
        for name, written in open_streams:
            with self.subTest(open_pipe=name):
                self.assertLess(len(written), 60000)
                p = subprocess.Popen([QCSV, "headers"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    p.stdin.write(written)
                    p.stdin.flush()
                    self.assertEqual(p.wait(timeout=20), 0)
                    self.assertEqual(p.stdout.read().decode(), names)
                finally:
                    p.kill()
                    p.stdin.close()
                    p.wait()
                    p.stdout.close()
                    p.stderr.close()

    def test_with_dialect_options(self):
        with open(os.path.join(SRC, PREAMBLE), "rb") as f:
            packed = gzip.compress(f.read())
        self.expect(["count", "--comment", "#"], "2\n", input=packed, stdin=None,
                    env={"TMPDIR": self.tmp.name})

    def test_cut_or_corrupt_streams_fail_with_the_reason(self):
        for name, compress in self.COMPRESSORS:
            packed = compress(self.plain)
            cut = self.write("cut." + name, packed[:len(packed) // 2])
            changed = bytearray(packed)
            changed[len(changed) // 2] ^= 0x55
            bad = self.write("bad." + name, bytes(changed))
            with self.subTest(format=name):
                self.expect(["count", cut], "", rc=1,
                            err=f"qcsv: cannot decompress {name} input: {cut} "
                                "(unexpected end of input)\n")
                self.expect(["rows", bad], "", rc=1,
                            err=f"qcsv: cannot decompress {name} input: {bad} "
                                f"({self.CORRUPT[name]})\n")
                self.expect(["count"], "", rc=1, input=packed[:len(packed) // 2], stdin=None,
                            err=f"qcsv: cannot decompress {name} input: standard input "
                                "(unexpected end of input)\n")


class Freq(Case):
    # Ties in first-seen order; the empty value counts the blank line and the
    # empty cell; "x" and "x\0y" are one value up to the NUL; \xff is
    # repaired; the quoted value keeps its comma.
    DATA = b'v,n\nb,1\na,2\nb,3\n\na,4\n,5\nx,6\nx\0y,7\n\xff,8\n"c,d",9\n'
    JSON = ('[{"value":"b","count":2},{"value":"a","count":2},{"value":"","count":2},'
            '{"value":"x","count":2},{"value":"\u00ff","count":1},{"value":"c,d","count":1}]\n')

    def test_every_output_form(self):
        cases = [
            ([], self.JSON),
            (["-l", "2"], '[{"value":"b","count":2},{"value":"a","count":2}]\n'),
            (["-l", "0"], "[]\n"),
            (["--ndjson", "-l", "2"], '{"value":"b","count":2}\n{"value":"a","count":2}\n'),
            (["--pretty", "-l", "1"],
             '[\n    {\n        "value": "b",\n        "count": 2\n    }\n]\n'),
            (["--csv"], 'value,count\nb,2\na,2\n,2\nx,2\n\u00ff,1\n"c,d",1\n'),
            (["--table", "-l", "3"], "value count\nb         2\na         2\n          2\n3 values\n"),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                self.expect(["freq", "v"] + args, out, input=self.DATA, stdin=None)
        self.expect(["freq", "2", "-l", "1", "-"], '[{"value":"1","count":1}]\n',
                    input=self.DATA, stdin=None)

    def test_a_file_and_its_numbers_as_names(self):
        self.expect(["freq", "country", "-l", "2", CITIES],
                    '[{"value":"Japan","count":1},{"value":"India","count":1}]\n')
        self.expect(["freq", "1", "-n", "-l", "1", CITIES], '[{"value":"city","count":1}]\n')
        self.expect(["freq", "v", "--csv"], "value,count\n", input=b"v\n", stdin=None)
        # The load's dialect options hold: NA is an empty cell.
        self.expect(["freq", "sex", "--na", "NA", NA_MARKERS],
                    '[{"value":"FEMALE","count":2},{"value":"MALE","count":1},'
                    '{"value":"","count":1},{"value":".","count":1}]\n')

    def test_errors(self):
        self.expect(["freq", "City", CITIES], "", rc=1,
                    err="qcsv: unknown column: City (did you mean: city?)\n")
        self.expect(["freq", "city", "missing.csv"], "", rc=1,
                    err="qcsv: cannot open file: missing.csv (No such file or directory)\n")
        cases = [
            (["freq"], "freq needs a COLUMN: qcsv freq COLUMN [OPTIONS] [FILE]"),
            (["freq", CITIES], "freq needs a COLUMN: qcsv freq COLUMN [OPTIONS] [FILE]"),
            (["freq", "city", "--desc", CITIES], "freq does not take --desc (see qcsv freq --help)"),
            (["freq", "city", "--offset", "1", CITIES],
             "freq does not take --offset (see qcsv freq --help)"),
            (["freq", "city", "-l", "x", CITIES],
             "invalid limit: 'x' (a whole number, 0 or more) (see qcsv freq --help)"),
            (["freq", "city", CITIES, "extra"], "unexpected argument: 'extra' (see qcsv freq --help)"),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                self.expect(args, "", rc=2, err="qcsv: " + err + "\n")


class UsageErrors(Case):
    def test_one_line_naming_the_mistake(self):
        missing = "missing.csv"  # never opened: the mistake is found first
        cases = [
            (["frob", missing], "unknown command: 'frob' (see qcsv --help)"),
            ([missing, "headers"],
             "the command comes first: qcsv headers ... missing.csv (see qcsv --help)"),
            (["search", "city"], "search needs COLUMN TEXT: qcsv search COLUMN TEXT [OPTIONS] [FILE]"),
            (["select"], "select needs COLUMNS: qcsv select COLUMNS [OPTIONS] [FILE]"),
            # Only a file where the command's arguments go: the file was meant
            # as the input, and standard input is never read.
            (["sort", CITIES], "sort needs a COLUMN: qcsv sort COLUMN [OPTIONS] [FILE]"),
            (["search", "city", CITIES],
             "search needs COLUMN TEXT: qcsv search COLUMN TEXT [OPTIONS] [FILE]"),
            (["select", CITIES], "select needs COLUMNS: qcsv select COLUMNS [OPTIONS] [FILE]"),
            (["rows", "--json", "--table", missing],
             "choose one output option (see qcsv rows --help)"),
            (["csv", "--json", missing], "csv does not take --json (see qcsv csv --help)"),
            (["stats", "--all", missing], "stats does not take --all (see qcsv stats --help)"),
            (["rows", missing, "extra"], "unexpected argument: 'extra' (see qcsv rows --help)"),
            (["sort", "a", "-i", missing],
             "sort does not take -i/--ignore-case (see qcsv sort --help)"),
            (["search", "a", "b", "--desc", missing],
             "search does not take --desc (see qcsv search --help)"),
            (["stats", "-l", "3", missing], "stats does not take -l/--limit (see qcsv stats --help)"),
            (["headers", "--csv", missing], "headers does not take --csv (see qcsv headers --help)"),
            (["count", "--all-records", missing],
             "count does not take --all-records (see qcsv count --help)"),
            (["csv", "--table", missing], "csv does not take --table (see qcsv csv --help)"),
            (["rows", "--port", "1", missing], "rows does not take --port (see qcsv rows --help)"),
            (["view", "--table", missing], "view does not take --table (see qcsv view --help)"),
            (["view", "--port", "65536", missing],
             "invalid port: '65536' (0 to 65535) (see qcsv view --help)"),
            (["view", "--bind", "localhost", missing],
             "invalid address: 'localhost' (a numeric IPv4 or IPv6 address) "
             "(see qcsv view --help)"),
            (["rows", "--table", "--ndjson", missing],
             "choose one output option (see qcsv rows --help)"),
            (["rows", "-l", "x", missing],
             "invalid limit: 'x' (a whole number, 0 or more) (see qcsv rows --help)"),
            (["rows", "-l", "-1", missing],
             "invalid limit: '-1' (a whole number, 0 or more) (see qcsv rows --help)"),
            (["rows", "-l", "99999999999999999999", missing],
             "invalid limit: '99999999999999999999' (a whole number, 0 or more) (see qcsv rows --help)"),
            (["rows", "--offset", "1.5", missing],
             "invalid offset: '1.5' (a whole number, 0 or more) (see qcsv rows --help)"),
            (["rows", "-d", "ab", missing],
             "invalid delimiter: 'ab' (one character, 'tab' or 'auto') (see qcsv rows --help)"),
            (["rows", "-d", '"', missing],
             "invalid delimiter: '\"' (one character, 'tab' or 'auto') (see qcsv rows --help)"),
            (["rows", "-e", "latin9", missing],
             "invalid encoding: 'latin9' (auto, utf8, utf16le, utf16be, latin1 or cp1252) "
             "(see qcsv rows --help)"),
            (["rows", "--comment", '"', missing],
             "invalid comment character: '\"' (one byte, not a quote) (see qcsv rows --help)"),
            (["rows", "--comment", "//", missing],
             "invalid comment character: '//' (one byte, not a quote) (see qcsv rows --help)"),
            (["rows", "--comment", "", missing],
             "invalid comment character: '' (one byte, not a quote) (see qcsv rows --help)"),
            (["rows", "--comment", ";", "-d", ";", missing],
             "the comment character is the delimiter: ';' (see qcsv rows --help)"),
            (["rows", "--skip", "-1", missing],
             "invalid skip: '-1' (a whole number, 0 or more) (see qcsv rows --help)"),
            (["rows", missing, "--na"], "--na needs a value (see qcsv rows --help)"),
            (["count", "--na-default=1", missing],
             "--na-default takes no value (see qcsv count --help)"),
            (["sort", "a", "--desc=yes", missing], "--desc takes no value (see qcsv sort --help)"),
            (["rows", "--bogus", missing], "unknown option: --bogus (see qcsv rows --help)"),
            (["rows", "-z", missing], "unknown option: -z (see qcsv rows --help)"),
            (["rows", missing, "-l"], "-l/--limit needs a value (see qcsv rows --help)"),
            (["help", "frob"], "unknown command: 'frob' (see qcsv --help)"),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                self.expect(args, "", rc=2, err="qcsv: " + err + "\n")


class Failures(Case):
    def test_exit_1_with_the_message(self):
        cases = [
            (["rows", "missing.csv"],
             "cannot open file: missing.csv (No such file or directory)"),
            (["rows", "examples"], "cannot read file: examples (Is a directory)"),
            (["count", "missing.csv"],
             "cannot open file: missing.csv (No such file or directory)"),
            (["headers", "examples"], "cannot read file: examples (Is a directory)"),
            (["rows", "-l", "1", "examples"], "cannot read file: examples (Is a directory)"),
            (["sort", "nope", CITIES], "unknown column: nope"),
            (["search", "9", "x", CITIES], "unknown column: 9"),
            (["select", "city,nope", CITIES], "unknown column: nope"),
            # The closest names, ASCII case folded, earlier columns first.
            (["sort", "City", CITIES], "unknown column: City (did you mean: city?)"),
            (["search", "countyr", "x", CITIES],
             "unknown column: countyr (did you mean: country?)"),
            (["select", "city,Area_km", CITIES],
             "unknown column: Area_km (did you mean: area_km2?)"),
            (["select", "citi-area_km2", CITIES], "unknown column: citi-area_km2"),
            (["select", "!citty", CITIES], "unknown column: citty (did you mean: city?)"),
            (["select", "!1-4", CITIES], "no columns selected"),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                self.expect(args, "", rc=1, err="qcsv: " + err + "\n")

    def test_lost_output_is_a_failure(self):
        for args in (["rows", CITIES], ["csv", CITIES], ["rows", "--table", CITIES],
                     ["rows", "--ndjson", CITIES], ["freq", "city", CITIES],
                     ["freq", "city", "--csv", CITIES], ["--help"], ["--version"]):
            with self.subTest(args=args), open("/dev/full", "wb") as full:
                r = run(args, stdout=full, stderr=subprocess.PIPE)
                self.assertEqual(
                    (r.returncode, r.stderr),
                    (1, b"qcsv: cannot write output: No space left on device\n"))

    def test_closed_pipe(self):
        with tempfile.TemporaryDirectory() as tmp:
            big = os.path.join(tmp, "big.csv")
            with open(big, "w") as f:
                f.write("a,b\n" + "1,2\n" * 100000)
            # As from head: the pipe's signal ends the tool quietly.
            r = subprocess.run(["bash", "-c", f'"{QCSV}" rows "{big}" | head -c 1 >/dev/null; '
                                'echo "${PIPESTATUS[0]}"'], capture_output=True)
            self.assertEqual((r.stdout, r.stderr), (b"141\n", b""))
            # With the signal ignored, the failed write is reported.
            r = subprocess.run(["bash", "-c", f'trap "" PIPE; "{QCSV}" rows "{big}" | '
                                'head -c 1 >/dev/null; echo "${PIPESTATUS[0]}"'],
                               capture_output=True)
            self.assertEqual((r.stdout, r.stderr),
                             (b"1\n", b"qcsv: cannot write output: Broken pipe\n"))


class HelpAndVersion(Case):
    COMMANDS = ["summary", "headers", "count", "rows", "select", "search", "sort", "stats",
                "freq", "warnings", "csv", "view"]

    def test_version(self):
        for args in (["--version"], ["-V"], ["rows", "--version"]):
            with self.subTest(args=args):
                self.expect(args, f"qcsv {VERSION}\n")

    def test_help_of_the_tool(self):
        for args in (["--help"], ["-h"], ["help"], [CITIES, "--help"]):
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                text = r.stdout.decode()
                self.assertTrue(text.startswith("usage: qcsv COMMAND [OPTIONS] [ARGS] [FILE]\n"))
                for name in self.COMMANDS:
                    self.assertIn("\n  " + name, text)
                self.assertIn("Exit status: 0 success, 1 failure", text)
                for flag in ("--na LIST", "--na-default", "--comment C", "--skip N", "--trim",
                             "latin1", "cp1252"):
                    self.assertIn(flag, text)

    def test_help_of_each_command(self):
        for name in self.COMMANDS:
            with self.subTest(command=name):
                r = run(["help", name])
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertTrue(r.stdout.decode().startswith("usage: qcsv " + name))
                self.assertEqual(run([name, "--help"]).stdout, r.stdout)
        options = run(["help", "sort"]).stdout.decode()
        self.assertIn("--desc", options)
        self.assertNotIn("--ignore-case", options)


class Completion(unittest.TestCase):
    def complete(self, *words):
        script = os.path.join(SRC, "programs/qcsv/qcsv.bash")
        line = " ".join(f"'{w}'" for w in words)
        r = subprocess.run(
            ["bash", "-c", f'source "{script}"; COMP_WORDS=({line}); '
             f"COMP_CWORD={len(words) - 1}; _qcsv; echo \"${{COMPREPLY[*]}}\""],
            cwd=SRC, capture_output=True, text=True)
        return r.stdout

    def test_words(self):
        cases = [
            (("qcsv", "so"), "sort\n"),
            (("qcsv", "sort", "pop", "--d"), "--delimiter --desc\n"),
            (("qcsv", "search", "--d"), "--delimiter\n"),
            (("qcsv", "rows", "-e", "utf16"), "utf16le utf16be\n"),
            (("qcsv", "rows", "-e", "c"), "cp1252\n"),
            (("qcsv", "rows", "--n"), "--no-header --na --na-default --ndjson\n"),
            (("qcsv", "count", "--comment", "#", "--sk"), "--skip\n"),
            (("qcsv", "stats", "--tr"), "--trim\n"),
            (("qcsv", "help", "w"), "warnings\n"),
            (("qcsv", "view", "--p"), "--part-size --port\n"),
            (("qcsv", "view", "--bind", "::"), "::1 ::\n"),
            (("qcsv", "headers", "--al"), "--all-records\n"),
            (("qcsv", "rows", "--al"), "--all\n"),
            (("qcsv", "fr"), "freq\n"),
            (("qcsv", "freq", "city", "--"), "--delimiter --encoding --no-header --na --na-default "
             "--comment --skip --trim --help --jobs --part-size --pretty --ndjson --table --json "
             "--limit --csv\n"),
            (("qcsv", "-n", "count", "examples/cities-s"), "examples/cities-semicolon.csv\n"),
        ]
        for words, out in cases:
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), out)


if __name__ == "__main__":
    QCSV, SRC, VERSION = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:])
