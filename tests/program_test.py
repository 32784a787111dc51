#!/usr/bin/env python3
"""Runs a refbump deliverable as a process: what it writes, where, and how it exits.

    program_test.py --program FILE --platform linux|windows [--emulator 'CMD;ARG;...']
                    [--valgrind VALGRIND] [--run-timeout SECONDS] [--case NAME] [unittest args]

The program takes no input, so whatever process environment its caller hands
it, it writes the same two lines and exits with 2. Where the platform itself
steps in (a signal at the flush), the test holds the platform's behaviour.
On Linux the program also runs under valgrind's memcheck, which --valgrind
names; without it that case fails rather than skips. --case runs the one
process environment of that name alone.

The process environments (cases()), each run on each deliverable; the
standard output, where it can be read, must be both lines, complete after
exit, the last byte a line feed (CR LF under wine), standard error empty:
- no arguments, a few, each usual option form alone (-q, -v, --version, -h,
  /?), many (30000 on Linux, 16000 on Windows, fewer if half of getconf
  ARG_MAX holds fewer), one very long (100000 characters on Linux, 32000 on
  Windows, whose command line is at most 32767; wine refuses a longer one);
- an empty environment, a very large one (1 KB variables up to half of
  ARG_MAX, at most 1000), no locale (LANG, LANGUAGE, LC_* unset) with the
  program copied to a folder whose name has a space, a letter beyond ASCII,
  quotes and an '&' (under wine the emulator gives wine a UTF-8 locale,
  without which it cannot open such a path);
- standard input /dev/null, empty (a pipe whose writer has gone) or closed;
  standard error closed; standard output a pipe or a file: status 2;
- standard output closed, read-only or /dev/full: status 2, nothing on
  standard error; all three streams closed: status 2 (not under wine, which
  loses its server link then and exits 0 before the program runs);
- standard output a pipe whose reader has gone: on Linux ended by SIGPIPE at
  the flush at exit, under wine (which ignores SIGPIPE) status 2; with
  SIGPIPE ignored, status 2 on both; a file under a size limit of 0: ended
  by SIGXFSZ on both.

The fixtures (<tree>.program.faulty.*, tests/CMakeLists.txt), each a
faulty refbump.cpp built as the deliverable is: a main that returns 3
(exit-status), one that returns early when its first argument is -q
(reads-an-option), one that never ends, sleeping (hangs: each run must stop at
--run-timeout 0.3; hangs.default-limit, on linux64, one run at the script's
own limit of 30 s), and on Linux one that reads a byte past a 3-byte heap
block, which only memcheck sees (invalid-read), and the deliverable with no
--valgrind (no-valgrind). <tree>.program.glibc-2.31 (Linux) runs the same
environments with Debian 11's own loader from the sysroot as --emulator, on
the sysroot's libraries alone (--inhibit-cache --library-path): glibc 2.31,
which the program is linked against. Its fixture (host-libc) is the program
linked against the build system's C library, which asks for GLIBC_2.34 and
must fail by that name.
"""
import argparse
import dataclasses
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import cut_off

# main's two numbers start at these values, so a run writes exactly these lines.
LINES = [b"ref4: entered with 42", b"ref8: entered with 12345678901234"]
EXIT_STATUS = 2

# Filled in from the command line.
PROGRAM = ""
EMULATOR: list = []
PLATFORM = "linux"
VALGRIND = ""
ONLY_CASE = ""


def expected_output():
    # Windows' text-mode standard output writes each line feed as CR LF.
    newline = b"\r\n" if PLATFORM == "windows" else b"\n"
    return b"".join(line + newline for line in LINES)


# Windows takes a command line of at most 32767 characters (wine refuses to
# start a longer one), Linux one argument of at most 128 KiB.
MANY_ARGUMENTS = {"linux": 30000, "windows": 16000}
LONG_ARGUMENT = {"linux": 100000, "windows": 32000}
OPTION_FORMS = ["-q", "-v", "--version", "-h", "/?"]
# One run takes a second at most, under wine or valgrind too: a run that hangs
# fails its own case by name (--run-timeout).
RUN_TIMEOUT = 30


