"""Cost of a plug-in on another machine: the probe (384 ch x 30 kHz) recorded through
lumplg agent over the loopback, beside the same recording in-process and isolated.

    sudo python3 bench/remote_cost.py [--build build/release] [--seconds 10] [--json FILE]

Runs in a network namespace of its own (so needs root), whose loopback carries nothing but
this recording: its byte count is what crossed the wire (TLS records with their TCP/IP
headers). CPU is counted per process as its user's `time` sees it: the host (`lumplg record`),
the agent (its TLS and relay) and the surrogate the agent started, less the probe's own
generation, which the probe measures in its GetData. --json also writes the figures in the
form of the benchmark programs' results, for bench/run's table. Not part of the test suite.
"""

import argparse
import json
import os
import pathlib
import re
import resource
import subprocess
import sys
import tempfile
import time

CHANNELS, RATE = 384, 30000


def ticks_of(pid):
    """CPU seconds of a live process: its own, and its reaped children's."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    hz = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / hz, (int(fields[13]) + int(fields[14])) / hz


def loopback_bytes(namespace):
    out = subprocess.run(["ip", "netns", "exec", namespace, "cat",
                          "/sys/class/net/lo/statistics/tx_bytes"], capture_output=True,
                         text=True, check=True).stdout
    return int(out)


def generation(file):
    return float(file.read_text()) if file.exists() and file.read_text().strip() else 0.0


class Bench:
    def __init__(self, build, scratch, namespace, seconds):
        self.bin = build / "bin"
        self.lib = build / "lib"
        self.scratch = scratch
        self.namespace = namespace
        self.seconds = seconds

    def env(self, name, cpu_file):
        return dict(os.environ, LUMPLG_REGISTRY=str(self.scratch / f"{name}.db"),
                    LUMPLG_KEYS=str(self.scratch / f"{name}-keys"), LUM_PROBE_CPU_FILE=str(cpu_file),
                    LUM_PROBE_CHANNELS=str(CHANNELS), LUM_PROBE_RATE=str(RATE))

    def lumplg(self, env, *args, **kwargs):
        return ["ip", "netns", "exec", self.namespace, str(self.bin / "lumplg"), *map(str, args)]

    def run(self, env, *args):
        done = subprocess.run(self.lumplg(env, *args), env=env, capture_output=True, text=True)
        if done.returncode != 0:
            raise SystemExit(f"lumplg {' '.join(map(str, args))}: {done.stdout}{done.stderr}")
        return done.stdout

    def record(self, env, out, *options):
        """Host CPU seconds (with its own surrogates) and the recording's exit status."""
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        done = subprocess.run(self.lumplg(env, "record", "--seconds", self.seconds, "--out", out,
                                          "--plugin", f"Tests.Probe{CHANNELS}", *options),
                              env=env, capture_output=True, text=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        return cpu, done.returncode, after.ru_maxrss

    def local(self, isolated):
        name = "isolated" if isolated else "in-process"
        cpu_file = self.scratch / f"{name}.cpu"
        env = self.env(name, cpu_file)
        self.run(env, "register", self.lib / "libprobe_server.so")
        cpu, status, _ = self.record(env, self.scratch / name, *(["--isolate"] if isolated else []))
        return {"host_cpu": cpu - generation(cpu_file), "status": status}

    def remote(self):
        agent_cpu_file = self.scratch / "agent.cpu"
        agent_env = self.env("agent", agent_cpu_file)
        host_env = self.env("host", self.scratch / "host.cpu")
        self.run(agent_env, "register", self.lib / "libprobe_server.so")
        host_print = re.search(r"SHA256:[0-9a-f]{64}", self.run(host_env, "keys")).group(0)
        self.run(agent_env, "keys")
        authorised = self.scratch / "authorised"
        authorised.write_text(host_print + "\n")
        agent = subprocess.Popen(self.lumplg(agent_env, "agent", "--listen", "127.0.0.1:7811",
                                             "--authorized", authorised),
                                 env=agent_env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 text=True)
        try:
            if "listening on" not in agent.stdout.readline():
                raise SystemExit("the agent did not start")
            self.run(host_env, "register", "--remote", "127.0.0.1:7811", "--agent-cert",
                     self.scratch / "agent-keys" / "cert.pem", f"Tests.Probe{CHANNELS}")
            wire_before = loopback_bytes(self.namespace)
            agent_before = ticks_of(agent.pid)
            host_cpu, status, _ = self.record(host_env, self.scratch / "remote")
            wire = loopback_bytes(self.namespace) - wire_before
            deadline = time.monotonic() + 30
            while subprocess.run(["pgrep", "-P", str(agent.pid)], capture_output=True).stdout:
                if time.monotonic() > deadline:
                    raise SystemExit("the agent's surrogate did not end")
                time.sleep(0.1)
            agent_after = ticks_of(agent.pid)
        finally:
            agent.terminate()
            agent.wait()
        samples = CHANNELS * RATE * float(self.seconds)
        return {"host_cpu": host_cpu, "status": status,
                "agent_cpu": agent_after[0] - agent_before[0],
                "surrogate_cpu": agent_after[1] - agent_before[1] - generation(agent_cpu_file),
                "wire_bytes": wire, "bytes_per_sample": wire / samples}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release", type=pathlib.Path)
    parser.add_argument("--seconds", default="10")
    parser.add_argument("--json", type=pathlib.Path)
    args = parser.parse_args()
    namespace = f"lumbench{os.getpid()}"
    subprocess.run(["ip", "netns", "add", namespace], check=True)
    try:
        subprocess.run(["ip", "-n", namespace, "link", "set", "lo", "up"], check=True)
        with tempfile.TemporaryDirectory(prefix="lumplg-remote-cost-") as scratch:
            bench = Bench(args.build.resolve(), pathlib.Path(scratch), namespace, args.seconds)
            figures = {"in-process": bench.local(False), "isolated": bench.local(True),
                       "remote": bench.remote()}
    finally:
        subprocess.run(["ip", "netns", "del", namespace])
    length = float(args.seconds)
    for name, f in figures.items():
        shares = ", ".join(f"{k[:-4]} {100 * v / length:.1f} % of a core"
                           for k, v in f.items() if k.endswith("_cpu"))
        extra = f", {f['bytes_per_sample']:.2f} bytes/sample on the wire" if "wire_bytes" in f else ""
        print(f"{name}: {shares}{extra}, exit {f['status']}")
    if args.json:
        benchmarks = [dict(name=f"remote_cost/{name}", run_type="iteration", iterations=1,
                           real_time=length, cpu_time=f["host_cpu"], time_unit="s",
                           **{k: v for k, v in f.items()}) for name, f in figures.items()]
        args.json.write_text(json.dumps({"benchmarks": benchmarks}, indent=1))


if __name__ == "__main__":
    main()
