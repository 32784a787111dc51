#!/usr/bin/env python3
"""setup's release gate: on Debian 12 and 13 it goes on; anywhere else it names
the Debian packages that the build needs and stops, having installed nothing.

    setup_gate_test.py SETUP OS_RELEASE_DIR [unittest args]

Each case is an os-release file of OS_RELEASE_DIR (or none at all), given to
setup through REFBUMP_OS_RELEASE. Where the release is supported, setup
--release-only says so and exits 0. Elsewhere setup itself runs, with apt-get,
dpkg, dpkg-query and sudo on PATH standing in for the real ones and noting any
call: it must exit 1 having called none of them.
"""
import os
import subprocess
import sys
import tempfile
import unittest

import cut_off

SETUP = ""
OS_RELEASE_DIR = ""

# (os-release file, whether setup goes on there)
CASES = [
    ("debian-11", False),
    ("debian-12", True),
    ("debian-13", True),
    ("debian-14", False),  # no one has built there yet
    ("ubuntu-24.04", False),
    ("fedora-41", False),
    (None, False),  # no os-release at all
]
PACKAGE_TOOLS = ["apt-get", "apt", "dpkg", "dpkg-query", "sudo"]


class ReleaseGate(unittest.TestCase):
    def run_setup(self, os_release, *arguments):
        with tempfile.TemporaryDirectory() as stubs:
            calls = os.path.join(stubs, "calls")
            for tool in PACKAGE_TOOLS:
                with open(os.path.join(stubs, tool), "w") as f:
                    f.write(f'#!/bin/sh\necho "{tool} $*" >>"{calls}"\nexit 1\n')
                os.chmod(os.path.join(stubs, tool), 0o755)
            env = {**os.environ, "PATH": f"{stubs}:{os.environ['PATH']}", "REFBUMP_OS_RELEASE": os_release}
            result = subprocess.run([SETUP, *arguments], env=env, stdin=subprocess.DEVNULL,
                                    capture_output=True, text=True, timeout=30)
            called = open(calls).read() if os.path.exists(calls) else ""
        return result, called

    def test_each_release(self):
        for name, supported in CASES:
            with self.subTest(name or "no os-release"):
                os_release = os.path.join(OS_RELEASE_DIR, name or "none-such")
                if supported:
                    result, called = self.run_setup(os_release, "--release-only")
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn("is a supported release", result.stdout)
                else:
                    result, called = self.run_setup(os_release)
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    self.assertIn("this is not Debian 12 or 13", result.stderr)
                    # the packages named, the i386 ones too
                    self.assertIn("g++-mingw-w64-i686", result.stderr)
                    self.assertIn("wine32:i386", result.stderr)
                    self.assertIn("nothing was installed", result.stderr)
                self.assertEqual(called, "", "setup called the package tools")


if __name__ == "__main__":
    SETUP, OS_RELEASE_DIR = sys.argv[1:3]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], testRunner=cut_off.Runner)
