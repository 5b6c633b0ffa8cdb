# SPDX-License-Identifier: MIT
"""qcsv view's HTTP interface: every endpoint answers byte for byte what
qcsv prints for the same question, and bad or hostile requests get a 4xx
answer while the server goes on serving."""

import gzip
import json
import os
import random
import socket
import subprocess
import threading
import time

import pytest

from view_support import QCSV, Viewer, output_dir, qcsv

# Repeated and number-like names, quotes, a line break, invalid UTF-8, an
# infinite number, a short and a long record.
TRICKY = (
    b"id,name,score,3,name\n"
    b"1,alpha,3.5,\"has, comma\",x\n"
    b"2,Beta,,\"line\nbreak\",y\n"
    b"3,gamma,-1e3,\xff bad byte,z\n"
    b"4,ALPHA,10,\"quote \"\"q\"\"\",\n"
    b"5,delta,inf,,w\n"
    b"6,beta,2\n"
    b"7,epsilon,7,a,b,extra\n"
    b"8,alphabet,-2.25,caf\xc3\xa9,v\n"
)


@pytest.fixture(scope="module")
def tricky():
    folder = output_dir("http")
    path = f"{folder}/tricky.csv"
    with open(path, "wb") as f:
        f.write(TRICKY)
    with Viewer(path) as v:
        v.wait_ready()
        yield v, path
        rc, err = v.stop()
        assert (rc, err) == (0, b"")


def page_args(offset, limit):
    return ["--offset", str(offset), "-l", str(limit)]


def test_documents_are_what_qcsv_prints(tricky):
    v, path = tricky
    cases = [("headers", [], ["headers", "--all-records"]),
             ("stats", [], ["stats"]),
             ("warnings", [], ["warnings"])]
    for offset, limit in [(0, 100), (0, 0), (2, 3), (7, 5), (8, 1), (100, 10)]:
        cases.append(("rows", [("offset", offset), ("limit", limit)],
                      ["rows", *page_args(offset, limit)]))
    for col in ["id", "name", "score", "3", "4", "2", "6"]:
        for desc in (0, 1):
            for offset, limit in [(0, 100), (1, 3), (6, 10)]:
                cases.append(("sort", [("col", col), ("desc", desc), ("offset", offset),
                                       ("limit", limit)],
                              ["sort", col, *(["--desc"] if desc else []),
                               *page_args(offset, limit)]))
    for col, q, ic in [("name", "alpha", 0), ("name", "ALPHA", 1), ("name", "", 0),
                       ("name", "zzz", 1), ("3", "\xff", 0), ("3", " ", 0), ("3", "é", 0),
                       ("1", "1", 0), ("6", "extra", 0)]:
        for offset, limit in [(0, 100), (1, 1)]:
            cases.append(("search", [("col", col), ("q", q), ("ignore_case", ic),
                                     ("offset", offset), ("limit", limit)],
                          ["search", col, *(["-i"] if ic else []), *page_args(offset, limit),
                           "--", q]))
    for name, params, args in cases:
        headers, body = v.api(name, params)
        expected = qcsv(*args, path)
        assert (name, params, body) == (name, params, expected)
        assert headers["Content-Type"] == "application/json; charset=utf-8"


def random_table(rng, rows, cols):
    """Cells that make every kind of column: numbers with repeats and
    empties, texts with repeats, case differences and commas."""
    kinds = [lambda: str(rng.randrange(-5, 6)), lambda: rng.choice(["", "1.5", "-2", "1e3"]),
             lambda: rng.choice(["ab", "AB", "b", "", "a,b", "Ab c"]),
             lambda: "".join(rng.choice("aAb ") for _ in range(rng.randrange(4)))]
    chosen = [rng.choice(kinds) for _ in range(cols)]
    lines = [",".join(f"c{c}" for c in range(cols))]
    for _ in range(rows):
        lines.append(",".join(f'"{k()}"' for k in chosen))
    return "\n".join(lines) + "\n"


