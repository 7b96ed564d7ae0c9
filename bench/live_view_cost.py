#!/usr/bin/env python3
"""The cost of the live page of lumplg serve: the server process's CPU (user + system of all its
threads, from /proc/PID/stat) while it records, with no page open and with one listener that
asks for the live view as the page does (10 s window, 300 columns, once a second). Recordings of
the 384-channel 30 kHz probe (tests/plugins/probe) and of the 3-channel sample plug-in, each
with the scripted events. Not a test: it prints the figures.

Usage: bench/live_view_cost.py [BUILD_DIR] [SECONDS]   (default build/release, 15)
"""
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

root = pathlib.Path(__file__).resolve().parents[1]
build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else root / "build/release")
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 15
sys.path.insert(0, str(root / "python"))
sys.path.insert(0, str(root / "tests/python"))
from lumplugin_control import Control  # noqa: E402
from websocket_client import WebSocket  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
CASES = [("384 ch x 30 kHz", "Tests.Probe384"), ("3 channels", "Samples.SyntheticSignals")]


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def measure(server, control, token, plugin, with_page, name):
    control.start([plugin, "Samples.ScriptedEvents"], name=name)
    listener = None
    if with_page:
        listener = WebSocket("127.0.0.1", server["port"], "/api/v1/events")
        listener.send_json({"token": token, "view": {"seconds": 10, "columns": 300}})
    time.sleep(2)  # past the start, and the page's first catching up
    begin_cpu, begin = cpu_seconds(server["pid"]), time.monotonic()
    views = 0
    while time.monotonic() - begin < seconds:
        if listener is None:
            time.sleep(0.2)
            continue
        message = listener.receive_json()
        views += message["type"] == "view"
    share = (cpu_seconds(server["pid"]) - begin_cpu) / (time.monotonic() - begin)
    if listener is not None:
        listener.close()
    result = control.stop()["recording"]
    problems = result["result"]["problems"]
    return share, views, problems


def main():
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="lum-live-bench-"))
    env = dict(os.environ, LUMPLG_REGISTRY=str(scratch / "registry.db"))
    lumplg = str(build / "bin/lumplg")
    for library in ("libscripted_events.so", "libsynthetic_signals.so", "libprobe_server.so"):
        subprocess.run([lumplg, "register", str(build / "lib" / library)], env=env, check=True,
                       capture_output=True)
    (scratch / "out").mkdir()
    process = subprocess.Popen([lumplg, "serve", "--listen", "127.0.0.1:0", "--out-root",
                                str(scratch / "out")], env=env, stdout=subprocess.PIPE, text=True)
    try:
        port = int(re.search(r"127\.0\.0\.1:(\d+)", process.stdout.readline()).group(1))
        token = (scratch / "lumplg-serve.token").read_text().strip()
        control = Control(f"http://127.0.0.1:{port}", token=token)
        server = {"pid": process.pid, "port": port}
        print(f"lumplg serve's CPU while recording ({seconds:g} s measured; 100% = one core)")
        for label, plugin in CASES:
            for with_page in (False, True):
                name = f"{plugin}-{'page' if with_page else 'none'}"
                share, views, problems = measure(server, control, token, plugin, with_page, name)
                shutil.rmtree(scratch / "out" / name)
                page = f"page open ({views} views)" if with_page else "no page"
                print(f"  {label:16} {page:22} {100 * share:6.1f}%"
                      + (f"  problems: {problems}" if problems else ""))
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=120)
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
