"""The CSV folder export against lumplugin_reader: a table per rate on one time axis with
value-less samples as empty cells, the events with their names."""
import csv
import json
import math
import shutil
import struct
import unittest

import numpy as np

import lumplugin_reader
from export_fixture import (TIMING_EVENTS, RecordingTest, lumplg, rate_text,
                            write_timing_recording)
from state_durations import state_durations

STATES = {"point": "point", "state start": "start", "state end": "end", "unknown": "none"}


def read_csv(path):
    with open(path, newline="") as file:
        return list(csv.reader(file))


class CsvExportTest(RecordingTest):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.truth = lumplugin_reader.load(cls.folder)
        cls.out = cls.scratch / "tables" / "csv"
        lumplg("export", cls.folder, "--format", "csv", "-o", cls.out, env=cls.env)

    def test_one_table_per_rate_with_the_samples_on_their_times(self):
        self.assertEqual({p.name for p in self.out.iterdir()},
                         {f"{rate_text(c.rate)}Hz.csv" for c in self.truth.channels} |
                         {"events.csv"})
        self.assertTrue(any(c.valueless.any() for c in self.truth.channels))
        for channel in self.truth.channels:
            with self.subTest(channel=channel.file):
                header, *rows = read_csv(self.out / f"{rate_text(channel.rate)}Hz.csv")
                self.assertEqual(header[0], "time_s")
                self.assertEqual(len(set(header)), len(header))
                column = [i for i, name in enumerate(header) if f": {channel.texts[0]} (" in name]
                self.assertEqual(len(column), 1, header)
                times = np.array([float(row[0]) for row in rows])
                first = int(np.argmin(abs(times - channel.time[0])))
                mine = rows[first:first + len(channel.values)]
                self.assertEqual(len(mine), len(channel.values))
                np.testing.assert_allclose(times[first:first + len(mine)], channel.time,
                                           rtol=0, atol=1e-9)
                cells = [row[column[0]] for row in mine]
                self.assertEqual([cell == "" for cell in cells], list(channel.valueless))
                values = np.array([math.nan if cell == "" else float(cell) for cell in cells])
                np.testing.assert_array_equal(values, channel.values)

    def test_events_with_names_and_state_durations(self):
        header, *rows = read_csv(self.out / "events.csv")
        self.assertEqual(header, ["time_s", "duration_s", "state", "first", "third", "items",
                                  "values", "comment", "generator"])
        events = self.truth.events
        self.assertEqual(len(rows), len(events["time"]))
        durations = state_durations(events)
        self.assertIn(None, durations)
        for i, row in enumerate(map(lambda r: dict(zip(header, r)), rows)):
            self.assertAlmostEqual(float(row["time_s"]), events["time"][i], places=6)
            if durations[i] is None:
                self.assertEqual(row["duration_s"], "")
            else:
                self.assertAlmostEqual(float(row["duration_s"]), durations[i], places=6)
            self.assertEqual(row["state"], STATES[events["state"][i]])
            for ours, theirs in (("first", "first_name"), ("third", "third_name"),
                                 ("items", "items"), ("comment", "comment")):
                self.assertEqual(row[ours], events[theirs][i])
            self.assertEqual([v.split("=")[0] for v in row["values"].split(" | ") if v],
                             [v.split("=")[0] for v in events["values"][i].split(" | ") if v])
            self.assertEqual(row["generator"], "Scripted Events")

    def test_events_of_all_files_by_time_with_exact_decimals(self):
        folder = self.scratch / "timing"
        write_timing_recording(folder)
        lumplg("export", folder, "--format", "csv", "-o", self.scratch / "timing-csv",
               env=self.env)
        _, *rows = read_csv(self.scratch / "timing-csv" / "events.csv")
        self.assertEqual([(row[0], row[1], row[2], row[3], row[8]) for row in rows],
                         [(time, duration or "", state, name, file)
                          for time, duration, state, name, file in TIMING_EVENTS])

    def test_a_later_channel_of_the_same_rate_and_names_shares_the_grid(self):
        folder = self.scratch / "later"
        shutil.copytree(self.folder, folder)
        data = bytearray((folder / "Synthetic Signals c1.pbi").read_bytes())
        start_us, end_us = struct.unpack_from("<qq", data, 16)
        struct.pack_into("<qq", data, 16, start_us + 500000, end_us + 500000)
        later = folder / "Synthetic Signals c1 later.pbi"
        later.write_bytes(data)
        report = json.loads((folder / "recording.json").read_text())
        next(p for p in report["plugins"] if p["kind"] == "data")["files"].append(later.name)
        (folder / "recording.json").write_text(json.dumps(report))
        out = self.scratch / "later-csv"
        lumplg("export", folder, "--format", "csv", "-o", out, env=self.env)

        header, *rows = read_csv(out / "256Hz.csv")
        self.assertEqual(len([name for name in header if ": ECG (mV)" in name]), 2)
        self.assertEqual(len(set(header)), len(header))
        column = next(i for i, name in enumerate(header) if later.name in name)
        channel = next(c for c in lumplugin_reader.load(folder).channels if c.file == later.name)
        first = round((channel.time[0] - float(rows[0][0])) * channel.rate)
        self.assertEqual(len(rows), first + len(channel.values))
        self.assertAlmostEqual(float(rows[first][0]), channel.time[0], places=9)
        self.assertTrue(all(row[column] == "" for row in rows[:first]))
        cells = [row[column] for row in rows[first:]]
        values = np.array([math.nan if cell == "" else float(cell) for cell in cells])
        np.testing.assert_array_equal(values, channel.values)


if __name__ == "__main__":
    unittest.main()