def test_random_tables_against_qcsv():
    """Pages of kept sorted orders and search results, for tables of every
    shape, against qcsv's own answers to the same questions."""
    folder = output_dir("http-random")
    rng = random.Random(11)
    for n in range(6):
        path = f"{folder}/random-{n}.csv"
        rows, cols = rng.choice([0, 1, 7, 150]), rng.randrange(1, 5)
        with open(path, "w") as f:
            f.write(random_table(rng, rows, cols))
        with Viewer(path) as v:
            v.wait_ready()
            for _ in range(12):
                col = str(rng.randrange(1, cols + 1))
                offset, limit = rng.randrange(rows + 3), rng.choice([0, 1, 5, 100])
                page = [("offset", offset), ("limit", limit)]
                if rng.random() < 0.5:
                    desc = rng.randrange(2)
                    name, params = "sort", [("col", col), ("desc", desc)] + page
                    args = ["sort", col, *(["--desc"] if desc else []), *page_args(offset, limit)]
                else:
                    q, ic = rng.choice(["a", "A", "b", "", " ", "1", "-"]), rng.randrange(2)
                    name, params = "search", [("col", col), ("q", q), ("ignore_case", ic)] + page
                    args = ["search", col, *(["-i"] if ic else []), *page_args(offset, limit),
                            "--", q]
                expected = qcsv(*args, path)
                assert (path, params, v.api(name, params)[1]) == (path, params, expected)
            assert v.stop() == (0, b"")


def every_question(cols, rows):
    """Requests of every kind on a table of cols columns and rows rows:
    pages past either end, each column's sorts, searches and figures."""
    qs = [("headers", []), ("stats", []), ("warnings", []), ("rows", [])]
    for offset, limit in [(0, 100), (0, 0), (1, 3), (rows - 1, 5), (rows + 3, 2)]:
        qs.append(("rows", [("offset", offset), ("limit", limit)]))
    for col in range(1, cols + 1):
        qs.append(("distribution", [("col", col)]))
        for desc in (0, 1):
            for offset, limit in [(0, 100), (2, 5), (rows - 2, 10)]:
                qs.append(("sort", [("col", col), ("desc", desc), ("offset", offset),
                                    ("limit", limit)]))
        for q, ic in [("a", 0), ("A", 1), ("", 0), ("1", 0), ("\xff", 0)]:
            for offset, limit in [(0, 100), (1, 2)]:
                qs.append(("search", [("col", col), ("q", q), ("ignore_case", ic),
                                      ("offset", offset), ("limit", limit)]))
    return qs


def test_the_same_answers_in_one_part_and_in_many():
    """Loaded on one thread as one part, or on three in ranges of a few
    bytes (parts narrower than the table among them), the viewer answers
    every request alike: status, X-Row-Count and body."""
    folder = output_dir("http-parts")
    rng = random.Random(5)
    tables = [("tricky.csv", TRICKY, 6, 8),
              ("random.csv", random_table(rng, 150, 4).encode(), 4, 150)]
    for name, data, cols, rows in tables:
        path = f"{folder}/{name}"
        with open(path, "wb") as f:
            f.write(data)
        answers = []
        for split in (["-j", "1"], ["-j", "3", "--part-size", "16"]):
            with Viewer(path, *split) as v:
                v.wait_ready()
                got = []
                for api, params in every_question(cols, rows):
                    status, headers, body = v.request("/api/" + api, params)
                    got.append((api, params, status, headers.get("X-Row-Count"), body))
                state = json.loads(v.api("status")[1])
                got.append((state["rows"], state["cols"]))
                assert v.stop() == (0, b"")
            answers.append(got)
        assert got[-1] == (rows, cols)
        assert all(a[2] == 200 for a in answers[0][:-1])
        for one, many in zip(*answers):
            assert (name, one) == (name, many)


