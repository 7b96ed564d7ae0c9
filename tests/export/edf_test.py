"""lumplg export --format edf|bdf, opened by MNE-Python; lumplugin_reader is the truth."""
import datetime
import json
import re
import sqlite3
import unittest

import mne
import numpy as np

import export_fixture
import lumplugin_reader
from state_durations import state_ends

READERS = {"edf": (mne.io.read_raw_edf, 16), "bdf": (mne.io.read_raw_bdf, 24)}
VOLTS = {"uV": 1e-6, "mV": 1e-3}  # the units MNE scales to volts; it keeps only these
ONSET = 1e-4  # EDFlib's unit of annotation times
START_FRACTION_US = 20  # EDFlib cuts the start to its unit; below half of one, rounding read early


def start_off_the_grid(folder):
    """Moves the recording's start to microseconds that end in START_FRACTION_US and its first
    event to the start, the others staying at their round times after it."""
    report_file = folder / "recording.json"
    report = json.loads(report_file.read_text())
    start = report["start_us"] - report["start_us"] % 100 - 100 + START_FRACTION_US
    report["start_us"] = start
    report_file.write_text(json.dumps(report))
    for events in folder.glob("*.zrs"):
        with sqlite3.connect(events) as db:
            db.execute("UPDATE recording SET start_time_us = ?", (start,))
            db.execute("UPDATE events SET time_offset_us = 0 WHERE seq = 0")
        db.close()


def valueless_stretches(channel, file_seconds):
    """(onset, duration) of each run of samples without a value in the file: the channel's own,
    and its padding before its first and after its last sample."""
    first = round(channel.time[0] * channel.rate)
    total = round(file_seconds * channel.rate)
    valueless = np.ones(total, dtype=bool)
    valueless[first:first + len(channel.values)] = channel.valueless
    edges = np.flatnonzero(np.diff(np.concatenate(([0], valueless.astype(int), [0]))))
    return [(start / channel.rate, (end - start) / channel.rate)
            for start, end in zip(edges[::2], edges[1::2])]


def expected_annotations(events):
    """(onset, duration, first name) per event: a state's start and the end that closes it are
    one annotation; a start never closed, and an end that closes none, is a point."""
    ends = state_ends(events)
    closing = set(ends.values())
    return [[events["time"][i], events["time"][ends[i]] - events["time"][i] if i in ends else 0.0,
             events["first_name"][i]] for i in range(len(events["time"])) if i not in closing]


class EdfExportTest(export_fixture.RecordingTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        start_off_the_grid(cls.folder)
        cls.truth = lumplugin_reader.load(cls.folder)
        cls.files = {}
        for fmt in READERS:
            cls.files[fmt] = cls.scratch / f"recording.{fmt}"
            export_fixture.lumplg("export", cls.folder, "--format", fmt, "-o", cls.files[fmt])

    def read(self, fmt, **options):
        return READERS[fmt][0](self.files[fmt], preload=True, verbose="error", **options)

    def test_every_channel_at_its_rate_with_its_values(self):
        for fmt, (_, bits) in READERS.items():
            for channel in self.truth.channels:
                label, unit, _ = channel.texts
                with self.subTest(fmt=fmt, channel=label):
                    raw = self.read(fmt, include=[label])
                    self.assertEqual(raw.ch_names, [label])
                    self.assertEqual(raw.info["sfreq"], channel.rate)
                    if unit in VOLTS:
                        self.assertEqual(raw._orig_units[label], unit)
                    data = raw.get_data()[0] / VOLTS.get(unit, 1.0)
                    n = len(channel.values)
                    valued = ~channel.valueless
                    values = channel.values[valued]
                    step = np.ptp(values) / 2**bits
                    np.testing.assert_allclose(data[:n][valued], values, rtol=0, atol=step)
                    # No value, and the padding after the last sample, read below every value.
                    self.assertTrue(np.all(data[:n][channel.valueless] < values.min()))
                    self.assertTrue(np.all(data[n:] < values.min()))

    def test_start_to_the_microsecond(self):
        start = self.truth.start_us
        for fmt in READERS:
            with self.subTest(fmt=fmt):
                raw = self.read(fmt)
                whole = datetime.datetime.fromtimestamp(start // 10**6, datetime.timezone.utc)
                self.assertEqual(raw.info["meas_date"], whole)
                # MNE drops the fraction: it is the first onset in the first record's TAL.
                extras = raw._raw_extras[0]
                tal = extras["tal_idx"][0]
                at = extras["data_offset"] + sum(extras["n_samps"][:tal]) * extras["dtype_byte"]
                data = self.files[fmt].read_bytes()
                fraction = re.match(rb"\+0(\.\d+)?\x14\x14\x00", data[at:at + 32])
                self.assertIsNotNone(fraction)
                self.assertEqual(round(float(fraction.group(1) or 0) * 1e6), start % 10**6)

    def test_events_and_samples_without_a_value_as_annotations(self):
        expected = expected_annotations(self.truth.events)
        self.assertTrue(any(duration > 0 for _, duration, _ in expected))
        self.assertIn(0.0, [onset for onset, _, _ in expected])
        self.assertTrue(np.any(self.truth.channels[0].valueless))
        for fmt in READERS:
            with self.subTest(fmt=fmt):
                raw = self.read(fmt)
                file_seconds = raw.n_times / raw.info["sfreq"]
                stretches = expected.copy()
                for channel in self.truth.channels:
                    found = valueless_stretches(channel, file_seconds)
                    # Every channel is padded to the file's end.
                    self.assertAlmostEqual(sum(found[-1]) if found else 0, file_seconds)
                    stretches += [[onset, duration, f"no value: {channel.texts[0]}"]
                                  for onset, duration in found]
                found = raw.annotations
                self.assertEqual(len(found), len(stretches), list(found))
                for onset, duration, name in stretches:
                    # At its time within EDFlib's unit, and never before it.
                    hits = [a for a in found if onset - 1e-9 <= a["onset"] <= onset + ONSET
                            and a["description"].startswith(name)]
                    self.assertEqual(len(hits), 1, (onset, name, list(found)))
                    self.assertAlmostEqual(hits[0]["duration"], duration, delta=ONSET)

    def test_unwritable_output_leaves_nothing(self):
        taken = self.scratch / "a folder"
        taken.mkdir()
        for target in (self.scratch / "missing" / "x.edf", taken):
            with self.subTest(target=target):
                done = export_fixture.lumplg("export", self.folder, "--format", "edf", "-o",
                                             target, check=False)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn("cannot write", done.stderr)
        self.assertFalse((self.scratch / "missing").exists())
        self.assertEqual(list(taken.iterdir()), [])
        self.assertEqual([p.name for p in self.scratch.iterdir() if p.name.startswith(".")], [])


if __name__ == "__main__":
    unittest.main()
