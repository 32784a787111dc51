#!/usr/bin/env python3
"""scripts/wine-session, with stand-ins for wine's own tools: start shows
wine's own words when wine cannot start, and gives wine none of the
caller's wine settings; stop leaves no process of the prefix running, even
one that the wineserver did not end.

    wine_session_test.py WINE_SESSION [--fault FAULT] [unittest args]

The stand-ins (wineserver, wineboot) note the environment they were given;
wineboot says what wine says when a prefix is not of the caller's WINEARCH,
and fails, where FAILING names a file that exists. The leftover process is
a program whose name starts with wine, as wine's own processes' do, started
with the prefix in its environment. --fault runs a copy of the script with
one fault.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

OPTIONS = argparse.Namespace()
WINE_SAYS = "wine: WINEARCH set to win64 but '{prefix}' is a 32-bit installation."
STAND_IN = r"""#!/bin/sh
env >"$(dirname "$0")/environment-of-$(basename "$0")"
if [ "$(basename "$0")" = wineboot ] && [ -e "$(dirname "$0")/failing" ]; then
  echo "wine: WINEARCH set to win64 but '$WINEPREFIX' is a 32-bit installation." >&2
  exit 1
fi
exit 0
"""
# (the text in the script, what replaces it)
FAULTS = {
    # wine's words thrown away
    "quiet": ('    cat "$log" >&2\n', ""),
    # the caller's wine settings handed on
    "settings-kept": ("unset WINEARCH WINELOADER WINESERVER WINEDLLOVERRIDES WINEDLLPATH TMPDIR\n", ""),
    # stop ends what the wineserver ends, and no more
    "server-only": ("  left=$(prefix_processes)\n  while", "  left=\n  while"),
}


class Session(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="refbump-wine-session-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.script = OPTIONS.script
        if OPTIONS.fault:
            text, replacement = FAULTS[OPTIONS.fault]
            with open(OPTIONS.script) as f:
                source = f.read()
            self.assertIn(text, source)
            self.script = os.path.join(self.work, "wine-session")
            with open(self.script, "w") as f:
                f.write(source.replace(text, replacement))
            os.chmod(self.script, 0o755)
        self.tools = os.path.join(self.work, "tools")
        os.makedirs(self.tools)
        for name in ("wineserver", "wineboot"):
            with open(os.path.join(self.tools, name), "w") as f:
                f.write(STAND_IN)
            os.chmod(os.path.join(self.tools, name), 0o755)
        self.prefix = os.path.join(self.work, "Präfix 'q' &", "wineprefix")
        self.env = {**os.environ, "PATH": f"{self.tools}:{os.environ['PATH']}", "WINEPREFIX": self.prefix,
                    "WINEARCH": "win64", "WINELOADER": "/hostile/wine", "WINESERVER": "/hostile/wineserver",
                    "WINEDLLOVERRIDES": "ucrtbase=n", "TMPDIR": self.work}

    def session(self, command):
        return subprocess.run([self.script, command], env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=30)

    def test_start_gives_wine_none_of_the_callers_settings(self):
        result = self.session("start")
        self.assertEqual(result.returncode, 0, result.stderr)
        for tool in ("wineserver", "wineboot"):
            with open(os.path.join(self.tools, f"environment-of-{tool}")) as f:
                given = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
            self.assertEqual(given.get("WINEPREFIX"), self.prefix)
            reached = sorted(name for name in ("WINEARCH", "WINELOADER", "WINESERVER", "WINEDLLOVERRIDES", "TMPDIR")
                             if name in given)
            self.assertFalse(reached, f"{tool} was given the caller's {reached}")

    def test_when_wine_cannot_start_its_words_are_shown(self):
        open(os.path.join(self.tools, "failing"), "w").close()
        result = self.session("start")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"wine-session: wine could not start in {self.prefix}", result.stderr)
        self.assertIn(WINE_SAYS.format(prefix=self.prefix), result.stderr, "wine's own words are not shown")

    def test_stop_leaves_no_process_of_the_prefix(self):
        leftover_program = os.path.join(self.tools, "winedevice.exe")
        shutil.copy(shutil.which("sleep"), leftover_program)
        leftover = subprocess.Popen([leftover_program, "300"], env=self.env, start_new_session=True)
        self.addCleanup(leftover.kill)
        # another prefix's process is not touched
        other = subprocess.Popen([leftover_program, "300"], env={**self.env, "WINEPREFIX": self.prefix + "-other"},
                                 start_new_session=True)
        self.addCleanup(other.kill)
        time.sleep(0.2)
        result = self.session("stop")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNotNone(leftover.poll(), "a process of the prefix is still running after stop")
        self.assertIsNone(other.poll(), "stop ended a process of another prefix")


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("script")
    parser.add_argument("--fault", choices=sorted(FAULTS))
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
