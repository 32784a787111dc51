#!/usr/bin/env python3
"""make run's script, scripts/run, runs the real Windows program under the
real wine from a folder beyond ASCII, whatever the user's locale and wine
settings say.

    run_test.py --program REFBUMP_WIN32_EXE [--fault FAULT] [unittest args]

The dist/ stands in a folder whose name has a space, letters beyond ASCII
and marks; it holds the tree's Windows program and, for the Linux programs,
small programs compiled here that write the same lines (make_test's). The
script runs with LC_ALL=C (which overrides any LANG that a script might
set), no LANG, and WINEARCH=win64: it must give wine a UTF-8 locale, without
which wine cannot open a program at such a path, and none of the user's wine
settings. --fault takes a copy of the project's scripts with one fault:
the fixture <tree>.run.faulty.lang gives wine LANG, which LC_ALL overrides,
and wine cannot open the program (status 53).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import cut_off

from make_test import LINES, PROGRAMS, elf_program, write_sums

SCRIPTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts")
# (the text in scripts/run, what replaces it)
FAULTS = {
    # wine given LANG, which the user's LC_ALL overrides
    "lang": ("LC_ALL=C.UTF-8\ntrap", "LANG=C.UTF-8\ntrap"),
}
OPTIONS = argparse.Namespace()


class RealWine(unittest.TestCase):
    def test_run_from_a_folder_beyond_ascii_in_the_c_locale(self):
        work = tempfile.mkdtemp(prefix="refbump-run-")
        self.addCleanup(shutil.rmtree, work, True)
        scripts = SCRIPTS
        if OPTIONS.fault:
            # a checkout of the scripts alone, with the fault
            scripts = os.path.join(work, "checkout", "scripts")
            shutil.copytree(SCRIPTS, scripts)
            text, replacement = FAULTS[OPTIONS.fault]
            with open(os.path.join(scripts, "run")) as f:
                source = f.read()
            self.assertIn(text, source)
            with open(os.path.join(scripts, "run"), "w") as f:
                f.write(source.replace(text, replacement))
        dist = os.path.join(work, "Kopie \u00dc 'q' & %`", "dist")
        os.makedirs(dist)
        for tree, machine in (("linux64", "-m64"), ("linux32", "-m32")):
            shutil.rmtree(os.path.dirname(elf_program(os.path.join(dist, PROGRAMS[tree]), machine=machine)))
        shutil.copy2(OPTIONS.program, os.path.join(dist, PROGRAMS["win32"]))
        write_sums(dist)
        with open(os.path.join(dist, "refbump.buildinfo"), "w") as f:
            f.write("Format: 1.0\n")
        env = {name: value for name, value in os.environ.items()
               if not name.startswith(("LC_", "LANG", "WINE"))}
        env.update(LC_ALL="C", WINEARCH="win64")
        result = subprocess.run([os.path.join(scripts, "run"), dist], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=150)
        self.assertEqual(result.returncode, 0, result.stdout)
        shown = f"$ wine {dist}/{PROGRAMS['win32']}\n{LINES}exit status: 2\n"
        self.assertIn(shown, result.stdout)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--fault", choices=sorted(FAULTS))
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], testRunner=cut_off.Runner)


if __name__ == "__main__":
    main()
