"""Plug-ins served by lumplg agent in one network namespace and recorded by a host in another,
joined by a veth pair: the same data as in-process, under delay, partition, refused
certificates and a killed agent or host. Needs root (namespaces, nftables); skipped without.
"""
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import lumplugin_reader

BIN = pathlib.Path(os.environ["LUM_BIN_DIR"])
LIB = pathlib.Path(os.environ["LUM_TEST_SERVER_DIR"])
HERE = pathlib.Path(__file__).parent
SERVERS = ["libscripted_events.so", "libsynthetic_signals.so", "libtest_data_server.so"]
PLUGINS = ["Samples.ScriptedEvents", "Samples.SyntheticSignals", "Tests.DataServer"]
AGENT_IP, HOST_IP, PORT = "10.231.0.1", "10.231.0.2", 7811
AGENT = f"{AGENT_IP}:{PORT}"
FINGERPRINT = re.compile(r"SHA256:[0-9a-f]{64}")
SKIP = 77


def can_make_namespaces():
    if os.geteuid() != 0 or shutil.which("ip") is None or shutil.which("nft") is None:
        return False
    name = f"lumprobe{os.getpid()}"
    made = subprocess.run(["ip", "netns", "add", name], capture_output=True).returncode == 0
    if made:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)
    return made


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {seconds} s: {what}")
        time.sleep(0.05)


class Namespaces:
    """Two network namespaces joined by a veth pair: AGENT_IP in one, HOST_IP in the other."""

    def __init__(self):
        tag = os.getpid()
        self.agent, self.host = f"lumagent{tag}", f"lumhost{tag}"
        for ns in (self.agent, self.host):
            self.ip("netns", "add", ns)
            self.ip("-n", ns, "link", "set", "lo", "up")
        self.ip("link", "add", f"lumva{tag}", "netns", self.agent, "type", "veth", "peer", "name",
                f"lumvh{tag}", "netns", self.host)
        self.ip("-n", self.agent, "addr", "add", f"{AGENT_IP}/30", "dev", f"lumva{tag}")
        self.ip("-n", self.host, "addr", "add", f"{HOST_IP}/30", "dev", f"lumvh{tag}")
        self.ip("-n", self.agent, "link", "set", f"lumva{tag}", "up")
        self.ip("-n", self.host, "link", "set", f"lumvh{tag}", "up")

    @staticmethod
    def ip(*args):
        subprocess.run(["ip", *args], check=True, capture_output=True)

    def close(self):
        for ns in (self.agent, self.host):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)

    def partition(self, cut):
        """Drops every packet that reaches the agent's namespace, or lets them through again."""
        if cut:
            script = ("table inet lumcut { chain input { type filter hook input priority 0; "
                      f"ip saddr {HOST_IP} drop; }}; }}")
            subprocess.run(["ip", "netns", "exec", self.agent, "nft", "-f", "-"], input=script,
                           text=True, check=True)
        else:
            subprocess.run(["ip", "netns", "exec", self.agent, "nft", "delete", "table", "inet",
                            "lumcut"], check=True)


class Installation:
    """One machine's lumplg: a registry and keys of its own."""

    def __init__(self, folder, namespace):
        folder.mkdir()
        self.folder, self.namespace = folder, namespace
        self.env = dict(os.environ, LUMPLG_REGISTRY=str(folder / "registry.db"),
                        LUMPLG_KEYS=str(folder / "keys"))
        self.fingerprint = FINGERPRINT.search(self.run("keys").stdout).group(0)
        self.certificate = folder / "keys" / "cert.pem"

    def command(self, *args):
        return ["ip", "netns", "exec", self.namespace, str(BIN / "lumplg"), *map(str, args)]

    def run(self, *args, check=True, timeout=120):
        done = subprocess.run(self.command(*args), env=self.env, capture_output=True, text=True,
                              timeout=timeout)
        if check and done.returncode != 0:
            raise AssertionError(f"lumplg {' '.join(map(str, args))} exited {done.returncode}:\n"
                                 f"{done.stdout}{done.stderr}")
        return done

    def record(self, out, *options, check=True):
        args = ["record", "--out", out, "--seconds", "3", "--wait-limit", "15"]
        for plugin in PLUGINS:
            args += ["--plugin", plugin]
        return self.run(*args, *options, check=check)


class Agent:
    """lumplg agent of an installation, serving the hosts authorised."""

    def __init__(self, installation, authorised, listen=AGENT):
        self.installation = installation
        self.log = installation.folder / "agent.log"
        self.authorised = installation.folder / "authorised-hosts"
        self.authorised.write_text("".join(f"{f} host\n" for f in authorised))
        self.listen = listen
        self.start()

    def start(self):
        with open(self.log, "a") as log:
            self.process = subprocess.Popen(
                self.installation.command("agent", "--listen", self.listen, "--authorized",
                                          self.authorised),
                env=self.installation.env, stdout=log, stderr=subprocess.STDOUT)
        wait_for(lambda: "listening on" in self.log.read_text() or self.process.poll() is not None,
                 30, "the agent listens")
        if self.process.poll() is not None:
            raise AssertionError("the agent ended:\n" + self.log.read_text())

    def surrogates(self):
        return subprocess.run(["pgrep", "-P", str(self.process.pid), "-f", "lumplg-surrogate"],
                              capture_output=True, text=True).stdout.split()

    def kill(self):
        self.process.kill()
        self.process.wait()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.kill()


