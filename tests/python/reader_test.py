"""The Python reader against recordings that lumplg made with the sample plug-ins."""
import csv
import io
import json
import math
import os
import pathlib
import resource
import shutil
import sqlite3
import struct
import subprocess
import tempfile
import unittest

import numpy as np

import export_fixture
import lumplugin_reader

BIN = pathlib.Path(os.environ["LUM_BIN_DIR"])
LIB = pathlib.Path(os.environ["LUM_TEST_SERVER_DIR"])
SCHEME = pathlib.Path(__file__).resolve().parents[2] / "plugins/scripted_events/coding_scheme.json"


def lumplg(*args, env):
    return subprocess.run([str(BIN / "lumplg"), *map(str, args)], env=env, check=True,
                          capture_output=True, text=True).stdout


class ReaderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = pathlib.Path(tempfile.mkdtemp(prefix="lum-reader-"))
        cls.env = dict(os.environ, LUMPLG_REGISTRY=str(cls.scratch / "registry.db"))
        for server in ("libscripted_events.so", "libsynthetic_signals.so"):
            lumplg("register", LIB / server, env=cls.env)
        cls.folder = cls.scratch / "recording"
        lumplg("record", "--seconds", "3", "--out", cls.folder, "--coding-scheme", SCHEME,
               env=cls.env)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def exported(self, name):
        text = lumplg("export", self.folder / name, env=self.env)
        return list(csv.DictReader(io.StringIO(text)))

    def test_samples_and_times_are_those_of_the_files(self):
        recording = lumplugin_reader.load(self.folder)
        self.assertEqual(recording.problems, [])
        self.assertEqual(len(recording.channels), 3)
        for channel in recording.channels:
            with self.subTest(channel.file):
                rows = self.exported(channel.file)
                self.assertEqual(len(channel.values), len(rows))
                self.assertTrue(channel.saved)
                for value, valueless, row in zip(channel.values, channel.valueless, rows):
                    self.assertEqual(valueless, row["value"] == "")
                    if not valueless:
                        self.assertAlmostEqual(value, float(row["value"]), places=6)
                self.assertTrue(np.isnan(channel.values[channel.valueless]).all())
                offsets = np.array([int(row["time_us"]) for row in rows]) / 1e6
                start = (channel.start_us - recording.start_us) / 1e6
                np.testing.assert_allclose(channel.time - start, offsets, atol=1e-6)

    def test_events_carry_their_names(self):
        recording = lumplugin_reader.load(self.folder)
        rows = self.exported("Scripted Events.zrs")
        events = recording.events
        self.assertEqual(len(events["seq"]), len(rows))
        self.assertEqual(list(events["first"]), [int(row["first_element"]) for row in rows])
        self.assertEqual(events["first_name"][0], "Trial start")
        self.assertEqual(events["third_name"][0], "Subject A")
        self.assertEqual(events["items"][0], "Condition (outdoor)")
        self.assertEqual(events["values"][1], "Speed=1.2")
        self.assertEqual(events["state"][1], "state start")
        self.assertTrue((np.diff(events["time"]) >= 0).all())

    def test_names_are_the_files_own_and_else_those_of_recording_json(self):
        for case in ("without recording.json", "without the elements table"):
            with self.subTest(case):
                folder = self.scratch / case.replace(" ", "_")
                shutil.copytree(self.folder, folder)
                report = folder / "recording.json"
                if case == "without recording.json":
                    report.unlink()
                else:
                    db = sqlite3.connect(folder / "Scripted Events.zrs")
                    db.execute("DROP TABLE elements")
                    db.commit()
                    db.close()
                    # An id of one kind says nothing of the same id of another.
                    scheme = json.loads(report.read_text())
                    scheme["coding_scheme"]["third_names"]["1"] = "Someone"
                    report.write_text(json.dumps(scheme))
                events = lumplugin_reader.load(folder).events
                self.assertEqual(events["first_name"][0], "Trial start")
                self.assertEqual(events["third_name"][0], "Subject A")
                self.assertEqual(events["items"][0], "Condition (outdoor)")
                self.assertEqual(events["values"][1], "Speed=1.2")

    def test_a_damaged_file_is_named_and_the_rest_is_read(self):
        folder = self.scratch / "damaged"
        shutil.copytree(self.folder, folder)
        (folder / "Synthetic Signals c2.pbi").write_bytes(b"LUMPBI\r\n" + b"\xff" * 40)
        recording = lumplugin_reader.load(folder)
        self.assertEqual(len(recording.channels), 2)
        self.assertEqual(len(recording.problems), 1)
        self.assertIn("c2.pbi", recording.problems[0])
        self.assertEqual(len(recording.events["seq"]), len(self.exported("Scripted Events.zrs")))

    def test_a_file_never_saved_keeps_its_samples(self):
        folder = self.scratch / "unsaved"
        shutil.copytree(self.folder, folder)
        path = folder / "Synthetic Signals c2.pbi"
        data = bytearray(path.read_bytes())
        struct.pack_into("<q", data, 40, -1)
        path.write_bytes(bytes(data[:-3]))  # and a torn last sample
        channel = lumplugin_reader.read_pbi(path)
        saved = lumplugin_reader.read_pbi(self.folder / "Synthetic Signals c2.pbi")
        self.assertFalse(channel.saved)
        np.testing.assert_array_equal(channel.values, saved.values[:-1])

    def test_valueless_runs_are_found_across_the_pieces_the_file_is_scanned_in(self):
        folder = self.scratch / "runs"
        folder.mkdir()
        scan = lumplugin_reader.SCAN_SAMPLES
        lumplugin_reader.SCAN_SAMPLES = 4
        self.addCleanup(setattr, lumplugin_reader, "SCAN_SAMPLES", scan)
        for marks in ("--x-----x", "xxxxxxxxxx", "-xxx-xxxx-", "---xx--x", "x---x---x---xx"):
            with self.subTest(marks=marks):
                path = folder / "c1.pbi"
                export_fixture.write_pbi(path, 0, 10.0, [None if m == "x" else 1.0 for m in marks],
                                         ("a", "b", ""))
                channel = lumplugin_reader.read_pbi(path)
                self.assertEqual("".join("x" if v else "-" for v in channel.valueless), marks)
                stretches = channel.valueless_stretches
                self.assertEqual(sum(b - a for a, b in stretches), marks.count("x"))
                self.assertEqual(len(stretches), len(marks.replace("-", " ").split()))

    def test_changed_values_leave_the_file_and_its_valueless_samples_as_they_were(self):
        path = self.folder / "Synthetic Signals c1.pbi"
        before = path.read_bytes()
        channel = lumplugin_reader.load(self.folder).channels[0]
        valueless = lumplugin_reader.read_pbi(path).valueless
        self.assertTrue(valueless.any())
        channel.values[:] = 0.0  # e.g. filling the gaps in place
        np.testing.assert_array_equal(channel.valueless, valueless)
        self.assertEqual(path.read_bytes(), before)

    def test_many_channels_load_with_few_descriptors_left(self):
        folder = self.scratch / "many channels"
        folder.mkdir()
        for index in range(60):
            export_fixture.write_pbi(folder / f"c{index:02}.pbi", 0, 1.0, [float(index), None],
                                     ("a", "b", ""))
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (len(os.listdir("/proc/self/fd")) + 40, hard))
        try:
            recording = lumplugin_reader.load(folder)
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        self.assertEqual(recording.problems, [])
        self.assertEqual([c.values[0] for c in recording.channels], list(range(60)))
        self.assertEqual(sum(line.valueless for line in recording.quality.channels), 60)

    def test_an_unfinished_recording_is_a_problem_as_its_events_are_in_journals(self):
        folder = self.scratch / "unfinished"
        shutil.copytree(self.folder, folder)
        report = json.loads((folder / "recording.json").read_text())
        report["state"] = "recording"
        (folder / "recording.json").write_text(json.dumps(report))
        (folder / "Scripted Events.zrs").unlink()
        recording = lumplugin_reader.load(folder)
        self.assertEqual(len(recording.channels), 3)
        self.assertEqual(len(recording.problems), 1)
        self.assertIn("lumplg recover", recording.problems[0])

    def test_times_count_from_the_recordings_start_as_in_the_exports(self):
        folder = self.scratch / "late"
        shutil.copytree(self.folder, folder)
        report = json.loads((folder / "recording.json").read_text())
        report["start_us"] -= 1_500_000  # files that began 1.5 s after the recording
        (folder / "recording.json").write_text(json.dumps(report))
        late = lumplugin_reader.load(folder)
        on_time = lumplugin_reader.load(self.folder)
        for channel, reference in zip(late.channels, on_time.channels):
            np.testing.assert_allclose(channel.time, reference.time + 1.5)
        np.testing.assert_allclose(late.events["time"], on_time.events["time"] + 1.5)

    def test_a_damaged_or_hand_edited_report_is_a_problem_and_the_files_are_read(self):
        folder = self.scratch / "edited"
        shutil.copytree(self.folder, folder)
        for text in ("{not json", "[1, 2]", '{"coding_scheme": {"first_names": {"x": "Walk"}}}'):
            with self.subTest(text=text):
                (folder / "recording.json").write_text(text)
                recording = lumplugin_reader.load(folder)
                self.assertEqual(len(recording.problems), 1)
                self.assertIn("recording.json", recording.problems[0])
                self.assertEqual(len(recording.channels), 3)
                self.assertGreater(len(recording.events["seq"]), 0)

    def test_without_the_recorders_quality_it_is_worked_out_from_the_files(self):
        folder = self.scratch / "outages"
        export_fixture.write_outage_recording(folder)
        quality = lumplugin_reader.load(folder).quality
        self.assertEqual((quality.source, quality.verdict, quality.length), ("files", "lost", 4))
        found = [(line.file, round(gap.start, 6), round(gap.duration, 6), gap.cause, gap.text)
                 for line in quality.channels for gap in line.gaps]
        self.assertEqual(sorted(found), sorted(export_fixture.CAUSED_GAPS[:2] + [
            ("Breath Belt c1.pbi", 0.5, 0.2, None, "")]))  # the files cannot tell a jump
        ecg = next(line for line in quality.channels if line.label == "ECG")
        self.assertEqual((ecg.samples, ecg.valueless, ecg.gap_count, ecg.verdict),
                         (300, 50, 2, "lost"))
        self.assertAlmostEqual(ecg.effective_rate, 100)
        self.assertIsNone(ecg.jitter_median_ms)
        self.assertEqual([(o.start, o.end, o.restarted) for o in quality.outages],
                         [(1.0, None, True), (3.0, 4.0, False)])
        # A recording of the sample plug-ins: its dropout is a gap, and nothing is lost.
        self.assertEqual(lumplugin_reader.load(self.folder).quality.verdict, "gaps")

    def test_the_recorders_quality_is_read_as_a_structure(self):
        folder = self.scratch / "recorded quality"
        export_fixture.write_outage_recording(folder)
        export_fixture.add_clocks(folder)
        report = json.loads((folder / "recording.json").read_text())
        report["quality"] = {
            "verdict": "lost", "length": 4.0, "outages": [{"plugin": "Pulse Box", "start": 3.0}],
            "channels": [{"file": "Pulse Box c1.pbi", "jitter_median_ms": 1.5, "drops": [
                {"reason": "too far ahead of the clock", "samples": 7, "first": 2, "last": 2.1}],
                "gaps": [{"start": 3.0, "duration": 1.0, "cause": "outage", "text": "outage: x"},
                         "not an object"]}],
            "event_generators": [{"generator": "Scripted Events", "events": 12}],
            "clocks": [{"plugin": "Pulse Box", "offset_ms": 5.0, "drift_ppm": None}]}
        (folder / "recording.json").write_text(json.dumps(report))
        recording = lumplugin_reader.load(folder)
        quality = recording.quality
        self.assertEqual((quality.source, quality.verdict), ("recording.json", "lost"))
        (channel,) = quality.channels
        self.assertEqual(channel.gaps, [lumplugin_reader.Gap(3.0, 1.0, "outage", "outage: x")])
        self.assertEqual(channel.drops[0].samples, 7)
        self.assertEqual((channel.jitter_median_ms, channel.jitter_p99_ms), (1.5, None))
        self.assertEqual(quality.event_generators[0].events, 12)
        self.assertEqual(quality.outages[0].plugin, "Pulse Box")
        self.assertEqual((quality.clocks[0].offset_ms, quality.clocks[0].drift_ppm), (5.0, None))
        (clock,) = recording.clocks
        self.assertEqual((clock.plugin, clock.address), ("Pulse Box", export_fixture.CLOCK_ADDRESS))
        np.testing.assert_allclose(np.array([clock.time, clock.offset, clock.applied,
                                             clock.round_trip]).T * [1, 1e6, 1e6, 1e6],
                                   export_fixture.CLOCK_MEASUREMENTS)


if __name__ == "__main__":
    unittest.main()
