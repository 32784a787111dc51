#!/usr/bin/env python3
"""The HOME that the Windows tests' wine is given: the prefix's own, beside
it in the build tree (<tree>/wineprefix.home), never the HOME of whoever
configured the tree (make's, in a folder of its own in /tmp that is gone
once make ends, or a user's own ~ when the tree is configured by hand)
nor of whoever runs the tests.

    wine_home_test.py --emulator 'CMD;ARG;...' --binary-dir TREE --toolchain FILE --cmake CMAKE
                      --project DIR [--fault FAULT] [unittest args]

Each emulator runs a stand-in wine, first on PATH, that notes the
environment it was given. The cases: the tree's own emulator (EMULATOR, as
the tree was configured: by make, under make check), and the emulator that
the tree's toolchain FILE gives a small project (DIR, which writes it out)
configured by hand, from a shell with a HOME of the user's and from one with
none; each is run by a caller with a HOME of their own, and each must give
wine <tree>/wineprefix.home. --fault configures the project with a copy of
the toolchain files with one fault (and leaves out the tree's own case,
which the fault is not in): the fixture <tree>.wine.home.faulty.configurers-home
gives wine the HOME of whoever configured the tree.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import cut_off

OPTIONS = argparse.Namespace()
# (the toolchain file, the text in it, what replaces it)
FAULTS = {
    # wine given the HOME of whoever configured the tree
    "configurers-home": ("win32-common.cmake", 'set(REFBUMP_WINE_HOME "${REFBUMP_WINEPREFIX}.home")',
                         'set(REFBUMP_WINE_HOME "$ENV{HOME}")'),
}
CONFIGURERS_HOME = "/hostile/configurer"
RUNNERS_HOME = "/hostile/runner"
STAND_IN_WINE = """#!/bin/sh
env >"$(dirname "$0")/environment-of-wine"
"""
RUN_TIMEOUT = 30


class Home(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="refbump-wine-home-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.tools = os.path.join(self.work, "tools")
        os.makedirs(self.tools)
        with open(os.path.join(self.tools, "wine"), "w") as f:
            f.write(STAND_IN_WINE)
        os.chmod(os.path.join(self.tools, "wine"), 0o755)
        self.toolchain = self.toolchain_file()

    def toolchain_file(self):
        """The tree's toolchain file, or with --fault one of a copy of its
        folder with the fault."""
        if not OPTIONS.fault:
            return OPTIONS.toolchain
        name, text, replacement = FAULTS[OPTIONS.fault]
        folder = os.path.join(self.work, "cmake")
        shutil.copytree(os.path.dirname(OPTIONS.toolchain), folder)
        with open(os.path.join(folder, name)) as f:
            source = f.read()
        self.assertEqual(source.count(text), 1, f"the fault's text is not once in {name}: {text!r}")
        with open(os.path.join(folder, name), "w") as f:
            f.write(source.replace(text, replacement))
        return os.path.join(folder, os.path.basename(OPTIONS.toolchain))

    def configured_by_hand(self, tree, env):
        """The emulator that the toolchain gives the project configured in tree."""
        configured = subprocess.run([OPTIONS.cmake, "-S", OPTIONS.project, "-B", tree,
                                     f"--toolchain={self.toolchain}"],
                                    env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                    timeout=RUN_TIMEOUT)
        self.assertEqual(configured.returncode, 0, configured.stdout + configured.stderr)
        with open(os.path.join(tree, "emulator")) as f:
            return f.read().splitlines()

    def wines_home(self, emulator):
        """The HOME that wine is given, run through emulator by a caller
        with a HOME of their own."""
        env = {**os.environ, "PATH": f"{self.tools}:{os.environ['PATH']}", "HOME": RUNNERS_HOME}
        ran = subprocess.run([*emulator, "program.exe"], env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=RUN_TIMEOUT)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        with open(os.path.join(self.tools, "environment-of-wine")) as f:
            given = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
        os.remove(os.path.join(self.tools, "environment-of-wine"))
        return given.get("HOME")

    def test_wine_has_the_home_of_the_trees_prefix(self):
        # (case, the tree, the environment that configures the project
        # there by hand, or None for the tree's own emulator)
        cases = [
            ("configured by hand, by a user with a HOME", os.path.join(self.work, "by hand 'q' &"),
             {**os.environ, "HOME": CONFIGURERS_HOME}),
            ("configured by hand, with no HOME", os.path.join(self.work, "no home"),
             {name: value for name, value in os.environ.items() if name != "HOME"}),
        ]
        if not OPTIONS.fault:
            cases.insert(0, ("the tree's own, as it was configured", OPTIONS.binary_dir, None))
        for case, tree, env in cases:
            with self.subTest(case):
                emulator = OPTIONS.emulator if env is None else self.configured_by_hand(tree, env)
                home = self.wines_home(emulator)
                self.assertEqual(home, os.path.join(tree, "wineprefix") + ".home",
                                 f"{case}: wine was given HOME={home}, not its prefix's own")

def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--emulator", required=True, help="the tree's emulator, ';'-separated")
    parser.add_argument("--binary-dir", required=True)
    parser.add_argument("--toolchain", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--project", required=True)
    parser.add_argument("--fault", choices=sorted(FAULTS))
    OPTIONS, rest = parser.parse_known_args()
    OPTIONS.toolchain = os.path.abspath(OPTIONS.toolchain)
    OPTIONS.project = os.path.abspath(OPTIONS.project)
    OPTIONS.emulator = [part for part in OPTIONS.emulator.split(";") if part]
    unittest.main(argv=[sys.argv[0], *rest], testRunner=cut_off.Runner)


if __name__ == "__main__":
    main()
