#!/usr/bin/env python3
"""expect-failure, on which every fixture rests, passes only a check that fails
with the expected text.

    expect_failure_test.py EXPECT_FAILURE [unittest args]

A table of stand-in checks (CASES): expect-failure passes only those that
fail with the text, on either stream, or are killed by a signal after it;
never one that passes, or fails with other text or none, and not one that
its time limit cut off (tests/cut_off.py's words), which it names as cut
off. The table holds its failing cases, so this test has no fixture.
"""
import subprocess
import sys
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


if __name__ == "__main__":
    EXPECT_FAILURE = sys.argv[1]
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], testRunner=cut_off.Runner)
