#!/usr/bin/env python3
"""expect-failure, on which every fixture rests, passes only a check that fails
with the expected text.

    expect_failure_test.py EXPECT_FAILURE [unittest args]

A table of stand-in checks (CASES): expect-failure passes only those that
fail with the text, on either stream, or are killed by a signal after it;
never one that passes, or fails with other text or none, and not one that
its time limit cut off (tests/cut_off.py's words), which it names as cut
off. The table holds its failing cases, so this test has no fixture.

And a check under cut_off's runner that expect-failure runs ends after its
first failing case, with all of that case's subtests run
(fixtures/stopping/two_failures_test.py: the words of its first case's
second subtest are seen, its second case never runs); run by itself, it
runs every case.
"""
import os
import subprocess
import sys
import tempfile
import unittest

import cut_off

EXPECT_FAILURE = ""

# (case, the stand-in check as a shell command, whether expect-failure must pass)
CASES = [
    ("a check that passes", "echo 'ratio 1.5 is above 1.1'", False),
    ("a check that passes silently", "true", False),
    ("a check that fails with other text", "echo 'no such file'; exit 1", False),
    ("a check that fails with no text", "exit 1", False),
    ("a check that fails with the text", "echo 'ratio 1.5 is above 1.1'; exit 1", True),
    ("a check that fails with the text on standard error", "echo 'ratio 1.5 is above 1.1' >&2; exit 2", True),
    ("a check killed by a signal after the text", "echo 'ratio 1.5 is above 1.1'; kill -TERM $$", True),
    ("a check that its time limit cut off after the text",
     "echo 'ratio 1.5 is above 1.1'; echo 'x_test.py: cut off by its time limit of 60 s, in x.X.test_x' >&2; exit 1",
     False),
]
PATTERN = "ratio [0-9.]+ is above"


class ExpectFailure(unittest.TestCase):
    def test_each_case(self):
        for name, command, passes in CASES:
            with self.subTest(name):
                result = subprocess.run([EXPECT_FAILURE, PATTERN, "sh", "-c", command],
                                        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
                self.assertEqual(result.returncode == 0, passes, result.stdout + result.stderr)

    def test_a_fixtures_check_ends_after_its_first_failing_case(self):
        check = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                              "fixtures", "stopping", "two_failures_test.py")]
        for name, command, cases in (("through expect-failure", [EXPECT_FAILURE, "second words", *check], {"a"}),
                                     ("by itself", check, {"a", "b"})):
            with self.subTest(name), tempfile.TemporaryDirectory() as ran:
                environment = {name: value for name, value in os.environ.items()
                               if name != "REFBUMP_STOP_AT_FIRST_FAILURE"}
                result = subprocess.run(command, env={**environment, "RAN": ran}, stdin=subprocess.DEVNULL,
                                        capture_output=True, text=True, timeout=30)
                self.assertEqual(set(os.listdir(ran)), cases, result.stdout + result.stderr)
                if command[0] == EXPECT_FAILURE:
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    EXPECT_FAILURE = sys.argv[1]
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], testRunner=cut_off.Runner)
