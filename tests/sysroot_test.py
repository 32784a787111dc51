#!/usr/bin/env python3
"""scripts/sysroot keeps a sysroot made from its pins; where the packages
cannot be fetched it says which, from where, and what to set, and leaves
nothing half-made; from a folder of the pinned packages it makes the same
sysroot with no network, and a package there that is not the pinned one is
refused by name.

    sysroot_test.py SYSROOT_SCRIPT SYSROOT [unittest args]

SYSROOT is the tree's sysroot, made by the script, which keeps the packages
it checked beside it (debian11-debs). The unreachable mirror is a port on
this machine where nothing listens: nothing leaves the machine.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = ""
SYSROOT = ""
UNREACHABLE = "http://127.0.0.1:9/debian"


def contents(root):
    """{path: what it is} for everything in a directory: a link's target, a
    file's mode and sha256, or a directory's mode."""
    found = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            mode = os.lstat(path).st_mode
            if os.path.islink(path):
                what = ("link", os.readlink(path))
            elif os.path.isdir(path):
                what = ("directory", oct(mode))
            else:
                with open(path, "rb") as f:
                    what = ("file", oct(mode), hashlib.sha256(f.read()).hexdigest())
            found[os.path.relpath(path, root)] = what
    return found


class Sysroot(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="refbump-sysroot-test-")
        self.addCleanup(shutil.rmtree, self.workdir)

    def run_script(self, target, **settings):
        env = {**os.environ, "REFBUMP_DEBIAN11_MIRROR": UNREACHABLE, "TMPDIR": self.workdir, **settings}
        return subprocess.run([SCRIPT, target], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120)

    def test_made_from_the_same_pins_it_is_kept(self):
        result = self.run_script(SYSROOT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("present", result.stdout)

    def folder_of_kept_packages(self, replaced=None):
        """A folder of the packages kept beside SYSROOT; with replaced, that
        package's file holds another package (libc6's)."""
        kept = os.path.join(os.path.dirname(SYSROOT), "debian11-debs")
        folder = os.path.join(self.workdir, "debs")
        os.makedirs(folder)
        names = sorted(os.listdir(kept))
        self.assertEqual(len(names), 7, f"{kept} does not hold the seven packages: {names}")
        for name in names:
            source = os.path.join(kept, name)
            if replaced and name.startswith(replaced + "_"):
                source = os.path.join(kept, next(n for n in names if n.startswith("libc6_")))
            shutil.copy(source, os.path.join(folder, name))
        return folder

    def test_from_a_folder_of_the_pinned_packages_the_same_sysroot(self):
        target = os.path.join(self.workdir, "sysroot")
        result = self.run_script(target, REFBUMP_DEBIAN11_DEBS=self.folder_of_kept_packages())
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn("fetching", result.stdout)
        self.assertEqual(contents(target), contents(SYSROOT), "another sysroot than the tree's")

    def test_from_a_folder_a_package_not_pinned_is_refused(self):
        folder = self.folder_of_kept_packages(replaced="libc6-dev")
        target = os.path.join(self.workdir, "sysroot")
        result = self.run_script(target, REFBUMP_DEBIAN11_DEBS=folder)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("sysroot: libc6-dev 2.31-13+deb11u11 (", result.stderr)
        self.assertIn("is not the package pinned here (sha256 e7f7b45d", result.stderr)
        self.assertIn("nothing was made", result.stderr)
        self.assertEqual(os.listdir(self.workdir), ["debs"], "a half-made sysroot or its packages were left")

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
