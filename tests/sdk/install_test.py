"""The installed SDK from the outside: the build installed into a prefix of its own, the example
plug-in built from the installed copy with find_package(LUMPlugin) and with pkg-config, and
each build registered with the installed lumplg in a registry of its own and recorded (the
second in surrogates, so that the installed surrogate runs too)."""
import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

import numpy as np

import lumplugin_reader

BUILD = pathlib.Path(os.environ["LUM_BUILD_DIR"])
LIBDIR = os.environ["LUM_INSTALL_LIBDIR"]
CXX = os.environ["LUM_CXX"]
WARNINGS = ("-Wall", "-Wextra", "-Wpedantic", "-Werror")
LIBRARIES = {"libComUtilsu.so", "libGeneralu.so", "libLUMPlugin.so", "libPhysfileu.so",
             "libPlatform.so", "libRecording.so", "libSession.so", "libSurrogate.so",
             "libZRSFileu.so"}
# The example's times, in microseconds.
QUARTER = 250000
SAMPLE_INTERVAL = 100000
LATE = 100000  # how far past the stop a delivery may lie


def run(*args, env=None, cwd=None):
    """The command's standard output; raises with all it printed when it fails."""
    done = subprocess.run(list(map(str, args)), env=env, cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, args))} exited {done.returncode}:\n"
                             f"{done.stdout}{done.stderr}")
    return done.stdout


class InstalledSdkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = pathlib.Path(tempfile.mkdtemp(prefix="lum-sdk-"))
        cls.prefix = cls.scratch / "prefix"
        run("cmake", "--install", BUILD, "--prefix", cls.prefix)
        cls.include = cls.prefix / "include/lumplugin"
        cls.example = cls.prefix / "share/lumplugin/examples/minimal_plugin"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def test_installs_the_host_and_the_sdk_and_nothing_of_the_tests(self):
        self.assertEqual(sorted(p.name for p in (self.prefix / "bin").iterdir()),
                         ["lumplg", "lumplg-surrogate"])
        self.assertEqual({p.name for p in (self.prefix / LIBDIR).glob("*.so")}, LIBRARIES)

    def test_each_installed_header_compiles_by_itself(self):
        headers = sorted(self.include.rglob("*.h"))
        self.assertIn(self.include / "com/plugin_interfaces.h", headers)
        source = self.scratch / "header.cpp"
        for header in headers:
            with self.subTest(header=str(header.relative_to(self.include))):
                source.write_text(f'#include "{header.relative_to(self.include)}"\n')
                run(CXX, "-std=c++20", *WARNINGS, "-fsyntax-only", "-I", self.include, source,
                    cwd=self.scratch)

    def test_example_built_with_find_package_records(self):
        build = self.scratch / "cmake-build"
        run("cmake", "-S", self.example, "-B", build, "-G", "Ninja",
            f"-DCMAKE_PREFIX_PATH={self.prefix}", f"-DCMAKE_CXX_COMPILER={CXX}",
            "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON")
        run("cmake", "--build", build)
        server = build / "libminimal_plugin.so"
        self.check_recording(server, "find-package")
        # Every check of the contract passes (warnings allowed).
        run(self.prefix / "bin/lumplg", "validate", "--seconds", 1, server)

    def test_example_built_with_pkg_config_records_in_surrogates(self):
        env = dict(os.environ, PKG_CONFIG_PATH=str(self.prefix / LIBDIR / "pkgconfig"))
        flags = run("pkg-config", "--cflags", "--libs", "lumplugin-plugin", env=env).split()
        server = self.scratch / "libminimal_plugin.so"
        run("g++", "-std=c++20", *WARNINGS, "-shared", "-fPIC", "-fvisibility=hidden",
            self.example / "minimal_plugin.cpp", *flags, "-o", server)
        self.check_recording(server, "pkg-config", "--isolate")

    def check_recording(self, server, name, *record_options):
        folder = self.scratch / name
        folder.mkdir()
        registry = folder / "registry.db"

        def lumplg(*args):
            return run(self.prefix / "bin/lumplg", *args, "--registry", registry)

        lumplg("register", server)
        listed = json.loads(lumplg("list", "--json"))
        self.assertEqual(sorted((p["kind"], p["display_name"]) for p in listed),
                         [("data", "Minimal Signal"), ("events", "Minimal Events")])

        out = folder / "recording"
        lumplg("record", "--seconds", 1, "--out", out, *record_options)
        report = json.loads((out / "recording.json").read_text())
        self.assertEqual(report["state"], "complete")
        length = report["stop_us"] - report["start_us"]
        recording = lumplugin_reader.load(out)
        self.assertEqual(recording.problems, [])
        self.assertEqual(recording.start_us, report["start_us"])

        # Sample k, delivered with the time k * 100 ms and the value k, stands at that time.
        # What the plug-in delivered between the host's stop instant and its Stop call may lie
        # a little past the stop.
        (channel,) = recording.channels
        self.assertEqual((channel.texts, channel.rate), (("Counter", "count", ""), 10.0))
        count = len(channel.values)
        self.assertGreaterEqual(count, length // SAMPLE_INTERVAL + 1)
        self.assertLessEqual((count - 1) * SAMPLE_INTERVAL, length + LATE)
        np.testing.assert_array_equal(channel.values, np.arange(count))
        np.testing.assert_allclose(channel.time, np.arange(count) * SAMPLE_INTERVAL / 1e6)
        self.assertFalse(channel.valueless.any())

        # A state from the start to the stop, a point every quarter second.
        events = recording.events
        by_state = {state: events["time"][events["state"] == state] * 1e6
                    for state in ("state start", "point", "state end")}
        self.assertEqual(len(events["state"]), sum(map(len, by_state.values())))
        np.testing.assert_allclose(by_state["state start"], [0], atol=1)
        np.testing.assert_allclose(by_state["state end"], [length], atol=1)
        points = len(by_state["point"])
        self.assertGreaterEqual(points, length // QUARTER)
        np.testing.assert_allclose(by_state["point"], np.arange(1, points + 1) * QUARTER, atol=1)
        self.assertLessEqual(points * QUARTER, length + LATE)
        self.assertEqual(set(events["first_name"][events["state"] == "point"]), {"Quarter"})
        self.assertEqual(set(events["first_name"][events["state"] != "point"]), {"Recording"})

if __name__ == "__main__":
    unittest.main()