def events_of(folder):
    recording = lumplugin_reader.load(folder)
    table = recording.events
    return sorted(zip(table["first_name"], table["third_name"], table["time"]),
                  key=lambda row: (row[2], row[0], row[1]))


def samples_of(folder):
    """Per channel (by file name), the values the recording holds, value-less ones as NaN."""
    recording = lumplugin_reader.load(folder)
    return {pathlib.Path(channel.file).name: channel.values for channel in recording.channels}


def first_sample_times(folder):
    """Per channel, seconds from the recording's start to its first sample."""
    recording = lumplugin_reader.load(folder)
    return {pathlib.Path(channel.file).name: channel.offset for channel in recording.channels}


@unittest.skipUnless(can_make_namespaces(), "needs root, ip and nft")
class RemoteNetworkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = pathlib.Path(tempfile.mkdtemp(prefix="lumplg-network-"))
        cls.net = Namespaces()
        cls.agent_side = Installation(cls.scratch / "agent", cls.net.agent)
        cls.host_side = Installation(cls.scratch / "host", cls.net.host)
        for server in SERVERS:
            cls.agent_side.run("register", LIB / server)
        cls.agent = Agent(cls.agent_side, [cls.host_side.fingerprint])
        for plugin in PLUGINS:
            cls.host_side.run("register", "--remote", AGENT, "--agent-cert",
                              cls.agent_side.certificate, plugin)
        # The reference: the same servers in process, on the host's side.
        cls.local = Installation(cls.scratch / "local", cls.net.host)
        for server in SERVERS:
            cls.local.run("register", LIB / server)
        cls.reference = cls.scratch / "in-process"
        cls.local.record(cls.reference)

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()
        cls.net.close()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def out(self, name):
        return self.scratch / name

    def assert_same_data(self, folder, tolerance_s):
        ours, theirs = events_of(folder), events_of(self.reference)
        self.assertEqual([row[:2] for row in ours], [row[:2] for row in theirs])
        for mine, reference in zip(ours, theirs):
            self.assertAlmostEqual(mine[2], reference[2], delta=tolerance_s, msg=str(mine))
        ours, theirs = samples_of(folder), samples_of(self.reference)
        self.assertEqual(sorted(ours), sorted(theirs))
        for name, values in ours.items():
            common = min(len(values), len(theirs[name]))
            self.assertGreater(common, 0, name)
            # Value-less samples are NaN in both, at the same places.
            same = (values[:common] == theirs[name][:common]) | (
                (values[:common] != values[:common]) & (theirs[name][:common] != theirs[name][:common]))
            self.assertTrue(same.all(), name)
        ours, theirs = first_sample_times(folder), first_sample_times(self.reference)
        for name, offset in ours.items():
            self.assertAlmostEqual(offset, theirs[name], delta=tolerance_s, msg=name)

    def test_remote_plugins_record_what_they_record_in_process(self):
        listed = json.loads(self.host_side.run("list", "--json").stdout)
        self.assertTrue(all(p["activation"] == f"remote {AGENT}" for p in listed), listed)
        folder = self.out("remote")
        self.host_side.record(folder)
        report = json.loads((folder / "recording.json").read_text())
        self.assertTrue(all(p["activation"] == f"remote {AGENT}" for p in report["plugins"]))
        self.assert_same_data(folder, 0.002)

    def test_under_fifty_ms_each_way_times_land_as_in_process(self):
        relay = subprocess.Popen(
            ["ip", "netns", "exec", self.net.host, sys.executable, HERE / "delay_relay.py",
             "127.0.0.1:0", AGENT, "50"], stdout=subprocess.PIPE, text=True)
        try:
            relayed = re.search(r"relaying on (\S+)", relay.stdout.readline()).group(1)
            delayed = Installation(self.scratch / "delayed", self.net.host)
            shutil.copy(self.host_side.folder / "keys" / "key.pem", delayed.folder / "keys")
            shutil.copy(self.host_side.folder / "keys" / "cert.pem", delayed.folder / "keys")
            for plugin in PLUGINS:
                delayed.run("register", "--remote", relayed, "--agent-cert",
                            self.agent_side.certificate, plugin)
            folder = self.out("delayed")
            delayed.record(folder)
        finally:
            relay.kill()
            relay.wait()
            relay.stdout.close()
        self.assert_same_data(folder, 0.002)
        report = json.loads((folder / "recording.json").read_text())
        offsets = [m for clock in report["clocks"] for m in clock["measurements"]]
        self.assertTrue(offsets)
        # Both namespaces share one clock: whatever offset is measured is the error.
        worst = max(abs(m["offset_us"]) for m in offsets)
        print(f"clock offset error under 50 ms each way: at most {worst} us", file=sys.stderr)
        # A bound for gross errors (a delay taken for an offset), not the figure: on a loaded
        # machine the relay's own wake-ups add some milliseconds to one way or the other.
        self.assertLess(worst, 20_000)
        self.assertGreater(min(m["round_trip_us"] for m in offsets), 100_000)

    def test_a_partition_is_an_outage_and_the_host_does_not_hang(self):
        folder = self.out("partitioned")
        started = time.monotonic()
        recording = subprocess.Popen(
            self.host_side.command("record", "--out", folder, "--seconds", "6", "--wait-limit", "5",
                                   "--call-timeout", "2", "--plugin", "Samples.SyntheticSignals",
                                   "--plugin", "Samples.ScriptedEvents"),
            env=self.host_side.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        wait_for(lambda: folder.exists() and any(folder.glob("*.pbi")), 30, "the recording starts")
        time.sleep(1)  # some data before the cut, so that the outage lies inside the recording
        self.net.partition(True)
        try:
            output, _ = recording.communicate(timeout=90)
        finally:
            self.net.partition(False)
        self.assertEqual(recording.returncode, 3, output)
        self.assertLess(time.monotonic() - started, 60)
        report = json.loads((folder / "recording.json").read_text())
        causes = [o["cause"] for o in report["outages"]]
        self.assertTrue(causes and all(f"connection to {AGENT} lost" in c or "no answer" in c
                                       for c in causes), causes)
        wait_for(lambda: not self.agent.surrogates(), 30, "the agent ends the cut host's surrogates")

    def test_unknown_certificates_are_refused_on_either_side(self):
        stranger = Installation(self.scratch / "stranger", self.net.host)
        refused = stranger.run("register", "--remote", AGENT, "--agent-cert",
                               self.agent_side.certificate, PLUGINS[0], check=False)
        self.assertNotEqual(refused.returncode, 0)
        wait_for(lambda: stranger.fingerprint in self.agent.log.read_text(), 10,
                 "the agent names the refused host by its fingerprint")
        impostor = Installation(self.scratch / "impostor", self.net.agent)
        wrong = self.host_side.run("register", "--remote", AGENT, "--agent-cert",
                                   impostor.certificate, PLUGINS[0], check=False)
        self.assertNotEqual(wrong.returncode, 0)
        self.assertIn("certificate", wrong.stdout + wrong.stderr)

    def test_a_killed_agent_is_an_outage_and_restart_reconnects(self):
        folder = self.out("agent-killed")
        recording = subprocess.Popen(
            self.host_side.command("record", "--out", folder, "--seconds", "6", "--wait-limit", "15",
                                   "--restart", "--plugin", "Samples.SyntheticSignals"),
            env=self.host_side.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        wait_for(lambda: folder.exists() and any(folder.glob("*.pbi")), 30, "the recording starts")
        time.sleep(1.5)
        self.agent.kill()
        self.agent.start()
        output, _ = recording.communicate(timeout=120)
        self.assertEqual(recording.returncode, 3, output)
        report = json.loads((folder / "recording.json").read_text())
        self.assertTrue(any("restarted" in o["cause"] for o in report["outages"]), report["outages"])
        values = samples_of(folder)
        heart = values["Synthetic Signals c1.pbi"]
        self.assertTrue((heart != heart).any(), "the outage is value-less samples")
        self.assertTrue((heart == heart)[-10:].all(), "samples after the restart")

    def test_remote_plugins_keep_their_settings_on_their_own_machine(self):
        folder = self.agent_side.folder / "plugins" / "Samples.SyntheticSignals"
        folder.mkdir(parents=True, exist_ok=True)
        settings = folder / "signals.json"
        settings.write_text(json.dumps({"channels": [{"id": 7, "kind": "heart", "rate": 100}]}))
        try:
            out = self.out("agent-settings")
            self.host_side.run("record", "--out", out, "--seconds", "1", "--plugin",
                               "Samples.SyntheticSignals")
        finally:
            settings.unlink()
        self.assertEqual(sorted(p.name for p in out.glob("*.pbi")), ["Synthetic Signals c7.pbi"])

    def test_a_killed_host_leaves_no_surrogate_behind(self):
        folder = self.out("host-killed")
        recording = subprocess.Popen(
            self.host_side.command("record", "--out", folder, "--seconds", "30",
                                   "--plugin", "Samples.SyntheticSignals"),
            env=self.host_side.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: self.agent.surrogates(), 30, "the agent runs the host's surrogate")
        recording.send_signal(signal.SIGKILL)
        recording.wait()
        wait_for(lambda: not self.agent.surrogates(), 30, "the agent ends the surrogate")


if __name__ == "__main__":
    if not can_make_namespaces():
        print("SKIP: needs root, ip and nft", file=sys.stderr)
        sys.exit(SKIP)
    unittest.main()
