"""The BIDS export, checked by bids-validator and against lumplugin_reader: events with their
names and state durations, one physiological table per rate, refusals of what it must not
write over."""
import csv
import gzip
import json
import math
import os
import subprocess
import unittest

import numpy as np

import lumplugin_reader
from export_fixture import (CAUSED_GAPS, TIMING_EVENTS, RecordingTest, add_clocks, lumplg,
                            rate_text, write_outage_recording, write_timing_recording)
from state_durations import state_durations

VALIDATOR = os.environ.get("LUM_BIDS_VALIDATOR", "")
STATES = {"point": "point", "state start": "start", "state end": "end", "unknown": "none"}


def n_a(text):
    return text or "n/a"


def contents(root):
    return {p.relative_to(root): p.read_bytes() for p in root.rglob("*") if p.is_file()}


class BidsExportTest(RecordingTest):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.truth = lumplugin_reader.load(cls.folder)

    def export(self, root, *entities, check=True):
        return lumplg("export", self.folder, "--format", "bids", "-o", root, *entities,
                      env=self.env, check=check)

    def validate(self, root):
        """Fails on any error of bids-validator; returns its warnings' keys."""
        self.assertTrue(os.access(VALIDATOR, os.X_OK),
                        f"bids-validator missing at {VALIDATOR!r}: run scripts/setup tests")
        done = subprocess.run([VALIDATOR, str(root), "--json"], capture_output=True, text=True)
        issues = json.loads(done.stdout)["issues"]
        errors = [(issue["key"], issue["reason"], [f["file"]["relativePath"] for f in
                                                   issue["files"] if f.get("file")])
                  for issue in issues["errors"]]
        self.assertEqual(errors, [])
        return sorted(issue["key"] for issue in issues["warnings"])

    def check_events(self, tsv):
        with open(tsv, newline="") as file:
            rows = list(csv.DictReader(file, delimiter="\t"))
        events = self.truth.events
        self.assertEqual(len(rows), len(events["time"]))
        durations = state_durations(events)
        self.assertIn(None, durations)  # a state whose end never came
        for i, row in enumerate(rows):
            self.assertAlmostEqual(float(row["onset"]), events["time"][i], places=6)
            if durations[i] is None:
                self.assertEqual(row["duration"], "n/a")
            else:
                self.assertAlmostEqual(float(row["duration"]), durations[i], places=6)
            self.assertEqual(row["trial_type"], n_a(events["first_name"][i]))
            self.assertEqual(row["state"], STATES[events["state"][i]])
            self.assertEqual(row["third"], n_a(events["third_name"][i]))
            self.assertEqual(row["items"], n_a(events["items"][i]))
            self.assertEqual(row["comment"], n_a(events["comment"][i]))
            self.assertEqual(row["generator"], "Scripted Events")
            ours = [v.split("=") for v in row["values"].split(" | ")] if row["values"] != "n/a" \
                else []
            theirs = [v.split("=") for v in events["values"][i].split(" | ")] \
                if events["values"][i] else []
            self.assertEqual([n for n, _ in ours], [n for n, _ in theirs])
            for (_, a), (_, b) in zip(ours, theirs):
                self.assertTrue(math.isclose(float(a), float(b), rel_tol=1e-5))

    def check_physio(self, folder, prefix):
        self.assertTrue(any(c.valueless.any() for c in self.truth.channels))
        for channel in self.truth.channels:
            rate = rate_text(channel.rate).replace(".", "p")
            stem = folder / f"{prefix}_recording-{rate}Hz_physio"
            sidecar = json.loads(stem.with_suffix(".json").read_text())
            self.assertEqual(sidecar["SamplingFrequency"], channel.rate)
            label = channel.texts[0]
            columns = [i for i, name in enumerate(sidecar["Columns"]) if f": {label} (" in name]
            self.assertEqual(len(columns), 1, sidecar["Columns"])
            with gzip.open(stem.with_suffix(".tsv.gz"), "rt") as file:
                cells = [line.rstrip("\n").split("\t") for line in file]
            self.assertTrue(all(len(row) == len(sidecar["Columns"]) for row in cells))
            first = round((channel.time[0] - sidecar["StartTime"]) * channel.rate)
            column = [row[columns[0]] for row in cells]
            ours = column[first:first + len(channel.values)]
            self.assertEqual(len(ours), len(channel.values))
            self.assertTrue(all(cell == "n/a" for cell in column[:first] +
                                column[first + len(channel.values):]))
            self.assertEqual([cell == "n/a" for cell in ours], list(channel.valueless))
            values = np.array([math.nan if cell == "n/a" else float(cell) for cell in ours])
            np.testing.assert_array_equal(values, channel.values)

    def test_a_dataset_and_a_second_subject_with_a_session_pass_the_validator(self):
        root = self.scratch / "dataset"
        runs = (("01", [], "sub-01/beh", "sub-01_task-observation"),
                ("02", ["--session", "2"], "sub-02/ses-2/beh", "sub-02_ses-2_task-observation"))
        for subject, session, folder, prefix in runs:
            with self.subTest(subject=subject):
                self.export(root, "--subject", subject, "--task", "observation", *session)
                print("bids-validator warnings:", self.validate(root))
                self.check_events(root / folder / f"{prefix}_events.tsv")
                self.check_physio(root / folder, prefix)
        with open(root / "participants.tsv") as file:
            self.assertEqual([row[0] for row in csv.reader(file, delimiter="\t")],
                             ["participant_id", "sub-01", "sub-02"])
        self.assertEqual(json.loads((root / "dataset_description.json").read_text())
                         ["DatasetType"], "raw")
        self.assertEqual([p.name for p in self.scratch.iterdir() if p.name.startswith(".")], [])

    def test_a_task_exported_again_becomes_the_next_run_and_a_taken_run_is_refused(self):
        root = self.scratch / "runs"
        entities = ["--subject", "01", "--task", "observation"]
        self.export(root, *entities)
        first = contents(root)
        done = self.export(root, *entities)
        self.assertIn("this recording is run 2", done.stdout)
        second = contents(root)
        self.assertEqual({path: second[path] for path in first}, first)
        self.assertEqual(sorted(str(path) for path in second.keys() - first.keys()),
                         sorted(str(path).replace("observation_", "observation_run-2_")
                                for path in first if path.parts[0] == "sub-01"))
        self.validate(root)
        for run in ("1", "2"):
            with self.subTest(run=run):
                done = self.export(root, *entities, "--run", run, check=False)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn("nothing was written", done.stderr)
                self.assertEqual(contents(root), second)

    def test_times_are_exact_and_a_name_that_reads_n_a_is_told_from_none(self):
        folder = self.scratch / "timing"
        write_timing_recording(folder)
        root = self.scratch / "timing-bids"
        lumplg("export", folder, "--format", "bids", "-o", root, "--subject", "01", "--task",
               "observation", "--run", "3", env=self.env)
        beh = root / "sub-01" / "beh"
        with open(beh / "sub-01_task-observation_run-3_events.tsv", newline="") as file:
            rows = list(csv.DictReader(file, delimiter="\t"))
        self.assertEqual([(row["onset"], row["duration"], row["state"], row["trial_type"],
                           row["generator"]) for row in rows],
                         [(time, duration or "n/a", state,
                           {"n/a": "\\n/a", "": "n/a"}.get(name, name), generator)
                          for time, duration, state, name, generator in TIMING_EVENTS])
        sidecar = json.loads((beh / "sub-01_task-observation_run-3_events.json").read_text())
        self.assertIn("(\\n/a for n/a)", sidecar["trial_type"]["Description"])
        self.validate(root)

    def test_each_column_carries_its_channel_quality_with_the_causes_of_its_gaps(self):
        folder = self.scratch / "outages"
        write_outage_recording(folder)
        add_clocks(folder)
        root = self.scratch / "outages-bids"
        lumplg("export", folder, "--format", "bids", "-o", root, "--subject", "01", "--task",
               "observation", env=self.env)
        self.validate(root)
        found, clocks = [], {}
        for sidecar in sorted((root / "sub-01" / "beh").glob("*_physio.json")):
            content = json.loads(sidecar.read_text())
            for column in content["Columns"]:
                quality = content[column]["Quality"]
                self.assertEqual(quality["samples"], quality["valueless"] +
                                 round(quality["effective_rate"] * (quality["run"] -
                                                                    quality["gap_seconds"])))
                found += [(quality["file"], gap["start"], gap["duration"], gap["cause"],
                           gap["text"]) for gap in quality["gaps"]]
                clocks[quality["file"]] = content[column].get("Clock", {}).get("offset_ms")
        self.assertEqual(sorted(found), sorted(CAUSED_GAPS))
        # Pulse Box ran on another machine.
        self.assertEqual(clocks, {"Pulse Box c1.pbi": 3_600_005, "Breath Belt c1.pbi": None})

    def test_the_labels_a_recording_was_made_with_name_its_run(self):
        labelled = self.scratch / "labelled"
        lumplg("record", "--seconds", "0.5", "--out", labelled, "--subject", "07", "--task",
               "rest", "--session", "3", env=self.env)
        report = json.loads((labelled / "recording.json").read_text())
        self.assertEqual(report["labels"], {"subject": "07", "task": "rest", "session": "3"})
        root = self.scratch / "labelled dataset"
        for given, prefix in (([], "sub-07/ses-3/beh/sub-07_ses-3_task-rest"),
                              (["--subject", "08"], "sub-08/ses-3/beh/sub-08_ses-3_task-rest")):
            with self.subTest(given=given):
                lumplg("export", labelled, "--format", "bids", "-o", root, *given, env=self.env)
                self.assertTrue((root / f"{prefix}_events.tsv").is_file(),
                                sorted(map(str, root.rglob("*"))))
        self.validate(root)
        refused = lumplg("record", "--seconds", "0.5", "--out", self.scratch / "unlabelled",
                         "--subject", "../07", env=self.env, check=False)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("the subject label must be letters and digits only", refused.stderr)
        self.assertFalse((self.scratch / "unlabelled").exists())

    def test_refuses_what_it_must_not_write(self):
        not_dataset = self.scratch / "holiday photos"
        not_dataset.mkdir()
        (not_dataset / "beach.jpg").write_text("keep me")
        blocker = self.scratch / "a file"
        blocker.write_text("keep me")
        cases = (
            (self.scratch / "bad1", ["--subject", "0_1", "--task", "x"], "--subject"),
            (self.scratch / "bad2", ["--subject", "01", "--task", "../up"], "--task"),
            (self.scratch / "bad3", ["--subject", "01", "--task", "x", "--session", "a b"],
             "--session"),
            (not_dataset, ["--subject", "01", "--task", "x"], "dataset_description.json"),
            (blocker / "dataset", ["--subject", "01", "--task", "x"], "cannot"),
            (self.scratch / "bad4", ["--subject", "01"], "needs --subject and --task"),
        )
        for root, entities, message in cases:
            with self.subTest(root=root.name, entities=entities):
                done = self.export(root, *entities, check=False)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(message, done.stderr)
        for root, _, _ in cases[:3]:
            self.assertFalse(root.exists())
        self.assertEqual(sorted(p.name for p in not_dataset.iterdir()), ["beach.jpg"])
        self.assertEqual(blocker.read_text(), "keep me")
        self.assertEqual([p.name for p in self.scratch.iterdir() if p.name.startswith(".")], [])


if __name__ == "__main__":
    unittest.main()
