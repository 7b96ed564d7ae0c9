"""lumplg serve end to end over real HTTP, driven through the Python client and raw sockets."""
import csv
import http.client
import io
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from lumplugin_control import Control, ControlError
from websocket_client import WebSocket

BIN = pathlib.Path(os.environ["LUM_BIN_DIR"])
LIB = pathlib.Path(os.environ["LUM_TEST_SERVER_DIR"])
PLUGINS = ["Samples.ScriptedEvents", "Samples.SyntheticSignals"]


class Server:
    """One lumplg serve on a free loopback port, in a scratch folder of its own."""

    def __init__(self, scratch, listen="127.0.0.1:0", tls=None):
        """tls: (certificate, key) files to serve HTTPS with."""
        self.scratch = scratch
        self.out = scratch / "out"
        self.out.mkdir()
        self.env = dict(os.environ, LUMPLG_REGISTRY=str(scratch / "registry.db"))
        for server in ("libscripted_events.so", "libsynthetic_signals.so"):
            self.lumplg("register", LIB / server)
        options = ["--tls-cert", tls[0], "--tls-key", tls[1]] if tls else []
        self.process = subprocess.Popen(
            [str(BIN / "lumplg"), "serve", "--listen", listen, "--out-root", str(self.out),
             *map(str, options)],
            env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = self.process.stdout.readline()
        match = re.search(r"listening on [^ ]*:(\d+);", first)
        if match is None:
            self.process.kill()
            raise AssertionError(first + self.process.stderr.read())
        self.page = self.process.stdout.readline().strip()
        self.port = int(match.group(1))
        self.url = f"{'https' if tls else 'http'}://127.0.0.1:{self.port}"
        self.token = (scratch / "lumplg-serve.token").read_text().strip()
        self.control = Control(self.url, token=self.token, cafile=tls[0] if tls else None)

    def lumplg(self, *args):
        done = subprocess.run([str(BIN / "lumplg"), *map(str, args)], env=self.env,
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise AssertionError(f"lumplg {' '.join(map(str, args))} exited {done.returncode}:\n"
                                 f"{done.stdout}{done.stderr}")
        return done.stdout

    def markers(self, folder):
        rows = csv.DictReader(io.StringIO(self.lumplg("export", folder / "Markers.zrs")))
        return [(row["first_name"], row["third_name"], row["item_names"], row["value_names"],
                 row["comment"], int(row["time_offset_us"])) for row in rows]

    def request(self, method, path, body=None, headers=None):
        """The status and JSON answer of one request on a connection of its own."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        sent = {"Authorization": "Bearer " + self.token}
        sent.update(headers or {})
        connection.request(method, path, body=body, headers=sent)
        answer = connection.getresponse()
        status, text = answer.status, answer.read()
        connection.close()
        return status, json.loads(text)

    def events(self, headers=None):
        """A listener of /api/v1/events."""
        return WebSocket("127.0.0.1", self.port, "/api/v1/events", headers=headers)

    def end(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        self.process.communicate(timeout=60)


class ServeTest(unittest.TestCase):
    def setUp(self):
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="lum-serve-"))
        self.server = Server(self.scratch)
        self.control = self.server.control

    def tearDown(self):
        self.server.end()
        shutil.rmtree(self.scratch)

    def test_start_markers_stop_status(self):
        started = self.control.start(PLUGINS, name="run1", subject="01", task="rest")["recording"]
        self.assertEqual(started["state"], "recording")
        self.assertEqual(started["folder"], str(self.server.out / "run1"))
        self.assertEqual(self.control.status()["server"]["state"], "recording")
        self.control.marker("Stimulus", third="Subject A",
                            items={"Speed": 1.5, "Condition": "outdoor"}, comment="first")
        self.control.marker("Response", time=0.25)
        stopped = self.control.stop()["recording"]
        self.assertEqual(stopped["state"], "finished")
        self.assertEqual(stopped["exit_status"], 2)  # stopped before its length, all saved
        self.assertEqual(stopped["result"]["stopped_by"], "request")
        counts = {plugin["name"]: plugin["count"] for plugin in stopped["result"]["plugins"]}
        self.assertEqual(counts["Markers"], 2)
        markers = self.server.markers(self.server.out / "run1")
        self.assertEqual([m[:5] for m in markers],
                         [("Stimulus", "Subject A", "Condition (outdoor)", "Speed", "first"),
                          ("Response", "", "", "", "")])
        self.assertEqual(markers[1][5], 250000)
        status = self.control.status()
        self.assertEqual(status["server"]["state"], "idle")
        self.assertEqual(status["recording"]["result"]["state"], "finished")
        listed = {r["name"]: r for r in self.control.recordings()}
        self.assertEqual(listed["run1"]["state"], "complete")
        report = json.loads((self.server.out / "run1" / "recording.json").read_text())
        self.assertEqual(report["labels"], {"subject": "01", "task": "rest"})
        self.assertIn("Markers.zrs", listed["run1"]["files"])
        self.assertEqual(self.server.request("GET", "/api/v1/recordings/run1")[1]
                         ["recording.json"]["state"], "complete")
        with self.assertRaises(ControlError) as refused:
            self.control.marker("After the stop")
        self.assertEqual(refused.exception.status, 409)

    def test_bad_input_is_refused_and_the_recording_goes_on(self):
        self.control.start(PLUGINS, name="running")
        self.control.marker("Before")
        # Answered from its length alone: nothing of the body is read.
        big = {"Content-Length": str(2 << 20)}
        cases = [
            ("POST", "/api/v1/recordings/current/markers", "{not json", 400, "no valid JSON"),
            ("POST", "/api/v1/recordings/current/markers", '{"name": "a", "colour": 1}', 400,
             'unknown field "colour"'),
            ("POST", "/api/v1/recordings/current/markers", '{"name": 5}', 400, '"name" must be'),
            ("POST", "/api/v1/recordings/current/markers", '{"third": "x"}', 400, "needs a name"),
            ("POST", "/api/v1/recordings/current/markers", '{"name": "a", "time": -1}', 400,
             "time must be"),
            ("POST", "/api/v1/recordings/current/markers", '{"name": "a", "items": {"k": []}}',
             400, 'item "k"'),
            ("POST", "/api/v1/recordings/current/markers", (None, big), 413, "larger than 1 MiB"),
            ("POST", "/api/v1/recordings", '{"plugins": []}', 400, "empty"),
            ("POST", "/api/v1/recordings", "{}", 400, "missing"),
            ("POST", "/api/v1/recordings", '{"plugins": ["A"], "seconds": "1"}', 400,
             '"seconds" must be'),
            ("POST", "/api/v1/recordings", '{"plugins": ["A"], "name": "../escape"}', 400,
             "no plain folder name"),
            ("POST", "/api/v1/recordings", '{"plugins": ["A"], "name": ".events"}', 400,
             "no plain folder name"),
            ("POST", "/api/v1/recordings", json.dumps({"plugins": PLUGINS}), 409, "runs already"),
            ("GET", "/api/v1/recordings/..%2F..%2Fetc", None, 400, "no plain folder name"),
            ("GET", "/api/v1/nothing", None, 404, "no such resource"),
            ("DELETE", "/api/v1/recordings/current/stop", None, 405, "use GET or POST"),
        ]
        for method, path, body, status, message in cases:
            with self.subTest(path=path, body=body):
                body, headers = body if isinstance(body, tuple) else (body, None)
                answer = self.server.request(method, path, body, headers)
                self.assertEqual(answer[0], status)
                self.assertIn(message, answer[1]["error"])
        self.assertEqual(sorted(p.name for p in self.server.out.iterdir()), ["running"])
        self.control.marker("After")
        stopped = self.control.stop()["recording"]
        self.assertEqual(stopped["result"]["problems"], [])
        self.assertEqual([m[0] for m in self.server.markers(self.server.out / "running")],
                         ["Before", "After"])

    def test_an_unknown_plugin_is_refused_with_nothing_recorded(self):
        with self.assertRaises(ControlError) as refused:
            self.control.start(["No.Such.Plugin"], name="unknown")
        self.assertEqual(refused.exception.status, 400)
        self.assertIn("No.Such.Plugin", refused.exception.message)
        self.assertEqual(self.control.status()["server"]["state"], "idle")

    def test_without_the_token_nothing_is_done(self):
        for headers in ({}, {"Authorization": "Bearer " + "0" * 64},
                        {"Authorization": self.server.token}):
            with self.subTest(headers=headers):
                connection = http.client.HTTPConnection("127.0.0.1", self.server.port)
                connection.request("POST", "/api/v1/recordings",
                                   json.dumps({"plugins": PLUGINS, "name": "sneaky"}), headers)
                answer = connection.getresponse()
                self.assertEqual(answer.status, 401)
                self.assertIn("Bearer", json.load(answer)["error"])
                connection.close()
        self.assertEqual(list(self.server.out.iterdir()), [])
        self.assertEqual(self.control.status()["server"]["state"], "idle")
        self.assertEqual(os.stat(self.scratch / "lumplg-serve.token").st_mode & 0o777, 0o600)

    def test_two_clients_at_once_and_one_killed_mid_request(self):
        self.control.start(PLUGINS, name="busy")
        # A client that sends half a body and goes away changes nothing.
        half = socket.create_connection(("127.0.0.1", self.server.port))
        half.sendall(b"POST /api/v1/recordings/current/markers HTTP/1.1\r\nHost: x\r\n"
                     b"Authorization: Bearer " + self.server.token.encode() +
                     b"\r\nContent-Length: 100\r\n\r\n{\"name\": \"Half")
        half.close()
        errors = []

        def send(client):
            try:
                for i in range(15):
                    self.control.marker(f"{client}-{i}")
            except Exception as error:  # reported below, on the test's thread
                errors.append(error)

        threads = [threading.Thread(target=send, args=(c,)) for c in ("a", "b")]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(errors, [])
        self.control.stop()
        names = [m[0] for m in self.server.markers(self.server.out / "busy")]
        self.assertEqual(sorted(names), sorted(f"{c}-{i}" for c in "ab" for i in range(15)))

    def test_events_tell_states_and_markers_as_they_happen(self):
        listeners = [self.server.events(), self.server.events(
            {"Authorization": "Bearer " + self.server.token})]
        listeners[0].send_json({"token": self.server.token})
        for listener in listeners:
            self.assertEqual(listener.receive_json()["status"]["server"]["state"], "idle")
        self.control.start(PLUGINS, name="told")
        self.control.marker("Seen", time=0.5)
        self.control.stop()
        for listener in listeners:
            told = []
            while not told or told[-1]["type"] != "ended":
                told.append(listener.receive_json())
            states = [m["state"] for m in told if m["type"] == "state"]
            self.assertEqual(states[:2], ["starting", "recording"])
            self.assertEqual(states[-1], "finished")
            self.assertIn({"name": "Seen", "time_s": 0.5},
                          [m["marker"] for m in told if m["type"] == "marker"])
            self.assertEqual(told[-1]["exit_status"], 2)
            seqs = [m["seq"] for m in told]
            self.assertEqual(seqs, list(range(seqs[0], seqs[0] + len(seqs))))
            listener.close()

    def test_events_without_the_token_tell_nothing(self):
        cases = [({"Authorization": "Bearer " + "0" * 64}, None, 401),
                 (None, {"token": "0" * 64}, 101),
                 (None, {"view": {"seconds": 10, "columns": 50}}, 101),
                 (None, "not json", 101)]
        for headers, first, status in cases:
            with self.subTest(headers=headers, first=first):
                listener = self.server.events(headers)
                self.assertEqual(listener.status, status)
                if status == 101:
                    listener.send(first if isinstance(first, str) else json.dumps(first))
                    self.assertIn("token", listener.receive_json()["error"])
                    self.assertIsNone(listener.receive())
                    self.assertEqual(listener.closed, 1008)
                listener.close()

    def test_the_live_view_shows_what_is_on_disk(self):
        listener = self.server.events()
        listener.send_json({"token": self.server.token, "view": {"seconds": 10, "columns": 100}})
        self.control.start(PLUGINS, name="viewed")
        self.control.marker("Seen")
        # The view is read from the files as they are written: wait for the marker's journal
        # and the channels' samples to reach it.
        deadline = time.monotonic() + 30
        view = None
        while time.monotonic() < deadline:
            message = listener.receive_json()
            if message["type"] != "view":
                continue
            view = message
            channels = {c["name"]: c for c in view["channels"]}
            points = [p["name"] for p in view["points"]]
            if "Seen" in points and view["to_s"] > 2.5 and all(
                    channels.get(n, {}).get("last") is not None for n in ("ECG", "EDA", "Resp")):
                break
        self.assertIn("Seen", [p["name"] for p in view["points"]])
        ecg = {c["name"]: c for c in view["channels"]}["ECG"]
        self.assertEqual((ecg["unit"], ecg["rate"], ecg["plugin"]), ("mV", 256, "Synthetic Signals"))
        self.assertEqual(len(ecg["low"]), 100)
        levels = [v for v in ecg["low"] + ecg["high"] if v is not None]
        self.assertTrue(levels and min(levels) >= 0 and max(levels) <= 1000)
        # The dropout of the sample plug-in (1.2 to 1.5 s) is a stretch without values.
        self.assertTrue(any(a <= 1.3 and b >= 1.4 for a, b in ecg["gaps"]), ecg["gaps"])
        for bad in ({"view": {"seconds": 0, "columns": 50}}, {"colour": 1}):
            listener.send_json(bad)
            while (message := listener.receive_json())["type"] != "error":
                pass
        listener.close()
        self.assertEqual(self.control.stop()["recording"]["result"]["problems"], [])

    def test_too_many_connections_are_refused(self):
        idle = [socket.create_connection(("127.0.0.1", self.server.port)) for _ in range(16)]
        try:
            status, answer = self.server.request("GET", "/api/v1/status")
            self.assertEqual(status, 429)
            self.assertIn("too many connections", answer["error"])
        finally:
            for connection in idle:
                connection.close()

    def test_sigterm_stops_and_saves_the_recording(self):
        self.control.start(PLUGINS, name="signalled")
        self.control.marker("Last")
        self.server.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.server.process.wait(timeout=60), 2)
        report = json.loads((self.server.out / "signalled" / "recording.json").read_text())
        self.assertEqual((report["state"], report["stopped_by"]), ("complete", "SIGTERM"))
        self.assertEqual([m[0] for m in self.server.markers(self.server.out / "signalled")],
                         ["Last"])

    def test_markers_are_recovered_after_kill_9(self):
        self.control.start(PLUGINS, name="killed")
        for name in ("One", "Two"):
            self.control.marker(name)
        self.server.process.send_signal(signal.SIGKILL)
        self.server.process.wait(timeout=60)
        self.server.lumplg("recover", self.server.out / "killed")
        self.assertEqual([m[0] for m in self.server.markers(self.server.out / "killed")],
                         ["One", "Two"])


if __name__ == "__main__":
    unittest.main()


class ServeTlsTest(unittest.TestCase):
    """HTTPS with a self-signed certificate made here; only then an address that other
    machines could reach."""

    def setUp(self):
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="lum-serve-tls-"))
        self.cert, self.key = self.scratch / "cert.pem", self.scratch / "key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", str(self.key), "-out", str(self.cert)],
                       check=True, capture_output=True)

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def test_https_on_every_interface_with_a_certificate(self):
        server = Server(self.scratch, listen="0.0.0.0:0", tls=(self.cert, self.key))
        try:
            self.assertTrue(server.page.startswith("https://"), server.page)
            self.assertEqual(server.control.status()["server"]["state"], "idle")
            # Plain HTTP on the same port gets no answer.
            plain = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
            with self.assertRaises((http.client.HTTPException, OSError)):
                plain.request("GET", "/api/v1/status")
                plain.getresponse()
            plain.close()
        finally:
            server.end()

    def test_an_address_others_reach_needs_tls_and_tls_needs_both_files(self):
        env = dict(os.environ, LUMPLG_REGISTRY=str(self.scratch / "registry.db"))
        cases = [(["--listen", "0.0.0.0:0"], "--tls-cert and --tls-key"),
                 (["--listen", "127.0.0.1:0", "--tls-cert", str(self.cert)], "go together"),
                 (["--listen", "127.0.0.1:0", "--tls-cert", str(self.key), "--tls-key",
                   str(self.key)], "cannot use the TLS certificate")]
        for options, message in cases:
            with self.subTest(options=options):
                refused = subprocess.run(
                    [str(BIN / "lumplg"), "serve", "--out-root", str(self.scratch), *options],
                    env=env, capture_output=True, text=True, timeout=60)
                self.assertEqual(refused.returncode, 1)
                self.assertIn(message, refused.stderr)