@dataclasses.dataclass
class Case:
    """One process environment. stdout: pipe, file, closed, read-only, full,
    broken-pipe or file-size-0; stdin: null (/dev/null), empty (a pipe whose
    writer has gone) or closed; stderr: pipe or closed."""
    name: str
    args: list = dataclasses.field(default_factory=list)
    env: dict = None  # None: the test's own environment
    stdin: str = "null"
    stdout: str = "pipe"
    stderr: str = "pipe"
    sigpipe: str = "default"  # or "ignored"
    # The exit status, or the signal that ends the process, per platform.
    status: dict = dataclasses.field(default_factory=lambda: {"linux": EXIT_STATUS, "windows": EXIT_STATUS})
    windows: bool = True  # whether the case runs under wine
    # Run from a copy at a path with a space, letters beyond ASCII, a quote
    # and an '&' in it, as a user's checkout may have.
    elsewhere: bool = False


def killed_by(sig):
    """The status subprocess reports for a process that a signal ended."""
    return -int(sig)


def room_for(item_bytes, at_most):
    """How many items of item_bytes (each with its pointer) fit beside the
    test's own environment in half of the machine's room for arguments and
    environment together (ARG_MAX, as getconf gives it: on Linux a quarter of
    the stack limit), at most at_most. A smaller stack limit then gives a
    smaller case, not a program that cannot start."""
    used = sum(len(name) + len(value) + 2 + 8 for name, value in os.environ.items())
    return max(0, min(at_most, (os.sysconf("SC_ARG_MAX") // 2 - used) // (item_bytes + 8)))


def large_environment():
    """The test's environment padded with 1 KB variables, at most 1000."""
    count = room_for(len("REFBUMP_PAD_999=") + 1000 + 1, 1000)
    return {**os.environ, **{f"REFBUMP_PAD_{i}": "z" * 1000 for i in range(count)}}


def without_locale():
    """The test's environment with no locale in it (LANG, LANGUAGE, LC_*), as
    in many containers: a program, or wine, is left the C locale."""
    return {name: value for name, value in os.environ.items()
            if name not in ("LANG", "LANGUAGE") and not name.startswith("LC_")}


def cases():
    return [
        Case("no arguments"),
        Case("a few arguments", args=["one", "two words", "--help", "-", ""]),
        # The usual option forms, each alone as the first argument, where a
        # main that reads options would look.
        *(Case(f"option {option}", args=[option]) for option in OPTION_FORMS),
        Case("many arguments", args=["x"] * room_for(len("x") + 1, MANY_ARGUMENTS[PLATFORM])),
        Case("one very long argument", args=["y" * LONG_ARGUMENT[PLATFORM]]),
        Case("empty environment", env={}),
        # wine, in the C locale, cannot open a program whose path goes beyond
        # ASCII: its emulator gives it a locale of its own.
        Case("no locale, the program at a path beyond ASCII", env=without_locale(), elsewhere=True),
        Case("very large environment", env=large_environment()),
        Case("standard input empty", stdin="empty"),
        Case("standard input closed", stdin="closed"),
        Case("standard error closed", stderr="closed"),
        Case("standard output to a file", stdout="file"),
        Case("standard output closed", stdout="closed"),
        Case("standard output read-only", stdout="read-only"),
        Case("standard output refuses writes (/dev/full)", stdout="full"),
        # wine loses its link to its server when standard input and output are
        # both closed, and ends with 0 before the program runs.
        Case("all standard streams closed", stdin="closed", stdout="closed", stderr="closed",
             windows=False),
        # Linux: the flush at exit raises SIGPIPE, which ends the process; wine
        # ignores SIGPIPE, so the write just fails.
        Case("standard output a pipe with no reader, SIGPIPE default", stdout="broken-pipe",
             status={"linux": killed_by(signal.SIGPIPE), "windows": EXIT_STATUS}),
        Case("standard output a pipe with no reader, SIGPIPE ignored", stdout="broken-pipe",
             sigpipe="ignored"),
        # Both: the flush at exit exceeds the limit, and SIGXFSZ ends the process.
        Case("standard output a file under a size limit of 0", stdout="file-size-0",
             status={"linux": killed_by(signal.SIGXFSZ), "windows": killed_by(signal.SIGXFSZ)}),
    ]


def run(case, command_prefix=()):
    """Runs the program in the case's environment: (status, stdout bytes or None, stderr bytes or None)."""
    with tempfile.TemporaryDirectory() as tmp:
        to_close, stdin, stdout, output_file = [], subprocess.DEVNULL, subprocess.PIPE, None
        if case.stdin == "empty":
            stdin, writer = os.pipe()
            os.close(writer)  # gone before the program starts: end of file at once
        if case.stdout in ("file", "file-size-0"):
            output_file = os.path.join(tmp, "out")
            stdout = os.open(output_file, os.O_WRONLY | os.O_CREAT, 0o600)
        elif case.stdout == "read-only":
            stdout = os.open(os.devnull, os.O_RDONLY)
        elif case.stdout == "full":
            stdout = os.open("/dev/full", os.O_WRONLY)
        elif case.stdout == "broken-pipe":
            reader, stdout = os.pipe()
            os.close(reader)  # gone before the program writes
        if case.stdout == "closed":
            stdout = subprocess.DEVNULL  # for the moment; closed in the child
            to_close.append(1)
        if case.stdin == "closed":
            to_close.append(0)
        if case.stderr == "closed":
            to_close.append(2)

        def in_child():
            signal.signal(signal.SIGPIPE, signal.SIG_IGN if case.sigpipe == "ignored" else signal.SIG_DFL)
            if case.stdout == "file-size-0":
                resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))
            for fd in to_close:
                os.close(fd)

        program = PROGRAM
        if case.elsewhere:
            program = os.path.join(tmp, "Kopie \u00dc 'q' &", os.path.basename(PROGRAM))
            os.makedirs(os.path.dirname(program))
            shutil.copy2(PROGRAM, program)
        try:
            result = subprocess.run(
                [*command_prefix, *EMULATOR, program, *case.args],
                env=os.environ.copy() if case.env is None else case.env,
                stdin=stdin, stdout=stdout,
                stderr=subprocess.PIPE if case.stderr == "pipe" else subprocess.DEVNULL,
                preexec_fn=in_child, timeout=RUN_TIMEOUT)
        finally:
            for fd in (stdin, stdout):
                if fd not in (subprocess.PIPE, subprocess.DEVNULL):
                    os.close(fd)
        written = result.stdout
        if output_file:
            with open(output_file, "rb") as f:
                written = f.read()
        return result.returncode, written, result.stderr


class ProcessEnvironments(unittest.TestCase):
    def test_each_environment(self):
        chosen = [case for case in cases() if not ONLY_CASE or case.name == ONLY_CASE]
        self.assertTrue(chosen, f"no process environment named {ONLY_CASE!r}")
        for case in chosen:
            if PLATFORM == "windows" and not case.windows:
                continue
            with self.subTest(case.name):
                status, written, stderr = run(case)
                self.assertEqual(status, case.status[PLATFORM], f"exit status; standard error: {stderr!r}")
                if stderr is not None:
                    self.assertEqual(stderr, b"", "standard error")
                if written is not None and status == EXIT_STATUS:
                    # Where the output can be read, it is complete: both
                    # lines, the last byte a line feed.
                    self.assertEqual(written, expected_output(), "standard output")
                    self.assertEqual(written[-1:], b"\n")


class Memcheck(unittest.TestCase):
    def test_no_error_under_memcheck(self):
        if PLATFORM == "windows":
            self.skipTest("valgrind runs Linux programs, not wine")
        self.assertTrue(VALGRIND, "no --valgrind given: a Linux program is always checked by memcheck")
        # -q leaves only errors on standard error; an error also changes the status.
        status, written, stderr = run(Case("under valgrind"), [
            VALGRIND, "-q", "--error-exitcode=99", "--leak-check=full"])
        self.assertEqual(stderr, b"")
        self.assertEqual(status, EXIT_STATUS)
        self.assertEqual(written, expected_output())


def main():
    global PROGRAM, EMULATOR, PLATFORM, VALGRIND, RUN_TIMEOUT, ONLY_CASE
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--platform", choices=["linux", "windows"], required=True)
    parser.add_argument("--emulator", default="", help="command that runs the program, ';'-separated")
    parser.add_argument("--valgrind", default="", help="run the program under this valgrind too (Linux)")
    parser.add_argument("--run-timeout", type=float, default=RUN_TIMEOUT, help="seconds that one run may take")
    parser.add_argument("--case", default="", help="run the process environment of this name alone")
    options, rest = parser.parse_known_args()
    PROGRAM = os.path.abspath(options.program)
    EMULATOR = [part for part in options.emulator.split(";") if part]
    PLATFORM = options.platform
    VALGRIND = options.valgrind
    RUN_TIMEOUT = options.run_timeout
    ONLY_CASE = options.case
    unittest.main(argv=[sys.argv[0], *rest], testRunner=cut_off.Runner)


if __name__ == "__main__":
    main()
