"""A recording made once per test module by lumplg with the sample plug-ins (three channels at
256, 32 and 25 Hz with a dropout, scripted events with names), and lumplg itself."""
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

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

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)
