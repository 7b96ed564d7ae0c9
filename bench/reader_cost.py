"""Cost of the Python reader's load() beside numpy.fromfile of the same samples.

    python3 bench/reader_cost.py [--samples 115000000] [--channels 16] [--folder DIR]
                                 [--json FILE]

Writes a recording folder of physiological-data files (value-less stretches in each, no
recording.json, so that load() works out the quality from the files), then runs each case in
a child process of its own, 3 times, and prints the median time and the peak resident memory
of the child. "+ values" cases also read every value (a sum over each channel), so that the
lazily mapped samples are paid for too. --json also writes the figures in the form of the
benchmark programs' results, for bench/run's table. Not part of the test suite.
"""

import argparse
import json
import pathlib
import resource
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
VALUELESS_BITS = 0x7FF00000000007A2
HEADER_SIZE = 64
RATE = 30000.0


def write_pbi(path, count, seed):
    texts = b"".join(struct.pack("<I", len(t)) + t for t in (b"ch", b"uV", b""))
    header = b"LUMPBI\r\n" + struct.pack("<IIqqdq", 1, HEADER_SIZE, 1_700_000_000_000_000,
                                         1_700_000_000_000_000 + int(count / RATE * 1e6), RATE,
                                         count)
    header = (header + texts).ljust(HEADER_SIZE, b"\0")
    samples = np.random.default_rng(seed).standard_normal(count)
    bits = samples.view("<u8")
    for start in range(count // 7, count, count // 3):  # a few value-less stretches
        bits[start : start + 3000] = VALUELESS_BITS
    with open(path, "wb") as file:
        file.write(header)
        samples.tofile(file)


CHILD = """
import pathlib, resource, sys, time
import numpy as np
sys.path.insert(0, {python!r})
import lumplugin_reader
folder, case = pathlib.Path(sys.argv[1]), sys.argv[2]
began = time.perf_counter()
if case.startswith("numpy.fromfile"):
    arrays = [np.fromfile(p, "<f8", offset={header}) for p in sorted(folder.glob("*.pbi"))]
else:
    recording = lumplugin_reader.load(folder)
    arrays = [c.values for c in recording.channels]
if case.endswith("+ values"):
    total = sum(float(np.add.reduce(a)) for a in arrays)
elapsed = time.perf_counter() - began
print(elapsed, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)
"""

CASES = ("numpy.fromfile", "load()", "numpy.fromfile + values", "load() + values")


def run(folder, case):
    script = CHILD.format(python=str(HERE.parent / "python"), header=HEADER_SIZE)
    out = subprocess.run([sys.executable, "-c", script, str(folder), case], check=True,
                         capture_output=True, text=True).stdout.split()
    return float(out[0]), float(out[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=115_000_000)
    parser.add_argument("--channels", type=int, default=16)
    parser.add_argument("--folder", type=pathlib.Path)
    parser.add_argument("--json", type=pathlib.Path)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.folder) as scratch:
        folder = pathlib.Path(scratch)
        for index in range(args.channels):
            write_pbi(folder / f"gen c{index}.pbi", args.samples // args.channels, index)
        run(folder, "numpy.fromfile")  # warm the page cache
        results = {}
        for case in CASES:
            runs = [run(folder, case) for _ in range(3)]
            results[case] = (statistics.median(r[0] for r in runs), max(r[1] for r in runs))
        print(f"{args.samples} samples in {args.channels} files, median of 3 runs")
        print(f"{'case':<26}{'seconds':>9}{'peak MB':>9}{'time x':>8}{'memory x':>10}")
        for case in CASES:
            seconds, peak = results[case]
            floor = results[case.replace("load()", "numpy.fromfile")]
            print(f"{case:<26}{seconds:9.3f}{peak:9.0f}{seconds / floor[0]:8.2f}"
                  f"{peak / floor[1]:10.2f}")
        if args.json:
            write_json(args.json, results, args.samples, args.channels)


def write_json(path, results, samples, channels):
    """Each load() case beside its numpy.fromfile, as one benchmark run of bench_report_table."""
    runs = []
    for case in CASES:
        if not case.startswith("load()"):
            continue
        seconds, peak = results[case]
        floor_seconds, floor_peak = results[case.replace("load()", "numpy.fromfile")]
        runs.append({"name": "reader_cost/" + case.replace(" ", ""), "samples": samples,
                     "channels": channels, "seconds": seconds, "peak_MB": peak,
                     "fromfile_seconds": floor_seconds, "fromfile_peak_MB": floor_peak})
    path.write_text(json.dumps({"benchmarks": runs}, indent=1))


if __name__ == "__main__":
    main()
