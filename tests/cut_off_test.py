#!/usr/bin/env python3
"""A test that its time limit cuts off (cut_off.py) says so before CTest's
limit, naming the case that it was in and where, ends every process that it
started, and fails; a fixture's expect-failure says that its check was cut
off, not that it failed with other words.

    cut_off_test.py EXPECT_FAILURE [unittest args]
"""
import os
import subprocess
import sys
import tempfile
import unittest

import cut_off

HERE = os.path.dirname(os.path.abspath(__file__))
HANGING = os.path.join(HERE, "fixtures", "cut-off", "hanging_test.py")
EXPECT_FAILURE = ""
# The fixture's limit: cut off 13 s in, it has 17 s to end its processes.
LIMIT = 30


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


class CutOff(unittest.TestCase):
    def run_hanging(self, *wrapper):
        """The hanging fixture, through wrapper: (result, its processes' PIDs)."""
        work = tempfile.mkdtemp(prefix="refbump-cut-off-")
        self.addCleanup(subprocess.run, ["rm", "-rf", work], timeout=30)
        pids = os.path.join(work, "pids")
        env = {**os.environ, "PYTHONPATH": HERE, "HANGING_PIDS": pids, "REFBUMP_TEST_TIME_LIMIT": str(LIMIT)}
        try:
            result = subprocess.run([*wrapper, sys.executable, HANGING, "-v"], env=env, stdin=subprocess.DEVNULL,
                                    capture_output=True, text=True, timeout=LIMIT)
        except subprocess.TimeoutExpired as expired:
            self.fail(f"the test did not end within its limit of {LIMIT} s: {expired.stderr}")
        with open(pids) as f:
            return result, [int(pid) for pid in f.read().split()]

    def test_a_hanging_case_is_named_and_its_processes_end(self):
        result, pids = self.run_hanging()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"hanging_test.py: {cut_off.MARK} of {LIMIT} s, in __main__.Hanging.test_a_case_that_hangs",
                      result.stderr)
        self.assertRegex(result.stderr, r'line [0-9]+ in test_a_case_that_hangs', "where the case was is not shown")
        self.assertIn("test_a_case_that_ends", result.stderr)
        left = [pid for pid in pids if alive(pid)]
        self.assertFalse(left, f"the processes {left} that the test started still run after it was cut off")

    def test_a_fixture_whose_check_was_cut_off_says_so(self):
        result, _ = self.run_hanging(EXPECT_FAILURE, ".")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("expect-failure: the check was cut off by its time limit", result.stderr)
        self.assertNotIn("but not with", result.stderr)


if __name__ == "__main__":
    EXPECT_FAILURE = sys.argv[1]
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], testRunner=cut_off.Runner)
