# SPDX-License-Identifier: MIT
"""Running `qcsv view` for the view tests: the server started on a file, its
printed address read back, requests sent on loopback, and a clean stop;
and the headless Chromium that the page's test and bench/view_bench.py
drive.

The tests find the tool in $QCSV and keep what they make in
$QCSV_VIEW_OUTPUT (a folder of the build)."""

import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import time
import urllib.parse

QCSV = os.environ.get("QCSV", "")
OUTPUT = os.environ.get("QCSV_VIEW_OUTPUT", "")

ADDRESS = re.compile(r"http://(127\.0\.0\.1|\[::1\]):(\d+)/\?token=([0-9a-f]{32})\n")


def output_dir(name):
    """A fresh folder for one test's files, under $QCSV_VIEW_OUTPUT."""
    path = os.path.join(OUTPUT, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def headless_chromium(profile):
    """A Selenium driver of a headless Chromium, the browser (chromium or
    chromium-browser) and its chromedriver found on PATH, keeping its
    profile in the folder profile. Both come from scripts/setup.sh
    (chromium, chromium-driver); RuntimeError names what is missing."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver")
    missing = [name for name, found in [("chromium or chromium-browser", browser),
                                        ("chromedriver", driver)] if not found]
    if missing:
        raise RuntimeError(f"no {' and no '.join(missing)} on PATH "
                           "(scripts/setup.sh installs chromium and chromium-driver)")
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for arg in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--window-size=1400,900", f"--user-data-dir={profile}"]:
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(driver), options=options)


def qcsv(*args):
    """What qcsv prints for a command, as bytes; it must succeed."""
    r = subprocess.run([QCSV, *args], capture_output=True, env=dict(os.environ, LC_ALL="C"))
    assert r.returncode == 0, (args, r.stderr)
    return r.stdout


def query(params):
    return "&".join(f"{k}={urllib.parse.quote(str(v), safe='')}" for k, v in params)


class Viewer:
    """`qcsv view ARGS FILE` running, with its port and token."""

    def __init__(self, path, *args, env=None, stdin=subprocess.DEVNULL):
        self.proc = subprocess.Popen(
            [QCSV, "view", *args, path], stdin=stdin, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=dict(os.environ, LC_ALL="C", **(env or {})))
        line = self.proc.stdout.readline().decode()
        m = ADDRESS.fullmatch(line)
        if not m:
            self.proc.kill()
            raise AssertionError(f"no address printed: {line!r} {self.proc.stderr.read()!r}")
        self.url = line.strip()
        self.address, self.port, self.token = m[1].strip("[]"), int(m[2]), m[3]
        self.host = f"{m[1]}:{self.port}"

    def request(self, path, params=(), token=True, method="GET", headers=None, conn=None):
        """(status, headers, body) of one request; params a list of pairs."""
        params = list(params) + ([("token", self.token)] if token else [])
        target = path + ("?" + query(params) if params else "")
        own = conn is None
        conn = conn or http.client.HTTPConnection(self.address, self.port, timeout=60)
        try:
            conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
            for k, v in {"Host": self.host, **(headers or {})}.items():
                if v is not None:
                    conn.putheader(k, v)
            conn.endheaders()
            r = conn.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            if own:
                conn.close()

    def api(self, name, params=()):
        status, headers, body = self.request("/api/" + name, params)
        assert status == 200, (name, params, status, body)
        return headers, body

    def wait_ready(self, timeout=120):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            state = json.loads(self.api("status")[1])["state"]
            if state == "ready":
                return
            assert state == "loading", state
            time.sleep(0.05)
        raise AssertionError("the file did not load in time")

    def stop(self):
        """Ctrl-C; the exit status and what went to standard error."""
        self.proc.send_signal(signal.SIGINT)
        try:
            rc = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise
        err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return rc, err

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if f and not f.closed:
                f.close()
