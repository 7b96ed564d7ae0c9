"""lumplg export --format edf|bdf, opened by MNE-Python; lumplugin_reader is the truth."""
import datetime
import json
import math
import re
import sqlite3
import struct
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
    """Moves every time of the recording by one amount, so that the file's start, the first
    sample of the late channel, ends in START_FRACTION_US microseconds: the padding of the other
    channels begins there."""
    late = folder / export_fixture.LATE_CHANNEL
    move = -(struct.unpack_from("<q", late.read_bytes(), 16)[0] % 100) - 100 + START_FRACTION_US
    report_file = folder / "recording.json"
    report = json.loads(report_file.read_text())
    report["start_us"] += move
    report_file.write_text(json.dumps(report))
    for events in folder.glob("*.zrs"):
        with sqlite3.connect(events) as db:
            db.execute("UPDATE recording SET start_time_us = start_time_us + ?", (move,))
        db.close()
    for data in folder.glob("*.pbi"):
        header = bytearray(data.read_bytes())
        start_us, end_us = struct.unpack_from("<qq", header, 16)
        struct.pack_into("<qq", header, 16, start_us + move, end_us + move)
        data.write_bytes(header)


def first_in_file(channel, file_start_us):
    """The file's sample index of the channel's first sample, the nearest (half up)."""
    return math.floor((channel.start_us - file_start_us) * channel.rate / 1e6 + 0.5)


def valueless_stretches(channel, file_start_us, file_seconds):
    """(onset, duration) of each run of samples without a value in the file: the channel's own,
    and its padding before its first and after its last sample."""
    first = first_in_file(channel, file_start_us)
    total = round(file_seconds * channel.rate)
    valueless = np.ones(total, dtype=bool)
    valueless[first:first + len(channel.values)] = channel.valueless
    edges = np.flatnonzero(np.diff(np.concatenate(([0], valueless.astype(int), [0]))))
    return [(start / channel.rate, (end - start) / channel.rate)
            for start, end in zip(edges[::2], edges[1::2])]


def expected_annotations(events, lead):
    """(onset, duration, first name) per event, lead seconds after the file's start later than
    on the recording's axis: a state's start and the end that closes it are one annotation; a
    start never closed, and an end that closes none, is a point."""
    ends = state_ends(events)
    closing = set(ends.values())
    return [[lead + events["time"][i],
             events["time"][ends[i]] - events["time"][i] if i in ends else 0.0,
             events["first_name"][i]] for i in range(len(events["time"])) if i not in closing]


def joined_stretches(annotations):
    """(onset, duration, description) of the annotations, those of a channel's value-less
    stretches that follow on each other (a gap with its cause, then padding) as one, without
    the cause."""
    joined, last_end = [], {}
    for a in sorted(annotations, key=lambda a: a["onset"]):
        name = a["description"].split(" (")[0]
        if not name.startswith("no value: "):
            joined.append([a["onset"], a["duration"], a["description"]])
            continue
        before = last_end.get(name)
        if before is not None and abs(before[0] + before[1] - a["onset"]) <= ONSET:
            before[1] = a["onset"] + a["duration"] - before[0]
            continue
        last_end[name] = [a["onset"], a["duration"], name]
        joined.append(last_end[name])
    return joined