def test_row_counts_and_defaults(tricky):
    v, path = tricky
    cases = [
        ("rows", [], "8", ["rows", "-l", "100"]),
        ("sort", [("col", "score")], "8", ["sort", "score", "-l", "100"]),
        ("sort", [("col", "score"), ("desc", "true")], "8",
         ["sort", "score", "--desc", "-l", "100"]),
        ("search", [("col", "name"), ("q", "alpha")], "2", ["search", "name", "alpha"]),
        ("search", [("col", "name"), ("q", "ALPHA"), ("ignore_case", "true")], "3",
         ["search", "-i", "name", "ALPHA"]),
    ]
    for name, params, count, args in cases:
        headers, body = v.api(name, params)
        assert (name, params, headers.get("X-Row-Count"), body) == (
            name, params, count, qcsv(*args, path))


def test_distribution_figures(tricky):
    v, _ = tricky
    cases = [
        ([("col", "score")],
         '{"name":"score","numeric":true,"min":-1000.0,"max":10.0,'
         '"bins":[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,5],"nonfinite":1}'),
        ([("col", "2")],
         '{"name":"name","numeric":false,"top":[{"text":"alpha","count":1},'
         '{"text":"Beta","count":1},{"text":"gamma","count":1},{"text":"ALPHA","count":1},'
         '{"text":"delta","count":1},{"text":"beta","count":1},{"text":"epsilon","count":1},'
         '{"text":"alphabet","count":1}],"distinct":8}'),
        ([("col", "4")],
         '{"name":"3","numeric":false,"top":[{"text":"has, comma","count":1},'
         '{"text":"line\\nbreak","count":1},{"text":"\u00ff bad byte","count":1},'
         '{"text":"quote \\"q\\"","count":1},{"text":"a","count":1},'
         '{"text":"caf\u00e9","count":1}],"distinct":6}'),
    ]
    for params, expected in cases:
        assert v.api("distribution", params)[1].decode() == expected + "\n"


def test_status(tricky):
    v, path = tricky
    status = json.loads(v.api("status")[1])
    assert {k: status[k] for k in ("state", "file", "rows", "cols")} == {
        "state": "ready", "file": path, "rows": 8, "cols": 6}


