#!/usr/bin/env python3
"""scripts/sysroot keeps a sysroot made from its pins, and where the packages
cannot be fetched it says which, from where, and what to set, and leaves
nothing half-made.

    sysroot_test.py SYSROOT_SCRIPT SYSROOT [unittest args]

SYSROOT is the tree's sysroot, made by the script. The unreachable mirror is
a port on this machine where nothing listens: nothing leaves the machine.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = ""
SYSROOT = ""
UNREACHABLE = "http://127.0.0.1:9/debian"


class Sysroot(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="refbump-sysroot-test-")
        self.addCleanup(shutil.rmtree, self.workdir)

    def run_script(self, target):
        env = {**os.environ, "REFBUMP_DEBIAN11_MIRROR": UNREACHABLE, "TMPDIR": self.workdir}
        return subprocess.run([SCRIPT, target], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120)

    def test_made_from_the_same_pins_it_is_kept(self):
        result = self.run_script(SYSROOT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("present", result.stdout)

    def test_an_unreachable_mirror_leaves_nothing(self):
        target = os.path.join(self.workdir, "sysroot")
        result = self.run_script(target)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("could not fetch libc6=2.31-13+deb11u11 libc6-dev=", result.stderr)
        self.assertIn(f"from {UNREACHABLE} (bullseye main)", result.stderr)
        self.assertIn("set REFBUMP_DEBIAN11_MIRROR", result.stderr)
        self.assertIn("nothing was made", result.stderr)
        self.assertEqual(os.listdir(self.workdir), [], "a half-made sysroot or apt's files were left")


if __name__ == "__main__":
    SCRIPT, SYSROOT = sys.argv[1:3]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]])