class EdfExportTest(export_fixture.RecordingTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        start_off_the_grid(cls.folder)
        cls.truth = lumplugin_reader.load(cls.folder)
        # No data record holds a whole number of its samples: it is left out, and told.
        cls.written = [c for c in cls.truth.channels if c.file != export_fixture.NEAR_WHOLE_CHANNEL]
        # The late channel begins before the recording's start, and so does the file.
        cls.start_us = min(c.start_us for c in cls.written)
        assert cls.start_us < cls.truth.start_us
        cls.lead = (cls.truth.start_us - cls.start_us) / 1e6
        cls.files, cls.exported = {}, {}
        for fmt in READERS:
            cls.files[fmt] = cls.scratch / f"recording.{fmt}"
            cls.exported[fmt] = export_fixture.lumplg("export", cls.folder, "--format", fmt, "-o",
                                                      cls.files[fmt], check=False)

    def read(self, fmt, **options):
        return READERS[fmt][0](self.files[fmt], preload=True, verbose="error", **options)

    def test_every_channel_at_its_rate_with_its_values(self):
        for fmt, (_, bits) in READERS.items():
            with self.subTest(fmt=fmt, channel="near whole"):
                done = self.exported[fmt]
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertIn(f"{export_fixture.NEAR_WHOLE_CHANNEL}: its rate of 1999.9999 Hz fits"
                              " no data-record duration of up to 60 s with the other channels; "
                              "left out of the export", done.stderr)
                self.assertEqual(len(self.read(fmt).ch_names), len(self.written))
            for channel in self.written:
                label, unit, _ = channel.texts
                with self.subTest(fmt=fmt, channel=label):
                    raw = self.read(fmt, include=[label])
                    self.assertEqual(raw.ch_names, [label])
                    self.assertEqual(raw.info["sfreq"], channel.rate)
                    if unit in VOLTS:
                        self.assertEqual(raw._orig_units[label], unit)
                    data = raw.get_data()[0] / VOLTS.get(unit, 1.0)
                    first = first_in_file(channel, self.start_us)
                    mine = data[first:first + len(channel.values)]
                    valued = ~channel.valueless
                    values = channel.values[valued]
                    step = np.ptp(values) / 2**bits
                    np.testing.assert_allclose(mine[valued], values, rtol=0, atol=step)
                    # No value, and the padding around the samples, read below every value.
                    self.assertTrue(np.all(mine[channel.valueless] < values.min()))
                    padding = np.concatenate((data[:first], data[first + len(channel.values):]))
                    self.assertTrue(np.all(padding < values.min()))

    def test_start_to_the_microsecond(self):
        start = self.start_us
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
        expected = expected_annotations(self.truth.events, self.lead)
        self.assertTrue(any(duration > 0 for _, duration, _ in expected))
        self.assertTrue(np.any(self.truth.channels[0].valueless))
        for fmt in READERS:
            with self.subTest(fmt=fmt):
                raw = self.read(fmt)
                file_seconds = raw.n_times / raw.info["sfreq"]
                stretches = expected.copy()
                for channel in self.written:
                    found = valueless_stretches(channel, self.start_us, file_seconds)
                    # Every channel is padded to the file's end.
                    self.assertAlmostEqual(sum(found[-1]) if found else 0, file_seconds)
                    stretches += [[onset, duration, f"no value: {channel.texts[0]}"]
                                  for onset, duration in found]
                # The padding of the channels after the late one starts at the file's start.
                self.assertIn(0.0, [onset for onset, _, _ in stretches])
                found = joined_stretches(raw.annotations)
                self.assertEqual(len(found), len(stretches), found)
                for onset, duration, name in stretches:
                    # At its time within EDFlib's unit, and never before it.
                    hits = [(o, d) for o, d, text in found
                            if onset - 1e-9 <= o <= onset + ONSET and text.startswith(name)]
                    self.assertEqual(len(hits), 1, (onset, name, found))
                    self.assertAlmostEqual(hits[0][1], duration, delta=2 * ONSET)

    def test_a_gap_names_its_cause_and_padding_beyond_it_does_not(self):
        folder = self.scratch / "outages"
        export_fixture.write_outage_recording(folder)
        labels = {"Pulse Box c1.pbi": "ECG", "Breath Belt c1.pbi": "Resp"}
        expected = sorted((start, duration, f"no value: {labels[file]} ({words})")
                    for (file, start, duration, _, _), words in zip(
                        export_fixture.CAUSED_GAPS,
                        ("killed by signal 11", "killed by signal 9", "times jumped")))
        for fmt in READERS:
            with self.subTest(fmt=fmt):
                output = self.scratch / f"outages.{fmt}"
                export_fixture.lumplg("export", folder, "--format", fmt, "-o", output)
                found = READERS[fmt][0](output, verbose="error").annotations
                self.assertEqual([(round(a["onset"], 4), round(a["duration"], 4),
                                   a["description"]) for a in found], expected)
        # A gap's cause stops where the gap does: the padding of a late or short channel after it
        # is told as padding.
        raw = self.read("edf")
        descriptions = [a["description"] for a in raw.annotations]
        self.assertIn("no value: EMG (no samples after 0.379 s)", descriptions)
        self.assertIn("no value: EMG", descriptions)

    def test_a_recording_of_many_batches_of_records(self):
        """Data records are converted a batch at a time while the batch before is written: a
        recording of 2.45 M samples at 100 kHz beside a late 1 kHz channel spans several batches
        (of 4 MiB of samples), its value-less stretches and the padding across their edges."""
        folder = self.scratch / "long"
        folder.mkdir()
        start = export_fixture.OUTAGE_START_US
        fast = [None if 1_290_000 <= k < 1_310_000 or 1_990_000 <= k < 2_010_000 else
                math.sin(k / 700) for k in range(2_450_000)]
        slow = [None if 12_950 <= k < 13_050 else math.cos(k / 30) for k in range(20_000)]
        files = {"Probe c1.pbi": (start, 100_000, fast, ("Fast", "uV", "")),
                 "Probe c2.pbi": (start + 500_000, 1000, slow, ("Slow", "mV", ""))}
        for name, (begins, rate, values, texts) in files.items():
            export_fixture.write_pbi(folder / name, begins, rate, values, texts)
        (folder / "recording.json").write_text(json.dumps(
            {"start_us": start, "stop_us": start + 24_500_000, "plugins": [
                {"kind": "data", "name": "Probe", "clsid": "{6B1E2A40-0000-4000-8000-000000000003}",
                 "problems": [], "files": list(files)}]}))
        truth = lumplugin_reader.load(folder)
        for fmt, (read, bits) in READERS.items():
            with self.subTest(fmt=fmt):
                output = self.scratch / f"long.{fmt}"
                export_fixture.lumplg("export", folder, "--format", fmt, "-o", output)
                for channel in truth.channels:
                    label, unit, _ = channel.texts
                    raw = read(output, include=[label], preload=True, verbose="error")
                    data = raw.get_data()[0] / VOLTS[unit]
                    first = first_in_file(channel, start)
                    mine = data[first:first + len(channel.values)]
                    valued = ~channel.valueless
                    step = np.ptp(channel.values[valued]) / 2**bits
                    np.testing.assert_allclose(mine[valued], channel.values[valued], rtol=0,
                                               atol=step)
                    lowest = channel.values[valued].min()
                    self.assertTrue(np.all(mine[channel.valueless] < lowest))
                    self.assertTrue(np.all(data[:first] < lowest))
                    self.assertTrue(np.all(data[first + len(channel.values):] < lowest))


if __name__ == "__main__":
    unittest.main()
