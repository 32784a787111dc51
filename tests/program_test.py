#!/usr/bin/env python3
"""Runs a refbump deliverable as a process: what it writes, where, and how it exits.

    program_test.py --program FILE --newline lf|crlf [--emulator 'CMD;ARG;...'] [unittest args]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import unittest

# main's two numbers start at these values, so a run writes exactly these lines.
LINES = [b"ref4: entered with 42", b"ref8: entered with 12345678901234"]
EXIT_STATUS = 2

# Filled in from the command line.
PROGRAM = ""
EMULATOR: list = []
NEWLINE = b"\n"


def expected_output():
    return b"".join(line + NEWLINE for line in LINES)


def run(args=(), env=None, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, in_child=None):
    """Runs the program once; stderr is always captured."""
    return subprocess.run(
        EMULATOR + [PROGRAM, *args],
        env=os.environ.copy() if env is None else env,
        stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
        preexec_fn=in_child, timeout=300)


def close_stdin():
    os.close(0)


class Runs(unittest.TestCase):
    """Whatever the caller hands it, the program writes its two lines and exits with 2."""

    CASES = [
        ("no arguments", {}),
        ("arguments", {"args": ["one", "two words", "--help", "-", ""]}),
        ("empty environment", {"env": {}}),
        ("standard input empty", {"stdin": subprocess.DEVNULL}),
        ("standard input closed", {"in_child": close_stdin}),
    ]

    def test_output_status_and_silent_stderr(self):
        for name, how in self.CASES:
            with self.subTest(name):
                result = run(**how)
                self.assertEqual(result.stdout, expected_output())
                self.assertEqual(result.stderr, b"")
                self.assertEqual(result.returncode, EXIT_STATUS)

    def test_output_to_a_file_is_complete_after_exit(self):
        with tempfile.TemporaryFile() as out:
            result = run(stdout=out)
            self.assertEqual(result.returncode, EXIT_STATUS)
            out.seek(0)
            written = out.read()
        self.assertEqual(written, expected_output())
        self.assertEqual(written[-1:], b"\n")


def main():
    global PROGRAM, EMULATOR, NEWLINE
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--newline", choices=["lf", "crlf"], required=True)
    parser.add_argument("--emulator", default="", help="command that runs the program, ';'-separated")
    options, rest = parser.parse_known_args()
    PROGRAM = os.path.abspath(options.program)
    EMULATOR = [part for part in options.emulator.split(";") if part]
    NEWLINE = b"\r\n" if options.newline == "crlf" else b"\n"
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
