"""lumplg export --format edf|bdf, opened by MNE-Python; lumplugin_reader is the truth."""
import datetime
import re
import unittest

import mne
import numpy as np

import export_fixture
import lumplugin_reader
from state_durations import state_ends

READERS = {"edf": (mne.io.read_raw_edf, 16), "bdf": (mne.io.read_raw_bdf, 24)}
VOLTS = {"uV": 1e-6, "mV": 1e-3}  # the units MNE scales to volts; it keeps only these
ONSET = 1e-4  # EDFlib's unit of annotation times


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

    def test_events_as_annotations(self):
        expected = expected_annotations(self.truth.events)
        self.assertTrue(any(duration > 0 for _, duration, _ in expected))
        ecg = self.truth.channels[0]
        gap = np.flatnonzero(ecg.valueless)
        self.assertTrue(len(gap) > 0)
        expected.append([ecg.time[gap[0]], len(gap) / ecg.rate, "no value: ECG"])
        for fmt in READERS:
            with self.subTest(fmt=fmt):
                found = self.read(fmt).annotations
                self.assertEqual(len(found), len(expected))
                for onset, duration, name in expected:
                    hits = [a for a in found if abs(a["onset"] - onset) <= ONSET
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