def test_bad_requests(tricky):
    v, _ = tricky
    right = v.token
    cases = [
        # (name, path, params, token, method, headers, status, message)
        ("no token", "/api/rows", [], False, "GET", {}, 403, "missing or wrong token"),
        ("wrong token", "/api/rows", [("token", "0" * 32)], False, "GET", {}, 403,
         "missing or wrong token"),
        ("short token", "/api/rows", [("token", right[:-1])], False, "GET", {}, 403,
         "missing or wrong token"),
        ("long token", "/api/rows", [("token", right + "0")], False, "GET", {}, 403,
         "missing or wrong token"),
        ("token twice", "/api/rows", [("token", right)], True, "GET", {}, 400,
         "repeated parameter: token"),
        ("other host", "/api/rows", [], True, "GET", {"Host": f"evil.example:{v.port}"}, 403,
         "this server answers only at its own address"),
        ("rebinding name", "/api/rows", [], True, "GET", {"Host": "127.0.0.1.nip.example"}, 403,
         "this server answers only at its own address"),
        ("other port", "/api/rows", [], True, "GET", {"Host": f"127.0.0.1:{v.port + 1}"}, 403,
         "this server answers only at its own address"),
        ("no port", "/api/rows", [], True, "GET", {"Host": "127.0.0.1"}, 403,
         "this server answers only at its own address"),
        ("other address", "/api/rows", [], True, "GET", {"Host": f"[::1]:{v.port}"}, 403,
         "this server answers only at its own address"),
        ("localhost", "/api/headers", [], True, "GET", {"Host": f"localhost:{v.port}"}, 200, None),
        ("post", "/api/rows", [], True, "POST", {}, 405, "only GET and HEAD are answered"),
        ("delete", "/api/rows", [], True, "DELETE", {}, 405, "only GET and HEAD are answered"),
        ("options", "/api/rows", [], True, "OPTIONS", {}, 405, "only GET and HEAD are answered"),
        ("unknown api", "/api/nope", [], True, "GET", {}, 404, "no such page"),
        ("up and out", "/../etc/passwd", [], True, "GET", {}, 404, "no such page"),
        ("escaped up", "/%2e%2e/%2e%2e/etc/passwd", [], True, "GET", {}, 404, "no such page"),
        ("api up", "/api/../../etc/passwd", [], True, "GET", {}, 404, "no such page"),
        ("double slash", "//etc/passwd", [], True, "GET", {}, 404, "no such page"),
        ("a file's name", "/tricky.csv", [], True, "GET", {}, 404, "no such page"),
        ("below an asset", "/page.js/x", [], True, "GET", {}, 404, "no such page"),
        ("negative limit", "/api/rows", [("limit", "-1")], True, "GET", {}, 400,
         "invalid limit: '-1' (a whole number from 0 to 10000)"),
        ("word limit", "/api/rows", [("limit", "ten")], True, "GET", {}, 400,
         "invalid limit: 'ten' (a whole number from 0 to 10000)"),
        ("empty limit", "/api/rows", [("limit", "")], True, "GET", {}, 400,
         "invalid limit: '' (a whole number from 0 to 10000)"),
        ("huge limit", "/api/rows", [("limit", "10001")], True, "GET", {}, 400,
         "invalid limit: '10001' (a whole number from 0 to 10000)"),
        ("huge offset", "/api/rows", [("offset", "99999999999999999999")], True, "GET", {}, 400,
         "invalid offset: '99999999999999999999' (a whole number from 0 to 9223372036854775807)"),
        ("bad flag", "/api/sort", [("col", "id"), ("desc", "2")], True, "GET", {}, 400,
         "invalid desc: '2' (0, 1, false or true)"),
        ("no column", "/api/sort", [], True, "GET", {}, 400, "missing parameter: col"),
        ("unknown column", "/api/sort", [("col", "nope")], True, "GET", {}, 400,
         "unknown column: nope"),
        ("column 0", "/api/search", [("col", "0"), ("q", "a")], True, "GET", {}, 400,
         "unknown column: 0"),
        ("no query", "/api/search", [("col", "id")], True, "GET", {}, 400,
         "missing parameter: q"),
        ("unknown parameter", "/api/rows", [("sort", "id")], True, "GET", {}, 400,
         "unknown parameter: sort"),
        ("repeated parameter", "/api/rows", [("limit", "1"), ("limit", "2")], True, "GET", {},
         400, "repeated parameter: limit"),
        ("too many parameters", "/api/rows", [(f"p{i}", i) for i in range(9)], True, "GET", {},
         400, "more than 8 parameters"),
        ("NUL byte", "/api/search", [("col", "id"), ("q", "a\0b")], True, "GET", {}, 400,
         "q holds a NUL byte"),
        ("long query", "/api/search", [("col", "id"), ("q", "a" * 4097)], True, "GET", {}, 400,
         "q is longer than 4096 bytes"),
        ("long column", "/api/sort", [("col", "c" * 300)], True, "GET", {}, 400,
         "unknown column: " + "c" * 300),
    ]
    for name, path, params, token, method, headers, status, message in cases:
        got_status, got_headers, body = v.request(path, params, token, method, headers)
        assert (name, got_status) == (name, status), body
        if message is not None:
            assert (name, json.loads(body)) == (name, {"error": message})
        if status == 405:
            assert got_headers["Allow"] == "GET, HEAD"


