#!/usr/bin/env python3
"""The gateway's web view in a real headless browser.

Starts `gateway serve` with its web view on 127.0.0.1, feeds it with the demo
(and a few records of its own), opens the page in headless Chromium driven
over its DevTools pipe, and reads the rendered page:

  web_view.py --gateway GATEWAY --demo DEMO               the checks (a test)
  web_view.py --gateway GATEWAY --demo DEMO --screenshot OUT.png

Exit status 0 when every check held, 1 when one failed, 77 when no browser
is installed (the test is then reported as skipped).
"""

import argparse
import base64
import gzip
import http.client
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

SKIP = 77


def find_browser():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


class Browser:
    """Headless Chromium over --remote-debugging-pipe (JSON messages ended by NUL)."""

    def __init__(self, executable, profile, width=1500, height=900):
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()

        def wire():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        self.process = subprocess.Popen(
            [executable, "--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
             "--no-first-run", "--no-default-browser-check", "--disable-extensions",
             "--disable-background-networking", "--disable-sync", "--disable-component-update",
             "--user-data-dir=" + profile, "--window-size=%d,%d" % (width, height), "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            close_fds=False, preexec_fn=wire)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._buffer = b""
        self._next = 0
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.call("Page.enable", session=self.session)
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False}, session=self.session)

    def call(self, method, params=None, session=None, timeout=30):
        self._next += 1
        message = {"id": self._next, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            while b"\0" in self._buffer:
                raw, self._buffer = self._buffer.split(b"\0", 1)
                answer = json.loads(raw)
                if answer.get("id") == self._next:
                    if "error" in answer:
                        raise RuntimeError("%s: %s" % (method, answer["error"]))
                    return answer.get("result", {})
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(method + " had no answer")
            ready, _, _ = select.select([self._from_browser], [], [], left)
            if ready:
                chunk = os.read(self._from_browser, 1 << 20)
                if not chunk:
                    raise RuntimeError("the browser went away")
                self._buffer += chunk

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True, "awaitPromise": True},
                           session=self.session)
        if "exceptionDetails" in result:
            raise RuntimeError("script failed: %s" % result["exceptionDetails"].get("text"))
        return result["result"].get("value")

    def wait_for(self, expression, what, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = self.evaluate(expression)
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError("timed out waiting for " + what)

    def navigate(self, url):
        self.call("Page.navigate", {"url": url}, session=self.session)

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png"}, session=self.session)["data"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except Exception:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self._to_browser)
        os.close(self._from_browser)


class GatewayProcess:
    def __init__(self, executable, directory):
        self.process = subprocess.Popen(
            [executable, "serve", "--port", "0", "--web-port", "0", "--db", os.path.join(directory, "gateway.db")],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        first = self.process.stdout.readline().strip()
        second = self.process.stdout.readline().strip()
        if not first.startswith("listening on ") or not second.startswith("web view on "):
            self.stop()
            raise RuntimeError("the gateway did not start: %r %r" % (first, second))
        self.url = first[len("listening on "):]
        self.web = second[len("web view on "):]

    def get(self, path):
        with urllib.request.urlopen(self.url + path, timeout=10) as answer:
            return json.loads(answer.read())

    def upload(self, lines, biz, event):
        # http.client sends the header names as written (urllib would capitalise them).
        body = gzip.compress("".join(line + "$$" for line in lines).encode())
        address = urllib.parse.urlsplit(self.url)
        connection = http.client.HTTPConnection(address.hostname, address.port, timeout=10)
        try:
            connection.request("POST", "/loggw/logUpload.do", body=body, headers={
                "Content-Type": "text/xml", "bizCode": biz, "event": event, "userId": "u-probe",
                "productId": "p-probe"})
            assert json.loads(connection.getresponse().read())["code"] == 200
        finally:
            connection.close()

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def behavior_line(**values):
    fields = ["header", "timestamp", "platformID", "clientVersion", "logModelVersion", "clientId", "UUID", "userID",
              "actionID", "actionStatus", "statusMsg", "bizID"]
    line = ["-"] * 46
    line[0], line[1], line[4], line[18] = "D-VM", "2026-12-18 10:00:00:000", "2", "c"
    for name, value in values.items():
        line[fields.index(name)] = value
    return ",".join(line)


def performance_line(monitor_type):
    line = ["-"] * 34
    line[0], line[1], line[11] = "D-MM", "2026-12-18 10:00:01:000", monitor_type
    return ",".join(line)


def rows_js(selector="#records tbody tr"):
    return "[...document.querySelectorAll('%s')]" % selector


def set_filter_js(name, value):
    return ("(() => { const f = document.querySelector('#filters [name=%s]'); f.value = %s;"
            " f.dispatchEvent(new Event('input', {bubbles: true})); return true; })()" % (name, json.dumps(value)))


def feed_with_demo(gateway, demo, directory, records):
    home = os.path.join(directory, "demo-home")
    subprocess.run([demo, "--records", str(records), "--log-gateway", gateway.url + "/", "--home", home,
                    "--wait", "30"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    return gateway.get("/__control/records")["records"]


def check(gateway, browser, demo_records):
    failures = []

    def expect(condition, text):
        if not condition:
            failures.append(text)
            print("FAILED: " + text)

    expect(len(demo_records) > 0, "the demo delivered records")
    xss_script = "<script>window.__xss=1</script>"
    xss_image = "<img src=x onerror=window.__xss=2>"
    gateway.upload([behavior_line(actionID="webview_probe_click", bizID="probe-biz", statusMsg="first"),
                    performance_line("probe_monitor"), "not,a,record"], "behavior", "webview_probe")
    gateway.upload([behavior_line(actionID=xss_script, statusMsg=xss_image)], "behavior", "<b>bold</b>")

    browser.navigate(gateway.web)
    browser.wait_for("document.body && document.body.dataset.ready === '1'", "the page to start")
    total = len(gateway.get("/__control/records")["records"])
    shown = browser.wait_for("(() => { const n = %s.length; return n >= %d ? n : 0; })()" % (rows_js(), min(total, 500)),
                             "the records to be listed")
    expect(shown == min(total, 500), "the page lists the newest %d records (shows %d)" % (min(total, 500), shown))

    # The demo's records all decode by their kinds.
    kinds = browser.evaluate("%s.map(r => r.dataset.logType)" % rows_js())
    ids = browser.evaluate("%s.map(r => Number(r.dataset.id))" % rows_js())
    expect(ids == sorted(ids, reverse=True), "records are listed newest first")
    demo_ids = {record["id"] for record in demo_records}
    unmatched = [i for i, k in zip(ids, kinds) if i in demo_ids and k == "unmatched"]
    expect(not unmatched, "every record of the demo matches its format (unmatched: %s)" % unmatched[:5])
    expect({"behavior", "performance"} <= set(kinds), "behavior and performance records are shown: %s" % set(kinds))

    # A record's detail: its fields by name, its raw text, its upload's headers.
    probe = browser.evaluate("%s.find(r => r.textContent.includes('actionID=webview_probe_click')).dataset.id" % rows_js())
    browser.evaluate("document.querySelector('#records tr[data-id=\"%s\"]').click(), true" % probe)
    browser.wait_for("document.querySelector('#fields') && document.querySelector('#detail h2').textContent.includes('Record %s')"
                     % probe, "the record's detail")
    fields = browser.evaluate("Object.fromEntries([...document.querySelectorAll('#fields tr')].map(r => "
                              "[r.dataset.field, r.lastElementChild.textContent]))")
    expect(len(fields) == 46, "a behavior record shows 46 fields (%d)" % len(fields))
    expect(fields.get("actionID") == "webview_probe_click" and fields.get("bizID") == "probe-biz"
           and fields.get("statusMsg") == "first" and fields.get("logType") == "c",
           "the behavior fields are decoded by name: %s" % {k: fields.get(k) for k in ("actionID", "bizID", "statusMsg")})
    detail = browser.evaluate("document.querySelector('#detail').textContent")
    expect("productId" in detail and "p-probe" in detail, "the detail shows the upload's headers")

    # Filters narrow the list.
    browser.evaluate(set_filter_js("event", "webview_probe"))
    browser.wait_for("%s.length === 3" % rows_js(), "the event filter to leave the probe's three records")
    kinds = browser.evaluate("%s.map(r => r.dataset.logType)" % rows_js())
    expect(sorted(kinds) == ["behavior", "performance", "unmatched"], "the probe upload decodes as %s" % kinds)
    browser.evaluate(set_filter_js("logType", "unmatched"))
    browser.wait_for("%s.length === 1" % rows_js(), "the log type filter")
    text = browser.evaluate("%s[0].textContent" % rows_js())
    expect("not,a,record" in text and "does not match" in text, "a malformed record is marked and shown raw: " + text)
    browser.evaluate(set_filter_js("logType", "performance"))
    browser.wait_for("%s.length > 0 && %s.every(r => r.dataset.logType === 'performance')" % (rows_js(), rows_js()),
                     "the performance filter")
    browser.evaluate(set_filter_js("event", ""))
    browser.evaluate(set_filter_js("logType", ""))
    browser.wait_for("%s.length === %d" % (rows_js(), min(total, 500)), "the filters to be cleared")

    # A record arriving after the page loaded appears without a reload.
    browser.evaluate("window.__samePage = 'yes'")
    gateway.upload([behavior_line(actionID="webview_probe_late")], "behavior", "late")
    browser.wait_for("%s[0] && %s[0].textContent.includes('actionID=webview_probe_late')" % (rows_js(), rows_js()),
                     "the late record to appear on top")
    expect(browser.evaluate("window.__samePage") == "yes", "the page was not reloaded")
    expect(browser.evaluate("%s.length" % rows_js()) == min(total + 1, 500), "the list stays bounded")

    # Markup in a record or a header shows as text and runs nothing.
    row = [r["id"] for r in gateway.get("/__control/records")["records"] if r["event"] == "<b>bold</b>"][0]
    cells = browser.evaluate("document.querySelector('#records tr[data-id=\"%s\"]').textContent" % row)
    expect("<b>bold</b>" in cells and xss_script in cells, "the list shows markup as text: " + cells[:200])
    browser.evaluate("document.querySelector('#records tr[data-id=\"%s\"]').click(), true" % row)
    browser.wait_for("document.querySelector('#raw') && document.querySelector('#detail h2').textContent.includes('Record %s')"
                     % row, "the detail of the record with markup")
    raw = browser.evaluate("document.querySelector('#raw').textContent")
    expect(xss_script in raw and xss_image in raw, "the raw text shows the markup as text")
    expect(browser.evaluate("document.querySelectorAll('main img, main script, main b').length") == 0,
           "no element was made from a record's text or header")
    expect(browser.evaluate("typeof window.__xss") == "undefined", "no script of a record ran")

    # An RPC call: headers as sent and the body decoded, markup in them shown as text.
    address = urllib.parse.urlsplit(gateway.url)
    connection = http.client.HTTPConnection(address.hostname, address.port, timeout=10)
    connection.request("POST", "/mgw.htm", body=gzip.compress(b'{"note":"<img src=x onerror=window.__xss=3>"}'),
                       headers={"Content-Type": "application/json", "Content-Encoding": "gzip",
                                "Operation-Type": "<script>window.__xss=4</script>"})
    connection.getresponse().read()
    connection.close()
    browser.evaluate("document.querySelector('[data-tab=rpc]').click(), true")
    browser.wait_for("document.querySelectorAll('#rpc tbody tr').length === 1", "the RPC call to be listed")
    browser.evaluate("document.querySelector('#rpc tbody tr').click(), true")
    browser.wait_for("!!document.querySelector('#rpc-detail pre')", "the RPC call's detail")
    detail = browser.evaluate("document.querySelector('#rpc-detail').textContent")
    expect('"note" : "<img src=x onerror=window.__xss=3>"' in detail and "inflated from gzip" in detail,
           "the RPC body shows inflated and pretty-printed")
    expect("<script>window.__xss=4</script>" in detail, "the RPC headers show as sent")
    expect(browser.evaluate("document.querySelectorAll('main img, main script').length") == 0
           and browser.evaluate("typeof window.__xss") == "undefined", "nothing of the RPC call ran")
    browser.evaluate("document.querySelector('[data-tab=records]').click(), true")

    # Hundreds of records a second: the page keeps up and keeps only the newest 500.
    for burst in range(12):
        gateway.upload([behavior_line(actionID="burst_%d_%d" % (burst, i)) for i in range(100)], "behavior", "burst")
        time.sleep(0.25)
    newest = max(r["id"] for r in gateway.get("/__control/records")["records"])
    browser.wait_for("(() => { const rows = %s; return rows.length === 500 && Number(rows[0].dataset.id) === %d; })()"
                     % (rows_js(), newest), "the page to catch up with a burst of 1,200 records", timeout=10)
    ids = browser.evaluate("%s.map(r => Number(r.dataset.id))" % rows_js())
    expect(ids == list(range(newest, newest - 500, -1)), "after the burst the page shows the newest 500 in order")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--demo", required=True)
    parser.add_argument("--browser")
    parser.add_argument("--records", type=int, default=300)
    parser.add_argument("--screenshot")
    args = parser.parse_args()

    executable = args.browser or find_browser()
    if not executable:
        print("SKIPPED: no Chromium on this machine (scripts/install-deps installs Debian's chromium)")
        return SKIP

    with tempfile.TemporaryDirectory(prefix="web-view-") as directory:
        gateway = GatewayProcess(args.gateway, directory)
        browser = None
        try:
            demo_records = feed_with_demo(gateway, args.demo, directory, args.records)
            browser = Browser(executable, os.path.join(directory, "browser"))
            if args.screenshot:
                browser.navigate(gateway.web)
                browser.wait_for("document.body && document.body.dataset.ready === '1' && "
                                 "!!document.querySelector('#records tbody tr')", "the page to list records")
                browser.evaluate("[...document.querySelectorAll('#records tbody tr')]"
                                 ".find(r => r.dataset.logType === 'behavior').click(), true")
                browser.wait_for("!!document.querySelector('#fields')", "the record's detail")
                time.sleep(0.3)
                browser.screenshot(args.screenshot)
                print("wrote " + args.screenshot)
                return 0
            try:
                failures = check(gateway, browser, demo_records)
            except (AssertionError, RuntimeError, TimeoutError) as error:
                print("FAILED: %s" % error)
                failures = [str(error)]
        finally:
            if browser:
                browser.close()
            gateway.stop()
    if not args.screenshot and gateway.process.returncode != 0:
        failures.append("the gateway exited with status %d" % gateway.process.returncode)
        print("FAILED: " + failures[-1])
    if failures:
        print("web view: %d check(s) failed" % len(failures))
        return 1
    print("web view: every check held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
