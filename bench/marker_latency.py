#!/usr/bin/env python3
"""Marker latency of lumplg serve: from sending the request to the answer, which comes once the
marker is committed to its journal. Runs a server on a free port with the sample plug-ins.

Usage: bench/marker_latency.py [BUILD_DIR] [MARKERS]   (default build/release, 500)
"""
import os
import pathlib
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

root = pathlib.Path(__file__).resolve().parents[1]
build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else root / "build/release")
count = int(sys.argv[2]) if len(sys.argv) > 2 else 500
sys.path.insert(0, str(root / "python"))
from lumplugin_control import Control  # noqa: E402

scratch = pathlib.Path(tempfile.mkdtemp(prefix="lum-marker-bench-"))
env = dict(os.environ, LUMPLG_REGISTRY=str(scratch / "registry.db"))
lumplg = str(build / "bin/lumplg")
for server in ("libscripted_events.so", "libsynthetic_signals.so"):
    subprocess.run([lumplg, "register", str(build / "lib" / server)], env=env, check=True,
                   capture_output=True)
(scratch / "out").mkdir()
process = subprocess.Popen([lumplg, "serve", "--listen", "127.0.0.1:0", "--out-root",
                            str(scratch / "out")], env=env, stdout=subprocess.PIPE, text=True)
try:
    port = re.search(r"127\.0\.0\.1:(\d+)", process.stdout.readline()).group(1)
    control = Control(f"http://127.0.0.1:{port}",
                      token=(scratch / "lumplg-serve.token").read_text().strip())
    control.start(["Samples.ScriptedEvents", "Samples.SyntheticSignals"], name="bench")
    latencies = []
    for i in range(count):
        begin = time.perf_counter()
        control.marker("Stimulus", items={"Trial": i})
        latencies.append((time.perf_counter() - begin) * 1e3)
    control.stop()
    latencies.sort()
    print(f"marker latency over {count} markers (request to committed journal, ms): "
          f"median {statistics.median(latencies):.2f}, "
          f"p99 {latencies[int(0.99 * (count - 1))]:.2f}, max {latencies[-1]:.2f}")
finally:
    process.send_signal(signal.SIGTERM)
    process.wait(timeout=60)
    shutil.rmtree(scratch)