def raw_exchange(port, data, timeout=10):
    """Sends bytes on a fresh connection and reads until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        try:
            while True:
                c = s.recv(65536)
                if not c:
                    break
                chunks.append(c)
        except (ConnectionResetError, socket.timeout):
            pass
    return b"".join(chunks)


def status_of(reply):
    return int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/1.") else None


def test_oversized_and_malformed_requests(tricky):
    v, _ = tricky
    host = f"Host: {v.host}\r\nConnection: close\r\n".encode()
    cases = [
        ("huge request line", b"GET /api/rows?token=" + v.token.encode() + b"&q=" +
         b"a" * 100000 + b" HTTP/1.1\r\n" + host + b"\r\n", range(400, 500)),
        ("huge header", b"GET /api/rows HTTP/1.1\r\n" + host + b"X-Big: " + b"b" * 100000 +
         b"\r\n\r\n", range(400, 500)),
        ("many headers", b"GET /api/rows HTTP/1.1\r\n" + host +
         b"".join(b"X-%d: 1\r\n" % i for i in range(5000)) + b"\r\n", range(400, 500)),
        ("garbage", bytes(range(256)) * 4 + b"\r\n\r\n", range(400, 500)),
        ("no Host in HTTP/1.1", b"GET /?token=" + v.token.encode() +
         b" HTTP/1.1\r\nConnection: close\r\n\r\n", range(400, 500)),
        ("no Host in HTTP/1.0", b"GET /?token=" + v.token.encode() + b" HTTP/1.0\r\n\r\n",
         range(403, 404)),
        ("head", b"HEAD /api/headers?token=" + v.token.encode() + b" HTTP/1.1\r\n" + host +
         b"\r\n", range(200, 201)),
    ]
    for name, data, statuses in cases:
        reply = raw_exchange(v.port, data)
        assert (name, status_of(reply) in statuses) == (name, True), reply[:200]
    assert v.api("headers")[1] == b'["id","name","score","3","name","6"]\n'


def test_stalled_and_excess_connections(tricky):
    v, _ = tricky
    # A client that stops in the middle of its request line holds up
    # nobody else.
    stalled = socket.create_connection(("127.0.0.1", v.port))
    stalled.sendall(b"GET /api/rows?tok")
    start = time.monotonic()
    assert v.api("headers")[1] == b'["id","name","score","3","name","6"]\n'
    assert time.monotonic() - start < 5
    # Past the limit of connections at once, new ones are closed at once;
    # once they go, the server answers again.
    idle = [socket.create_connection(("127.0.0.1", v.port)) for _ in range(80)]
    refused = 0
    for s in idle[64:]:
        s.settimeout(5)
        try:
            s.sendall(f"GET /api/headers?token={v.token} HTTP/1.1\r\nHost: {v.host}\r\n\r\n"
                      .encode())
            refused += s.recv(100) == b""
        except (ConnectionResetError, BrokenPipeError):
            refused += 1
    assert refused > 0
    for s in idle + [stalled]:
        s.close()
    deadline = time.monotonic() + 10
    while True:
        try:
            assert v.api("headers")[1] == b'["id","name","score","3","name","6"]\n'
            break
        except (AssertionError, ConnectionError):
            assert time.monotonic() < deadline
            time.sleep(0.1)


def test_the_same_sort_asked_at_once(tricky):
    v, path = tricky
    expected = qcsv("sort", "name", "--desc", "-l", "100", path)
    bodies = []

    def ask():
        bodies.append(v.api("sort", [("col", "name"), ("desc", 1)])[1])

    threads = [threading.Thread(target=ask) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert bodies == [expected] * 8


def test_more_questions_than_lists_kept(tricky):
    """Past the 256 lists kept, the least recently used go and are made
    again when asked for; the answers stay the same."""
    v, path = tricky
    first = v.api("search", [("col", "name"), ("q", "a")])[1]
    for i in range(300):
        v.api("search", [("col", "name"), ("q", f"no such text {i}")])
    assert v.api("search", [("col", "name"), ("q", "a")])[1] == first == qcsv(
        "search", "name", "a", "-l", "100", path)


def test_page_and_its_files(tricky):
    v, _ = tricky
    status, headers, page = v.request("/")
    assert status == 200 and headers["Content-Type"] == "text/html; charset=utf-8"
    assert f'src="page.js?token={v.token}"'.encode() in page
    assert b"@TOKEN@" not in page and b"http" not in page  # nothing from elsewhere
    assert "script-src 'self'" in headers["Content-Security-Policy"]
    for path, kind in [("/page.js", "text/javascript"), ("/page.css", "text/css")]:
        status, headers, body = v.request(path)
        assert (status, headers["Content-Type"].split(";")[0]) == (200, kind)
        assert b"http://" not in body and b"https://" not in body
    assert v.request("/page.js", token=False)[0] == 403


def test_a_file_that_does_not_load():
    folder = output_dir("http-missing")
    with Viewer(f"{folder}/missing.csv") as v:
        rc = v.proc.wait(timeout=30)
        err = v.proc.stderr.read().decode()
    assert (rc, err) == (1, f"qcsv: cannot open file: {folder}/missing.csv "
                            "(No such file or directory)\n")


def test_while_loading_and_ctrl_c():
    """Standard input still coming: the page's questions wait for the load,
    the status says so, and Ctrl-C cancels the load, ending with 130."""
    with Viewer("-", stdin=subprocess.PIPE) as v:
        v.proc.stdin.write(b"a,b\n1,2\n")
        v.proc.stdin.flush()
        status, _, body = v.request("/api/rows")
        assert (status, json.loads(body)) == (503, {"error": "the file is not loaded yet"})
        state = json.loads(v.api("status")[1])
        assert (state["state"], state["file"]) == ("loading", "-")
        assert v.stop() == (130, b"")


def test_load_options_apply():
    """The load options of every command apply, here to compressed input."""
    folder = output_dir("http-load-options")
    path = f"{folder}/dialect.csv.gz"
    with gzip.open(path, "wb") as f:
        f.write(b"skipped line\n# note\na;b\n1;NA\n 2 ;3\n")
    options = ["--skip", "1", "--comment", "#", "--na", "NA", "--trim", "-d", ";"]
    with Viewer(path, *options) as v:
        v.wait_ready()
        for name, params, args in [("rows", [], ["rows", "-l", "100"]),
                                   ("sort", [("col", "b")], ["sort", "b", "-l", "100"]),
                                   ("stats", [], ["stats"]),
                                   ("warnings", [], ["warnings"])]:
            assert v.api(name, params)[1] == qcsv(*args, *options, path)
        assert v.api("rows")[1] == b'[{"a":"1","b":""},{"a":"2","b":"3"}]\n'
        assert v.stop() == (0, b"")


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def test_listening_options():
    folder = output_dir("http-options")
    path = f"{folder}/small.csv"
    with open(path, "w") as f:
        f.write("a,b\n1,2\n")
    cases = [
        (["--port", "0"], 200),
        (["--bind", "127.0.0.1"], 200),
    ]
    for args, status in cases:
        with Viewer(path, *args) as v:
            v.wait_ready()
            assert v.request("/api/headers")[0] == status
            assert v.stop() == (0, b"")
    # The IPv6 loopback address, named in brackets, where the machine has one.
    if has_ipv6_loopback():
        with Viewer(path, "--bind", "::1") as v:
            v.wait_ready()
            assert v.url.startswith("http://[::1]:")
            assert v.request("/api/headers")[:3:2] == (200, b'["a","b"]\n')
            assert v.request("/api/headers", headers={"Host": f"127.0.0.1:{v.port}"})[0] == 403
            assert v.request("/api/headers", headers={"Host": f"localhost:{v.port}"})[0] == 200
            assert v.stop() == (0, b"")
    # --open hands the address to xdg-open, here one that notes it.
    opener = f"{folder}/bin/xdg-open"
    os.makedirs(os.path.dirname(opener))
    with open(opener, "w") as f:
        f.write(f'#!/bin/sh\necho "$@" > {folder}/opened\n')
    os.chmod(opener, 0o755)
    with Viewer(path, "--open", env={"PATH": f"{folder}/bin:{os.environ['PATH']}"}) as v:
        v.wait_ready()
        deadline = time.monotonic() + 10
        while (not os.path.exists(f"{folder}/opened") or not os.path.getsize(f"{folder}/opened")) \
                and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(f"{folder}/opened") as f:
            assert f.read() == v.url + "\n"
        assert v.stop() == (0, b"")
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        r = subprocess.run([QCSV, "view", "--port", str(port), path], capture_output=True,
                           timeout=30)
    assert (r.returncode, r.stdout, r.stderr.decode()) == (
        1, b"", f"qcsv: cannot listen on 127.0.0.1 port {port}: Address already in use\n")
