"""The installed SDK from the outside: the build installed into a prefix of its own, the example
plug-in built from the installed copy with find_package(LUMPlugin) and with pkg-config, and
each build registered with the installed lumplg in a registry of its own and recorded (the
second in surrogates, so that the installed surrogate runs too); and the embedding example,
a host program built with find_package(LUMPlugin) alone, recording with the example plug-in."""
import concurrent.futures
import json
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

import numpy as np

import lumplugin_reader

BUILD = pathlib.Path(os.environ["LUM_BUILD_DIR"])
LIBDIR = os.environ["LUM_INSTALL_LIBDIR"]
CXX = os.environ["LUM_CXX"]
# A program linked with sanitized libraries is built with their sanitizer.
SANITIZE = {"address": "-fsanitize=address,undefined", "thread": "-fsanitize=thread"}.get(
    os.environ.get("LUM_SANITIZE", ""), "")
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
        cls.embed_example = cls.prefix / "share/lumplugin/examples/embed_session"
        cls.minimal_server = None

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def test_installs_the_host_and_the_sdk_and_nothing_of_the_tests(self):
        self.assertEqual(sorted(p.name for p in (self.prefix / "bin").iterdir()),
                         ["lumplg", "lumplg-surrogate"])
        self.assertEqual({p.name for p in (self.prefix / LIBDIR).glob("*.so")}, LIBRARIES)

    def test_each_installed_header_compiles_by_itself(self):
        headers = sorted(self.include.rglob("*.h"))
        for face in ("com/plugin_interfaces.h", "session/recording_session.h",
                     "recording/export_formats.h"):
            self.assertIn(self.include / face, headers)

        def compile_alone(header):
            return subprocess.run(
                [CXX, "-std=c++20", *WARNINGS, "-fsyntax-only", "-I", self.include, "-x", "c++",
                 "-"], input=f'#include "{header.relative_to(self.include)}"\n',
                capture_output=True, text=True, cwd=self.scratch)

        # Side by side: each compiler parses the standard library again.
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
            for header, done in zip(headers, pool.map(compile_alone, headers)):
                with self.subTest(header=str(header.relative_to(self.include))):
                    self.assertEqual(done.returncode, 0, done.stderr)

    def test_installed_headers_need_no_library_beyond_the_sdk(self):
        # A header of another library (JSON, the wire format, EDF) found on this machine would
        # be missing on a host's; the standard library's and the Windows SDK's are there.
        for header in self.include.rglob("*.h"):
            for name in re.findall(r"#include <([^>]+)>", header.read_text()):
                with self.subTest(header=str(header.relative_to(self.include)), include=name):
                    self.assertTrue("/" not in name and "." not in name
                                    or name in {"windows.h", "objbase.h", "comcat.h"})

    def cmake_build(self, source, build, *options):
        """Configures and builds source against the installed SDK alone, warnings as errors."""
        run("cmake", "-S", source, "-B", build, "-G", "Ninja",
            f"-DCMAKE_PREFIX_PATH={self.prefix}", f"-DCMAKE_CXX_COMPILER={CXX}",
            "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON", *options)
        run("cmake", "--build", build)

    def server_built_with_find_package(self):
        """The example plug-in built with find_package(LUMPlugin), once for the tests that use it."""
        cls = type(self)
        if cls.minimal_server is None:
            build = self.scratch / "cmake-build"
            self.cmake_build(self.example, build)
            cls.minimal_server = build / "libminimal_plugin.so"
        return cls.minimal_server

    def test_example_built_with_find_package_records(self):
        server = self.server_built_with_find_package()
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

    def test_embedding_example_records_with_every_registered_plugin(self):
        build = self.scratch / "embed-build"
        self.cmake_build(self.embed_example, build, f"-DCMAKE_CXX_FLAGS={SANITIZE}")
        folder = self.scratch / "embed"
        folder.mkdir()
        registry = folder / "registry.db"
        run(self.prefix / "bin/lumplg", "register", self.server_built_with_find_package(),
            "--registry", registry)

        out = folder / "recording"
        printed = run(build / "embed_session", out, 1,
                      env=dict(os.environ, LUMPLG_REGISTRY=str(registry))).splitlines()
        report = json.loads((out / "recording.json").read_text())
        self.assertEqual(report["state"], "complete")
        files = ["Minimal Events.zrs", "Minimal Signal c1.pbi"]
        self.assertEqual(report["files"], files)
        self.assertEqual(sorted(p.name for p in out.iterdir()), files + ["recording.json"])
        # The observer saw every state in order, and each file as it came.
        self.assertEqual([line for line in printed if line.startswith("state: ")],
                         [f"state: {state}" for state in (
                             "starting", "recording", "stopping", "waiting for the last data",
                             "saving", "finished")])
        self.assertEqual(sorted(line for line in printed if line.startswith("file: ")),
                         [f"file: {out / name}" for name in files])
        self.assertEqual(len(lumplugin_reader.load(out).channels), 1)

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
