#!/usr/bin/env python3
"""The development coordinator's status page in a real browser.

Starts the built coordinator with four checks (OK, Warning, Critical, and one that flaps between
OK and Critical), opens its page in headless Chromium through chromedriver's WebDriver API, starts
an agent, and asserts what a person sees once results arrive: every check's name and latest
status, the agent that sent them, coloured marks of the flapping check, all without the page
being reloaded. Saves a screenshot when given a path.

    statuspage_browser_test.py BIN_DIR [SCREENSHOT.png]

Python 3 standard library only; needs Debian's chromium and chromium-driver.
"""
import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

WAIT = 40  # seconds any one condition may take


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, condition, timeout=WAIT):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = condition()
        if last:
            return last
        time.sleep(0.2)
    raise AssertionError("timed out waiting for %s (last: %r)" % (what, last))


class WebDriver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=WAIT) as r:
            return json.loads(r.read() or b"null")["value"]

    def start(self):
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {
                "binary": shutil.which("chromium") or "/usr/bin/chromium",
                "args": ["--headless=new", "--no-sandbox", "--disable-gpu",
                         "--disable-dev-shm-usage", "--window-size=1200,720",
                         "--hide-scrollbars", "--no-first-run"],
            }}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def s(self, method, path, body=None):
        return self.call(method, "/session/%s%s" % (self.session, path), body)

    def script(self, js, *args):
        return self.s("POST", "/execute/sync", {"script": js, "args": list(args)})

    def quit(self):
        if self.session:
            try:
                self.s("DELETE", "")
            except OSError:
                pass


# What a person reads in each row: the visible text of its cells, the colours of its marks and
# their hover texts.
READ_ROWS = """
return Array.from(document.querySelectorAll('#status tr.check')).map(function (tr) {
  var cells = Array.from(tr.cells).map(function (td) { return td.innerText.trim(); });
  var marks = Array.from(tr.querySelectorAll('.mark')).map(function (m) {
    var r = m.getBoundingClientRect();
    return {color: getComputedStyle(m).backgroundColor, title: m.title,
            visible: r.width > 0 && r.height > 0};
  });
  return {cells: cells, marks: marks};
});
"""

STATUS_COLOURS = {"OK": "rgb(46, 157, 91)", "Warning": "rgb(224, 161, 0)",
                  "Critical": "rgb(217, 58, 58)"}


def main():
    bin_dir = sys.argv[1]
    screenshot = sys.argv[2] if len(sys.argv) > 2 else None
    work = tempfile.mkdtemp(prefix="statuspage-")
    procs = []
    driver = None
    try:
        flag = os.path.join(work, "flag")
        config = {"Checks": [
            {"Name": "web-frontend", "Type": 1, "Interval": 1,
             "Parameters": {"command": "true"}},
            {"Name": "queue-depth", "Type": 1, "Interval": 1,
             "Parameters": {"command": "sh -c 'exit 1'"}},
            {"Name": "backup-age", "Type": 1, "Interval": 1,
             "Parameters": {"command": "sh -c 'exit 2'"}},
            # OK and Critical by turns.
            {"Name": "flaky-link", "Type": 1, "Interval": 1,
             "Parameters": {"command": "sh -c 'if [ -e %s ]; then rm %s; exit 2; fi; touch %s'"
                            % (flag, flag, flag)}},
        ]}
        path = os.path.join(work, "checks.json")
        with open(path, "w") as f:
            json.dump(config, f)

        port = free_port()
        coord = subprocess.Popen([os.path.join(bin_dir, "vantorel-devcoord"), "--listen",
                                  "127.0.0.1:%d" % port, "--expires", "5", path],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(coord)

        def answers():
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=2) as r:
                    return r.status == 200
            except OSError:
                return False
        wait_for("the coordinator", answers)

        driver_port = free_port()
        chromedriver = subprocess.Popen(["chromedriver", "--port=%d" % driver_port],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(chromedriver)
        driver = WebDriver(driver_port)

        def driver_up():
            try:
                return driver.call("GET", "/status")["ready"]
            except OSError:
                return False
        wait_for("chromedriver", driver_up)
        driver.start()
        driver.s("POST", "/url", {"url": "http://127.0.0.1:%d/" % port})

        # Before any agent: every check listed, none with a result.
        rows = driver.script(READ_ROWS)
        names = [r["cells"][0] for r in rows]
        assert names == [c["Name"] for c in config["Checks"]], names
        assert all("no result yet" in r["cells"][3] for r in rows), rows
        driver.script("window.notReloaded = true;")

        agent = subprocess.Popen([os.path.join(bin_dir, "vantorel-agent"),
                                  "--coordinator=127.0.0.1:%d" % port, "--name=browser-host"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(agent)

        def settled():
            rows = driver.script(READ_ROWS)
            flaky = [r for r in rows if r["cells"][0] == "flaky-link"]
            if not flaky or len({m["color"] for m in flaky[0]["marks"]}) < 2:
                return None
            if any(len(r["cells"]) < 7 for r in rows):
                return None
            return rows
        rows = wait_for("results of every check, the flapping one twice", settled)

        expected = {"web-frontend": "OK", "queue-depth": "Warning", "backup-age": "Critical"}
        for r in rows:
            name, ctype, interval, status, when, subject, _ = r["cells"]
            assert ctype == "Exec" and interval == "1 s", r
            assert subject == "browser-host", r
            assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", when), r
            assert r["marks"] and all(m["visible"] for m in r["marks"]), r
            for m in r["marks"]:
                assert re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (OK|Warning|Critical) from "
                                r"browser-host$", m["title"]), m
                assert m["color"] == STATUS_COLOURS[m["title"].split()[2]], m
            if name in expected:
                assert status == expected[name], r
                assert {m["color"] for m in r["marks"]} == {STATUS_COLOURS[expected[name]]}, r
            else:
                assert status in ("OK", "Critical"), r
                assert {m["color"] for m in r["marks"]} == {STATUS_COLOURS["OK"],
                                                            STATUS_COLOURS["Critical"]}, r
        summary = driver.script("return document.querySelector('.summary').innerText;")
        assert "4 checks" in summary and "1 Warning" in summary, summary
        assert driver.script("return window.notReloaded === true;"), "the page was reloaded"

        if screenshot:
            # A few more results make the strips worth showing.
            time.sleep(6)
            png = base64.b64decode(driver.s("GET", "/screenshot"))
            with open(screenshot, "wb") as f:
                f.write(png)
        print("statuspage_browser_test: 1 passed, 0 failed")
        return 0
    finally:
        if driver:
            driver.quit()
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
