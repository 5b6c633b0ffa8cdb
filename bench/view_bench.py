# SPDX-License-Identifier: MIT
"""Figures of `qcsv view` on one file: the time from the command to the first
screen in a headless Chromium, page latency at random offsets in file order
and in a sorted order after the first sort, the first sort and the first
search on a column, and a load of 16 clients of 1000 requests each.

Usage: python3 bench/view_bench.py QCSV FILE [--cpus 12-14] [--client-cpus 8-11]
           [--sort-col price] [--search-col city] [--search-text Lon] [--pages 500]

The server runs pinned with taskset to --cpus, the browser and the clients
to --client-cpus. Needs Debian's chromium, chromium-driver and
python3-selenium (scripts/setup.sh installs them), driven as the page's
test drives them (tests/view_support.py)."""

import argparse
import http.client
import multiprocessing
import os
import random
import re
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from view_support import headless_chromium  # noqa: E402

PAGE = 100


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def get(conn, host, path, params):
    q = "&".join(f"{k}={urllib.parse.quote(str(v), safe='')}" for k, v in params.items())
    conn.request("GET", f"{path}?{q}", headers={"Host": host})
    r = conn.getresponse()
    body = r.read()
    if r.status != 200:
        raise RuntimeError(f"{path} {params}: {r.status} {body[:200]!r}")
    return r, body


def timed(conn, host, path, params):
    start = time.perf_counter()
    r, _ = get(conn, host, path, params)
    return time.perf_counter() - start, r


def quantiles(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2] * 1e3, xs[min(len(xs) - 1, int(len(xs) * 0.99))] * 1e3


def first_screen(qcsv, path, cpus):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    profile = tempfile.TemporaryDirectory()
    driver = headless_chromium(profile.name)
    driver.get("about:blank")
    start = time.perf_counter()
    proc = subprocess.Popen(["taskset", "-c", cpus, qcsv, "view", path],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    url = proc.stdout.readline().decode().strip()
    driver.get(url)
    WebDriverWait(driver, 600, poll_frequency=0.02).until(
        lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready")
        and not d.find_elements(By.CSS_SELECTOR, "#rows .pending"))
    seconds = time.perf_counter() - start
    driver.quit()
    profile.cleanup()
    return proc, url, seconds


def load_client(args):
    port, host, token, questions, seed, count = args
    rng = random.Random(seed)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    times = []
    for _ in range(count):
        path, params = questions[rng.randrange(len(questions))]
        params = dict(params, token=token)
        if "rows" in params:
            params["offset"] = rng.randrange(params.pop("rows") - PAGE)
        start = time.perf_counter()
        get(conn, host, path, params)
        times.append(time.perf_counter() - start)
    conn.close()
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("qcsv")
    ap.add_argument("file")
    ap.add_argument("--cpus", default="12-14")
    ap.add_argument("--client-cpus", default="8-11")
    ap.add_argument("--sort-col", default="price")
    ap.add_argument("--search-col", default="city")
    ap.add_argument("--search-text", default="Lon")
    ap.add_argument("--pages", type=int, default=500)
    a = ap.parse_args()
    os.sched_setaffinity(0, cpu_list(a.client_cpus))

    proc, url, seconds = first_screen(a.qcsv, a.file, a.cpus)
    print(f"command to first screen: {seconds:.2f} s")
    m = re.fullmatch(r"http://([^/]+)/\?token=(\w+)", url)
    host, token = m[1], m[2]
    port = int(host.rsplit(":", 1)[1])
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    _, r = timed(conn, host, "/api/rows", {"limit": 1, "token": token})
    rows = int(r.getheader("X-Row-Count"))
    rng = random.Random(1)

    lat = [timed(conn, host, "/api/rows", {"offset": rng.randrange(rows - PAGE), "limit": PAGE,
                                           "token": token})[0] for _ in range(a.pages)]
    print("page in file order, random offsets: median %.2f ms, p99 %.2f ms" % quantiles(lat))

    sort = {"col": a.sort_col, "desc": 0, "token": token}
    first, _ = timed(conn, host, "/api/sort", dict(sort, offset=0, limit=PAGE))
    print(f"first sort by {a.sort_col}: {first:.2f} s")
    lat = [timed(conn, host, "/api/sort", dict(sort, offset=rng.randrange(rows - PAGE),
                                               limit=PAGE))[0] for _ in range(a.pages)]
    print("page in the sorted order, random offsets: median %.2f ms, p99 %.2f ms"
          % quantiles(lat))

    search = {"col": a.search_col, "q": a.search_text, "token": token}
    first, r = timed(conn, host, "/api/search", dict(search, offset=0, limit=PAGE))
    again, _ = timed(conn, host, "/api/search", dict(search, offset=PAGE, limit=PAGE))
    print(f"first search of {a.search_text!r} in {a.search_col}: {first:.2f} s "
          f"({int(r.getheader('X-Row-Count')):,} rows); next page {again * 1e3:.2f} ms")
    conn.close()

    questions = [("/api/rows", {"rows": rows, "limit": PAGE}),
                 ("/api/sort", {"col": a.sort_col, "desc": 0, "rows": rows, "limit": PAGE}),
                 ("/api/search", {"col": a.search_col, "q": a.search_text, "offset": 0,
                                  "limit": PAGE}),
                 ("/api/headers", {})]
    jobs = [(port, host, token, questions, seed, 1000) for seed in range(16)]
    start = time.perf_counter()
    with multiprocessing.Pool(16) as pool:
        times = [t for part in pool.map(load_client, jobs) for t in part]
    elapsed = time.perf_counter() - start
    print("load, 16 clients x 1000 requests: %d requests in %.2f s, %.0f/s; "
          "median %.2f ms, p99 %.2f ms" % ((len(times), elapsed, len(times) / elapsed)
                                           + quantiles(times)))
    with open(f"/proc/{proc.pid}/status") as f:
        peak = next(line for line in f if line.startswith("VmHWM")).split()[1]
    print(f"server's peak resident memory: {int(peak) / 1048576:.2f} GiB")
    proc.send_signal(2)
    proc.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
