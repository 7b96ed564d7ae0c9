"""A recording made once per test module by lumplg with the sample plug-ins (three channels at
256, 32 and 25 Hz with a dropout, scripted events with names) and two channels added by hand,
lumplg itself, and event files made by hand for what no recording can be made to hold."""
import json
import math
import os
import pathlib
import shutil
import sqlite3
import struct
import subprocess
import tempfile
import unittest

import numpy as np

import lumplugin_reader

BIN = pathlib.Path(os.environ["LUM_BIN_DIR"])
LIB = pathlib.Path(os.environ["LUM_TEST_SERVER_DIR"])
SCHEME = pathlib.Path(__file__).resolve().parents[2] / "plugins/scripted_events/coding_scheme.json"


def lumplg(*args, env=None, check=True):
    """lumplg's completed process; raises with its output when check and it fails."""
    done = subprocess.run([str(BIN / "lumplg"), *map(str, args)], env=env,
                          capture_output=True, text=True)
    if check and done.returncode != 0:
        raise AssertionError(f"lumplg {' '.join(map(str, args))} exited {done.returncode}:\n"
                             f"{done.stdout}{done.stderr}")
    return done


class RecordingTest(unittest.TestCase):
    """self.folder is the recording, self.scratch a folder for outputs; both go at the end."""

    seconds = 3

    @classmethod
    def setUpClass(cls):
        cls.scratch = pathlib.Path(tempfile.mkdtemp(prefix="lum-export-"))
        cls.env = dict(os.environ, LUMPLG_REGISTRY=str(cls.scratch / "registry.db"))
        for server in ("libscripted_events.so", "libsynthetic_signals.so"):
            lumplg("register", LIB / server, env=cls.env)
        cls.folder = cls.scratch / "recording"
        lumplg("record", "--seconds", cls.seconds, "--out", cls.folder, "--coding-scheme", SCHEME,
               env=cls.env)
        add_channels(cls.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)


def write_pbi(path, start_us, rate, values, texts):
    """A saved physiological-data file; None in values is a value-less sample."""
    fields = b"".join(struct.pack("<I", len(t.encode())) + t.encode() for t in texts)
    header_size = (48 + len(fields) + 7) // 8 * 8
    end_us = start_us + (round(len(values) * 1e6 / rate) if rate > 0 else 0)
    header = b"LUMPBI\r\n" + struct.pack("<IIqqdq", 1, header_size, start_us, end_us, rate,
                                         len(values)) + fields
    samples = np.array([0.0 if v is None else v for v in values], dtype="<f8")
    samples.view("<u8")[[v is None for v in values]] = lumplugin_reader.VALUELESS_BITS
    path.write_bytes(header.ljust(header_size, b"\0") + samples.tobytes())


# What the recording of Synthetic Signals is given by hand: a channel first reported late, whose
# 201 samples begin 104 samples of the ECG's rate before the ECG's first and so before the
# recording's start; and 6000 samples at a rate that no EDF data record of up to 60 s holds a
# whole number of, which an EDF reader would take for 2000 Hz, more rows than the exports
# write in one block.
LATE_CHANNEL = "Synthetic Signals c4.pbi"
NEAR_WHOLE_CHANNEL = "Synthetic Signals c5.pbi"


def add_channels(folder):
    ecg_start_us = struct.unpack_from("<q", (folder / "Synthetic Signals c1.pbi").read_bytes(),
                                      16)[0]
    write_pbi(folder / LATE_CHANNEL, ecg_start_us - 104 * 1_000_000 // 256, 256,
              [math.sin(k / 8) for k in range(201)], ("EMG", "mV", "chin"))
    report = json.loads((folder / "recording.json").read_text())
    write_pbi(folder / NEAR_WHOLE_CHANNEL, report["start_us"] + 100_000, 1999.9999,
              [math.sin(k / 50) for k in range(6000)], ("Pleth", "a.u.", ""))
    plugin = next(p for p in report["plugins"] if p["name"] == "Synthetic Signals")
    plugin["files"] += [LATE_CHANNEL, NEAR_WHOLE_CHANNEL]
    (folder / "recording.json").write_text(json.dumps(report))


def rate_text(rate):
    """A rate as the exports name it: the shortest decimal that reads back as it."""
    return repr(float(rate)).removesuffix(".0")


def write_event_file(path, start_us, events, names):
    """An event-data file along its documented schema: events (time_us, first, third, state)
    in record order, state 1 a point, 2 a start and 3 an end; names {element: first name}."""
    db = sqlite3.connect(path)
    db.executescript("""
        CREATE TABLE recording (start_time_us INTEGER NOT NULL, duration_us INTEGER NOT NULL);
        CREATE TABLE events (seq INTEGER PRIMARY KEY, time_offset_us INTEGER NOT NULL,
          first_element INTEGER NOT NULL, third_element INTEGER NOT NULL,
          state INTEGER NOT NULL, comment TEXT NOT NULL, trailing INTEGER NOT NULL);
        CREATE TABLE event_items (event_seq INTEGER NOT NULL, position INTEGER NOT NULL,
          element INTEGER NOT NULL, PRIMARY KEY (event_seq, position));
        CREATE TABLE event_values (event_seq INTEGER NOT NULL, element INTEGER NOT NULL,
          value REAL, PRIMARY KEY (event_seq, element));
        CREATE TABLE elements (kind TEXT NOT NULL, element INTEGER NOT NULL, name TEXT NOT NULL,
          item_text TEXT, PRIMARY KEY (kind, element));
        PRAGMA user_version = 1;""")
    db.execute("INSERT INTO recording VALUES (?, ?)", (start_us, 10_000_000))
    db.executemany("INSERT INTO events VALUES (?, ?, ?, ?, ?, '', 0)",
                   [(seq, *event) for seq, event in enumerate(events)])
    db.executemany("INSERT INTO elements VALUES ('first', ?, ?, NULL)", names.items())
    db.commit()
    db.close()


