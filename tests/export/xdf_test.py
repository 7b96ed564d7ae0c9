"""lumplg export --format xdf, read back by Debian's libxdf (through xdf_dump) and checked
against lumplugin_reader: one stream per data generator and rate, one marker stream per event
generator, seconds since the recording's start."""
import json
import os
import re
import shutil
import subprocess
import unittest
import xml.etree.ElementTree as ET

import numpy as np

import export_fixture
import lumplugin_reader

ROWS_PER_CHUNK = 4096  # of a numeric stream, as the export writes them
MARKER = re.compile(r"(.*); state=(.*); third=(.*); items=(.*); values=(.*); comment=(.*)", re.S)
STATES = {"point": "point", "state start": "start", "state end": "end", "unknown": "none"}


def dump(xdf, scratch):
    """What libxdf reads from xdf, as xdf_dump prints it."""
    out = scratch / (xdf.name + ".json")
    done = subprocess.run([os.environ["LUM_XDF_DUMP"], str(xdf), str(out)], capture_output=True,
                          text=True)
    if done.returncode != 0:
        raise AssertionError(f"xdf_dump {xdf} exited {done.returncode}:\n{done.stdout}"
                             f"{done.stderr}")
    return json.loads(out.read_text())


def values_of(stream):
    """libxdf's values (float32), NaN for JSON's null, one row per channel."""
    return [np.array([np.nan if v is None else v for v in row]) for row in stream["values"]]


