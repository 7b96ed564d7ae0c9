"""What the exports and the plot must not lose: on a disk that fills, the system's reason, exit
status 1 and the earlier file or nothing at the target; what lies at an output that cannot be
written; the recording itself, whatever output is named."""
import errno
import os
import resource
import signal
import subprocess
import unittest

import export_fixture


def run_with_file_limit(args, env, limit_bytes):
    def limit():
        # A write beyond the limit then fails with EFBIG instead of killing the writer.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit_bytes, limit_bytes))

    return subprocess.run([str(export_fixture.BIN / "lumplg"), *map(str, args)], env=env,
                          capture_output=True, text=True, preexec_fn=limit)


class OutputSafetyTest(export_fixture.RecordingTest):
    def test_each_output_fails_with_the_reason_and_leaves_the_earlier_file(self):
        # (command, output name, whether an earlier file is there, limit): 1 KiB is below every
        # first large file; 4 KiB lets the BIDS text files through to the first gzip table.
        cases = [
            (["export", "--format", "edf"], "x.edf", True, 1024),
            (["export", "--format", "bdf"], "x.bdf", True, 1024),
            (["export", "--format", "xdf"], "x.xdf", True, 1024),
            (["plot"], "x.svg", True, 1024),
            (["export", "--format", "csv"], "csv", False, 1024),
            (["export", "--format", "bids", "--subject", "01", "--task", "rest"], "bids", False,
             4096),
        ]
        for number, (command, name, earlier, limit) in enumerate(cases):
            with self.subTest(command=command, limit=limit):
                out = self.scratch / f"full-{number}"
                out.mkdir()
                if earlier:
                    (out / name).write_text("earlier")
                done = run_with_file_limit(
                    [command[0], self.folder, *command[1:], "-o", out / name], self.env, limit)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertIn(os.strerror(errno.EFBIG), done.stderr)
                left = [p.name for p in out.iterdir()]
                self.assertEqual(left, [name] if earlier else [])
                if earlier:
                    self.assertEqual((out / name).read_text(), "earlier")

    def test_an_output_that_cannot_be_written_fails_and_leaves_nothing(self):
        # (format, target within a folder that holds "a folder" and "a file", what is told)
        cases = [
            ("edf", "missing/x.edf", "cannot write"),
            ("edf", "a folder", "cannot write"),
            ("xdf", "missing/x.xdf", "cannot write"),
            ("xdf", "a folder", "cannot write"),
            ("csv", "a file", "a file is no folder"),
            ("csv", "a file/csv", "a file"),
        ]
        for number, (fmt, target, told) in enumerate(cases):
            with self.subTest(fmt=fmt, target=target):
                out = self.scratch / f"unwritable-{number}"
                (out / "a folder").mkdir(parents=True)
                (out / "a file").write_text("keep me")
                done = export_fixture.lumplg("export", self.folder, "--format", fmt, "-o",
                                             out / target, check=False)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(told, done.stderr)
                self.assertEqual(sorted(p.name for p in out.rglob("*")), ["a file", "a folder"])
                self.assertEqual((out / "a file").read_text(), "keep me")

    def test_an_output_among_the_recordings_files_is_refused_and_the_recording_kept(self):
        files = sorted(p for p in self.folder.rglob("*") if p.is_file())
        before = {p: p.read_bytes() for p in files}
        data = next(p for p in files if p.suffix == ".pbi")
        journals = self.folder / ".events"
        journals.mkdir(exist_ok=True)
        targets = [self.folder / "recording.json", data, next(p for p in files if p.suffix == ".zrs"),
                   self.folder / ".." / self.folder.name / "new.pbi", journals / "x.svg"]
        commands = [["export", self.folder, "--format", "xdf"], ["plot", data]]
        for target in targets:
            for command in commands:
                with self.subTest(target=target.name, command=command[0]):
                    done = export_fixture.lumplg(*command, "-o", target, env=self.env,
                                                 check=False)
                    self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                    self.assertIn("would stand among the files of the recording", done.stderr)
        journals.rmdir()
        self.assertEqual({p: p.read_bytes() for p in files}, before)
        self.assertEqual(sorted(p for p in self.folder.rglob("*") if p.is_file()), files)


if __name__ == "__main__":
    unittest.main()
