# SPDX-License-Identifier: MIT
"""qcsv view under load on loopback: 16 clients of 1000 requests each, over
kept-alive connections, every answer checked against the same request
asked alone first."""

import http.client
import random
import threading
import time

from view_support import Viewer, output_dir

CLIENTS = 16
REQUESTS = 1000
ROWS = 20000


def write_file(path):
    with open(path, "w") as f:
        f.write("id,word,value\n")
        for i in range(ROWS):
            f.write(f"{i},w{(i * 7919) % 1000:03d},{(i * 31) % 977 / 4}\n")


def questions(rng):
    """A mix of what a page asks: pages in file order and sorted orders,
    searches, the headers and the load's state."""
    qs = [("/api/headers", []), ("/api/status", []), ("/api/warnings", [])]
    for _ in range(40):
        qs.append(("/api/rows", [("offset", rng.randrange(ROWS)), ("limit", 100)]))
    for col in ("word", "value"):
        for desc in (0, 1):
            for _ in range(10):
                qs.append(("/api/sort", [("col", col), ("desc", desc),
                                         ("offset", rng.randrange(ROWS)), ("limit", 100)]))
    for q in ("w00", "w9", "1", "W12"):
        qs.append(("/api/search", [("col", "word"), ("q", q), ("ignore_case", 1),
                                   ("limit", 100)]))
    return qs


def test_sixteen_clients():
    folder = output_dir("load")
    path = f"{folder}/load.csv"
    write_file(path)
    rng = random.Random(7)
    qs = questions(rng)
    with Viewer(path) as v:
        v.wait_ready()
        # Asked alone first; the status document is the only one whose
        # answer is not fixed once loaded, and it is fixed after that.
        expected = [v.request(p, params) for p, params in qs]
        assert all(e[0] == 200 for e in expected)
        errors, latencies = [], []
        lock = threading.Lock()

        def client(seed):
            r = random.Random(seed)
            conn = http.client.HTTPConnection("127.0.0.1", v.port, timeout=60)
            mine = []
            try:
                for _ in range(REQUESTS):
                    i = r.randrange(len(qs))
                    start = time.perf_counter()
                    got = v.request(qs[i][0], qs[i][1], conn=conn)
                    mine.append(time.perf_counter() - start)
                    if (got[0], got[2]) != (expected[i][0], expected[i][2]):
                        with lock:
                            errors.append((qs[i], got[0], got[2][:200]))
            except Exception as e:  # a broken connection is an error too
                with lock:
                    errors.append(repr(e))
            finally:
                conn.close()
                with lock:
                    latencies.extend(mine)

        start = time.perf_counter()
        threads = [threading.Thread(target=client, args=(s,)) for s in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.perf_counter() - start
        assert errors == []
        assert len(latencies) == CLIENTS * REQUESTS
        latencies.sort()
        print(f"{len(latencies)} requests in {elapsed:.2f} s: {len(latencies) / elapsed:.0f}/s, "
              f"median {latencies[len(latencies) // 2] * 1e3:.2f} ms, "
              f"p99 {latencies[int(len(latencies) * 0.99)] * 1e3:.2f} ms")
        assert v.stop() == (0, b"")
