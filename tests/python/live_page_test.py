"""The live page of lumplg serve in a real browser: headless Chromium opens it with the token in
the address's fragment while a recording runs, and the channels and events appear on it."""
import base64
import json
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.request

from serve_test import PLUGINS, Server
from websocket_client import WebSocket

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
# Chromium starts slowly beside the sanitizer builds of every other test on every core.
DEADLINE_S = 90

# What the page shows, read from its DOM.
SHOWN = """JSON.stringify({
  url: location.href,
  state: document.getElementById("state").textContent,
  message: document.getElementById("message").textContent,
  channels: [...document.querySelectorAll(".channel .name")].map((e) => e.textContent),
  events: [...document.querySelectorAll("#events span")].map((e) => e.textContent),
})"""


def until(condition, what):
    """condition()'s first true value, polled until the deadline."""
    deadline = time.monotonic() + DEADLINE_S
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)  # a poll's pace, not a wait for something to happen
    raise AssertionError(f"no {what} within {DEADLINE_S} s")


class Browser:
    """Headless Chromium on a page, driven over its debugging WebSocket."""

    def __init__(self, scratch, url):
        self.log = scratch / "chromium.log"
        with open(self.log, "w") as log:
            self.process = subprocess.Popen(
                [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--user-data-dir=" + str(scratch / "browser"), "--remote-debugging-port=0",
                 "--window-size=1280,900", url],
                stdout=subprocess.DEVNULL, stderr=log)
        port = int(until(lambda: re.search(r"DevTools listening on ws://127\.0\.0\.1:(\d+)/",
                                           self.log.read_text()), "Chromium listening").group(1))

        def page():
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10) as a:
                return next((t for t in json.load(a) if t["type"] == "page"), None)

        target = re.match(r"ws://[^/]+(/.*)", until(page, "a page")["webSocketDebuggerUrl"])
        self.devtools = WebSocket("127.0.0.1", port, target.group(1))
        self.calls = 0

    def call(self, method, **params):
        self.calls += 1
        self.devtools.send_json({"id": self.calls, "method": method, "params": params})
        while True:
            answer = self.devtools.receive_json()
            if answer.get("id") == self.calls:
                return answer["result"]

    def evaluate(self, expression):
        """The value, or None while the expression fails (the page is still loading)."""
        return self.call("Runtime.evaluate", expression=expression,
                         returnByValue=True)["result"].get("value")

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        pathlib.Path(path).write_bytes(base64.b64decode(data))

    def end(self):
        self.devtools.close()
        self.process.kill()
        self.process.wait(timeout=30)


@unittest.skipIf(CHROMIUM is None and not os.environ.get("CI"),
                 "no chromium (scripts/setup tests installs it)")
class LivePageTest(unittest.TestCase):
    def setUp(self):
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="lum-live-"))
        self.server = Server(self.scratch)

    def tearDown(self):
        self.server.end()
        shutil.rmtree(self.scratch)

    def test_the_page_shows_the_channels_and_events_of_a_running_recording(self):
        self.server.control.start(PLUGINS, name="live")
        self.server.control.marker("Stimulus shown")
        browser = Browser(self.scratch, f"{self.server.url}/#token={self.server.token}")
        try:
            expected = {"ECG", "EDA", "Resp"}

            def complete():
                shown = json.loads(browser.evaluate(SHOWN) or "null")
                return shown if shown and expected <= set(shown["channels"]) and {
                    "Stimulus shown", "Walk"} <= set(shown["events"]) else None

            shown = until(complete, "channels and events on the page")
            self.assertEqual(shown["state"], "recording")
            # The token left the address bar once the page had it.
            self.assertEqual(shown["url"], self.server.url + "/")
            if os.environ.get("LUM_LIVE_SCREENSHOT"):
                browser.screenshot(os.environ["LUM_LIVE_SCREENSHOT"])
        finally:
            browser.end()
        self.assertEqual(self.server.control.stop()["recording"]["result"]["problems"], [])

    def test_the_buttons_start_mark_and_stop_a_recording(self):
        browser = Browser(self.scratch, f"{self.server.url}/#token={self.server.token}")
        try:
            until(lambda: browser.evaluate(
                "document.querySelectorAll('#plugins input').length") == 2, "the plug-ins")
            browser.evaluate("document.querySelectorAll('#plugins input').forEach("
                             "(box) => box.click()); document.getElementById('start').click()")
            until(lambda: json.loads(browser.evaluate(SHOWN))["state"] == "recording",
                  "a recording on the page")
            browser.evaluate("document.getElementById('marker-name').value = 'Pressed';"
                             "document.getElementById('marker').click()")
            try:
                until(lambda: "Pressed" in json.loads(browser.evaluate(SHOWN))["events"],
                      "the marker on the page")
            except AssertionError as error:
                raise AssertionError(f"{error}; the page shows {browser.evaluate(SHOWN)}")
            browser.evaluate("document.getElementById('stop').click()")
            until(lambda: json.loads(browser.evaluate(SHOWN))["state"] == "finished",
                  "the recording finished")
        finally:
            browser.end()
        recording = self.server.control.recordings()[0]
        self.assertEqual(recording["state"], "complete")
        names = [m[0] for m in self.server.markers(self.server.out / recording["name"])]
        self.assertEqual(names, ["Pressed"])


if __name__ == "__main__":
    unittest.main()