def write_timing_recording(folder):
    """Two event files, the second starting 0.1 s later: times and durations that are no sums
    of binary fractions, records out of time order, inside a state two states of one name that
    overlap, an end that no start took, an end recorded after its start with a time before it,
    and first names that are empty and the text n/a."""
    folder.mkdir()
    names = {1: "Walk", 2: "Look", 3: "Tap", 4: "n/a", 5: "", 6: "Hop"}
    write_event_file(folder / "a.zrs", 1_000_000_000_000,
                     [(700000, 1, -1, 3), (100000, 1, -1, 2), (200000, 2, -1, 2),
                      (250000, 2, -1, 2), (300000, 2, -1, 3), (350000, 2, -1, 3), (1, 4, -1, 1),
                      (1, 5, -1, 1), (400000, 3, -1, 3), (500000, 6, -1, 2), (450000, 6, -1, 3)],
                     names)
    write_event_file(folder / "b.zrs", 1_000_000_100_000, [(200000, 3, -1, 1)], names)


# (time, duration, state, first name, file) of write_timing_recording, as the exports give them;
# the duration None for a start that no end followed. Each start takes the first end after it
# that no earlier start took, so that no duration is negative.
TIMING_EVENTS = [("0.000001", "0", "point", "n/a", "a"), ("0.000001", "0", "point", "", "a"),
                 ("0.1", "0.6", "start", "Walk", "a"), ("0.2", "0.1", "start", "Look", "a"),
                 ("0.25", "0.1", "start", "Look", "a"), ("0.3", "0", "end", "Look", "a"),
                 ("0.3", "0", "point", "Tap", "b"), ("0.35", "0", "end", "Look", "a"),
                 ("0.4", "0", "end", "Tap", "a"), ("0.45", "0", "end", "Hop", "a"),
                 ("0.5", None, "start", "Hop", "a"), ("0.7", "0", "end", "Walk", "a")]


# A recording made by hand whose gaps have known causes, 4 s long: the surrogate of Pulse Box
# crashed 1 s in and its restart delivered again from 1.5 s, then it was killed 3 s in for good;
# the times of Breath Belt jumped 0.5 s in. Each gap as (file, start, duration, cause, what its
# text says), in seconds from the start.
OUTAGE_START_US = 1_700_000_000_000_000
CRASH = "killed by signal 11 (SIGSEGV) in GetData; restarted"
KILL = "killed by signal 9 (SIGKILL) in GetData"
CAUSED_GAPS = [("Pulse Box c1.pbi", 1.0, 0.5, "restart", "outage: " + CRASH),
               ("Pulse Box c1.pbi", 3.0, 1.0, "outage", "outage: " + KILL),
               ("Breath Belt c1.pbi", 0.5, 0.2, "times jumped", "the plug-in's times jumped")]


def write_outage_recording(folder):
    folder.mkdir()
    start = OUTAGE_START_US
    write_pbi(folder / "Pulse Box c1.pbi", start, 100,
              [None if 100 <= k < 150 else math.sin(k / 10) for k in range(300)], ("ECG", "mV", ""))
    write_pbi(folder / "Breath Belt c1.pbi", start, 50,
              [None if 25 <= k < 35 else math.cos(k / 20) for k in range(200)], ("Resp", "a.u.", ""))
    plugins = [{"kind": "data", "name": name, "clsid": clsid, "problems": [], "files": [file]}
               for name, clsid, file in (
                   ("Pulse Box", "{6B1E2A40-0000-4000-8000-000000000001}", "Pulse Box c1.pbi"),
                   ("Breath Belt", "{6B1E2A40-0000-4000-8000-000000000002}",
                    "Breath Belt c1.pbi"))]
    outages = [{"plugin": "Pulse Box", "clsid": plugins[0]["clsid"], "time_us": start + at,
                "time": "", "cause": cause} for at, cause in ((1_000_000, CRASH), (3_000_000, KILL))]
    (folder / "recording.json").write_text(json.dumps(
        {"start_us": start, "stop_us": start + 4_000_000, "plugins": plugins, "outages": outages}))


# Pulse Box of write_outage_recording ran on another machine, whose clock was an hour and 1 ms
# ahead of the recorder's before the start, then 2 ms and 5 ms; its times were mapped with the
# offset measured last, none before the first: per measurement (seconds from the start, offset,
# applied, round trip in microseconds).
CLOCK_ADDRESS = "192.0.2.7:7300"
HOUR_US = 3_600_000_000
CLOCK_MEASUREMENTS = [(-0.2, HOUR_US + 1000, 0, 500), (0.5, HOUR_US + 2000, HOUR_US + 1000, 300),
                      (2.5, HOUR_US + 5000, HOUR_US + 2000, 400)]


def add_clocks(folder):
    report = json.loads((folder / "recording.json").read_text())
    plugin = next(p for p in report["plugins"] if p["name"] == "Pulse Box")
    report["clocks"] = [{"plugin": "Pulse Box", "clsid": plugin["clsid"], "address": CLOCK_ADDRESS,
                         "measurements": [{"time_us": report["start_us"] + round(at * 1e6),
                                           "offset_us": offset, "applied_us": applied,
                                           "round_trip_us": round_trip}
                                          for at, offset, applied, round_trip in
                                          CLOCK_MEASUREMENTS]}]
    (folder / "recording.json").write_text(json.dumps(report))