class XdfExportTest(export_fixture.RecordingTest):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.output = cls.scratch / "recording.xdf"
        export_fixture.lumplg("export", cls.folder, "--format", "xdf", "-o", cls.output)
        cls.xdf = dump(cls.output, cls.scratch)
        cls.truth = lumplugin_reader.load(cls.folder)
        cls.report = json.loads((cls.folder / "recording.json").read_text())
        # The export counts from recording.json's start, the reader from the earliest file's.
        cls.shift = (cls.truth.start_us - cls.report["start_us"]) / 1e6

    def stream(self, label):
        return next(s for s in self.xdf["streams"] if label in s["labels"])

    def check_footer(self, stream, times):
        footer = ET.fromstring(stream["footer"])
        self.assertEqual(int(footer.findtext("sample_count")), len(times))
        self.assertAlmostEqual(float(footer.findtext("first_timestamp")), times[0], places=9)
        self.assertAlmostEqual(float(footer.findtext("last_timestamp")), times[-1], places=9)
        self.assertEqual(len(footer.find("clock_offsets")), 0)

    def test_each_channel_is_a_stream_of_its_generator_and_rate_with_its_samples(self):
        numeric = [s for s in self.xdf["streams"] if s["channel_format"] == "double64"]
        self.assertEqual(sorted(label for s in numeric for label in s["labels"]),
                         sorted(c.texts[0] for c in self.truth.channels))
        self.assertTrue(any(c.valueless.any() for c in self.truth.channels))
        self.assertTrue(any(len(s["time_stamps"]) > ROWS_PER_CHUNK for s in numeric))
        for channel in self.truth.channels:
            label, unit, detail = channel.texts
            with self.subTest(label=label):
                stream = self.stream(label)
                self.assertEqual(stream["name"],
                                 f"Synthetic Signals {export_fixture.rate_text(channel.rate)} Hz")
                self.assertEqual(stream["nominal_srate"], channel.rate)
                column = stream["labels"].index(label)
                self.assertEqual((stream["units"][column], stream["types"][column]),
                                 (unit, detail))
                # The stream's rows run from the first sample of its earliest channel.
                times = np.array(stream["time_stamps"])
                first = round((channel.time[0] + self.shift - times[0]) * channel.rate)
                mine = range(first, first + len(channel.values))
                values = values_of(stream)[column]
                np.testing.assert_array_equal(np.isnan(values[mine]), np.isnan(channel.values))
                np.testing.assert_allclose(values[mine], channel.values, rtol=1e-6, atol=1e-7)
                self.assertTrue(np.all(np.isnan(np.delete(values, mine))))
                np.testing.assert_allclose(times[mine], channel.time + self.shift, atol=1e-9)
        for stream in numeric:
            with self.subTest(stream=stream["name"]):
                self.check_footer(stream, stream["time_stamps"])

    def test_the_events_are_markers_with_their_names_at_their_times(self):
        markers = [s for s in self.xdf["streams"] if s["channel_format"] == "string"]
        self.assertEqual([(s["name"], s["type"], s["nominal_srate"], s["channel_count"])
                          for s in markers], [("Scripted Events", "Markers", 0, 1)])
        found = markers[0]["markers"]
        self.check_footer(markers[0], [time for time, _ in found])
        events = self.truth.events
        self.assertEqual(len(found), len(events["time"]))
        for (time, text), i in zip(found, range(len(found))):
            with self.subTest(text=text):
                self.assertAlmostEqual(time, events["time"][i] + self.shift, places=9)
                first, state, third, items, values, comment = MARKER.fullmatch(text).groups()
                self.assertEqual((first, state, third, comment),
                                 (events["first_name"][i], STATES[events["state"][i]],
                                  events["third_name"][i], events["comment"][i]))
                self.assertEqual(items, events["items"][i].replace(" | ", ", "))
                expected = dict(v.split("=") for v in events["values"][i].split(" | ") if v)
                written = dict(v.split("=") for v in values.split(", ") if v)
                self.assertEqual(written.keys(), expected.keys())
                for name, value in written.items():
                    self.assertAlmostEqual(float(value), float(expected[name]), places=5)
        self.assertTrue(any(STATES[s] == "start" for s in events["state"]))

    def test_the_recording_start_is_in_the_file_header_and_every_stream(self):
        iso = self.report["start"]
        headers = [ET.fromstring(self.xdf["file_header"])]
        headers += [ET.fromstring(s["header"]).find("desc") for s in self.xdf["streams"]]
        self.assertEqual(self.xdf["version"], 1.0)
        self.assertEqual(headers[0].findtext("datetime"), iso)
        for header in headers:
            self.assertEqual(header.findtext("recording_start/iso8601"), iso)
            self.assertEqual(int(header.findtext("recording_start/unix_us")),
                             self.report["start_us"])

    def test_each_channel_carries_its_quality_with_the_causes_of_its_gaps(self):
        folder = self.scratch / "outages"
        export_fixture.write_outage_recording(folder)
        output = self.scratch / "outages.xdf"
        export_fixture.lumplg("export", folder, "--format", "xdf", "-o", output)
        found, verdicts = [], {}
        for stream in dump(output, self.scratch)["streams"]:
            for channel in ET.fromstring(stream["header"]).iterfind("desc/channels/channel"):
                quality = channel.find("quality")
                verdicts[quality.findtext("file")] = quality.findtext("verdict")
                self.assertIsNone(quality.find("jitter_median_ms"))  # the files cannot tell it
                found += [(quality.findtext("file"), float(gap.findtext("start")),
                           float(gap.findtext("duration")), gap.findtext("cause"),
                           gap.findtext("text")) for gap in quality.iterfind("gaps/gap")]
        self.assertEqual(sorted(found), sorted(export_fixture.CAUSED_GAPS))
        self.assertEqual(verdicts, {"Pulse Box c1.pbi": "lost", "Breath Belt c1.pbi": "gaps"})

    def test_a_remote_plugins_streams_carry_what_its_clock_offsets_leave_to_add(self):
        folder = self.scratch / "remote"
        export_fixture.write_outage_recording(folder)
        export_fixture.add_clocks(folder)
        output = self.scratch / "remote.xdf"
        export_fixture.lumplg("export", folder, "--format", "xdf", "-o", output)
        streams = {s["labels"][0]: s for s in dump(output, self.scratch)["streams"]}
        pulse, belt = streams["ECG"], streams["Resp"]
        # The times were mapped with the offset applied: what remains is applied - offset, and
        # nothing where none was applied yet.
        expected = [(-0.2, 0.0), (0.5, -0.001), (2.5, -0.003)]
        self.assertEqual(list(zip(pulse["clock_times"], pulse["clock_values"])), expected)
        # libxdf adds them to the times, as readers of XDF do; the last sample is at 2.99 s.
        self.assertAlmostEqual(pulse["time_stamps"][-1], 2.99 - 0.003, places=9)
        footer = ET.fromstring(pulse["footer"])
        self.assertEqual([(float(o.findtext("time")), float(o.findtext("value")))
                          for o in footer.iterfind("clock_offsets/offset")], expected)
        clock = ET.fromstring(pulse["header"]).find("desc/clock")
        self.assertEqual((clock.findtext("address"), int(clock.findtext("measurements"))),
                         (export_fixture.CLOCK_ADDRESS, 3))
        at, offset, _, _ = np.array(export_fixture.CLOCK_MEASUREMENTS, dtype=float).T
        drift = np.polyfit(at, offset - offset[0], 1)[0]  # microseconds per second
        for name, value in (("offset_ms", 3_600_005), ("drift_ppm", drift),
                            ("largest_round_trip_ms", 0.5), ("largest_mapping_error_ms", 3)):
            self.assertAlmostEqual(float(clock.findtext(name)), value, places=6, msg=name)
        self.assertEqual((belt["clock_times"], ET.fromstring(belt["header"]).find("desc/clock")),
                         ([], None))

    def test_the_events_carry_their_generators_quality(self):
        quality = ET.fromstring(self.stream("Events")["header"]).find("desc/quality")
        self.assertEqual(int(quality.findtext("events")), len(self.truth.events["time"]))
        self.assertEqual(quality.findtext("generator"), "Scripted Events")

    def test_channels_of_a_generator_and_rate_share_one_grid(self):
        folder = self.scratch / "grid"
        shutil.copytree(self.folder, folder)
        ecg = next(c for c in self.truth.channels if c.texts[0] == "ECG")
        # 2.7 samples after the ECG's first: on the nearest row, the third after it.
        extra = [10.0, None, 12.0, 13.0]
        export_fixture.write_pbi(folder / "Synthetic Signals c6.pbi",
                                 ecg.start_us + round(2.7e6 / ecg.rate), ecg.rate, extra,
                                 ("Extra", "V", "second lead"))
        export_fixture.write_pbi(folder / "Synthetic Signals c7.pbi", ecg.start_us, 0.0, [1.0],
                                 ("Rateless", "", ""))
        report = json.loads((folder / "recording.json").read_text())
        plugin = next(p for p in report["plugins"] if p["name"] == "Synthetic Signals")
        plugin["files"] += ["Synthetic Signals c6.pbi", "Synthetic Signals c7.pbi"]
        (folder / "recording.json").write_text(json.dumps(report))
        output = self.scratch / "grid.xdf"
        done = export_fixture.lumplg("export", folder, "--format", "xdf", "-o", output,
                                     check=False)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("c7.pbi: no usable sample rate", done.stderr)
        xdf = dump(output, self.scratch)
        self.assertFalse(any("Rateless" in s["labels"] for s in xdf["streams"]))
        stream = next(s for s in xdf["streams"] if "ECG" in s["labels"])
        self.assertEqual((stream["labels"], stream["units"], stream["types"]),
                         (["ECG", "EMG", "Extra"], ["mV", "mV", "V"],
                          ["Lead II", "chin", "second lead"]))
        ecg_values, _, extra_values = values_of(stream)
        # The rows begin at the late channel's first sample, a whole number before the ECG's.
        first = round((ecg.time[0] + self.shift - stream["time_stamps"][0]) * ecg.rate)
        mine = slice(first, first + len(ecg.values))
        np.testing.assert_allclose(ecg_values[mine], ecg.values, rtol=1e-6, atol=1e-7)
        expected = np.full(len(ecg_values), np.nan)
        expected[first + 3:first + 3 + len(extra)] = [np.nan if v is None else v for v in extra]
        np.testing.assert_array_equal(extra_values, expected)
        np.testing.assert_allclose(stream["time_stamps"][mine], ecg.time + self.shift, atol=1e-9)


if __name__ == "__main__":
    unittest.main()
