#!/usr/bin/env python3
"""tests/suite-costs reads a CTest log and the tests' noted CPU as they are.

    suite_costs_test.py SUITE_COSTS [--fault FAULT] [unittest args]

On fixtures/suite-costs (a LastTest.log of four tests and the CPU that
three noted, one of them a test that is not in the log): a passed test, a
test passed by its output (its log says "Test Pass Reason:"), and a failed
one whose own output holds the words "Test Passed."; a test's CPU is its
user and system seconds; a test that noted none shows "-"; a noted file of
a test that the log does not name counts for nothing; a test's group is
the second part of its name.

--fault runs the cases on a copy of suite-costs with one fault (FAULTS),
for the fixtures <tree>.suite-costs.faulty.*.
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

import cut_off

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "fixtures", "suite-costs")
SUITE_COSTS = ""
FAULT = None
# (the text in suite-costs, what replaces it)
FAULTS = {
    # a test passed by its output taken as not passed
    "pass-reason-unread": (' or "\\nTest Pass Reason:" in verdict', ""),
    # the system seconds that a test noted left out
    "system-unread": ("float(user) + float(system)", "float(user)"),
}

# (what, a line that the output must hold)
LINES = [
    ("the tests, those not passed, their time and the noted CPU",
     r"^4 tests \(1 not passed\), 31\.8 s of test time, 18\.0 s of CPU noted by 2 of them$"),
    ("the failed test, alone, as not passed", r"^Not passed: linux64\.make\.faulty\.no-record$"),
    ("a group: its tests, wall time and CPU", r"^make +2 +31\.7 +18\.0$"),
    ("a group of tests that noted nothing", r"^routines +2 +0\.1 +-$"),
    ("a test's user and system CPU", r"^ +26\.7 +16\.5  linux64\.make$"),
    ("a test that noted nothing", r"^ +0\.0 +-  linux64\.routines\.faulty\.checked-write$"),
]


class SuiteCosts(unittest.TestCase):
    def test_each_line(self):
        script = SUITE_COSTS
        with tempfile.TemporaryDirectory() as work:
            if FAULT:
                text, replacement = FAULTS[FAULT]
                with open(SUITE_COSTS) as f:
                    source = f.read()
                self.assertEqual(source.count(text), 1, f"the fault's text is not once in suite-costs: {text!r}")
                script = os.path.join(work, "suite-costs")
                with open(script, "w") as f:
                    f.write(source.replace(text, replacement))
            result = subprocess.run([sys.executable, script, "--top", "4", FIXTURE], stdin=subprocess.DEVNULL,
                                    capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        for what, line in LINES:
            with self.subTest(what):
                self.assertRegex(result.stdout, re.compile(line, re.M), f"suite-costs shows wrongly {what}")
        self.assertNotIn("linux64.checkout", result.stdout, "a noted file of a test not in the log is counted")


if __name__ == "__main__":
    SUITE_COSTS = sys.argv.pop(1)
    if sys.argv[1:2] == ["--fault"]:
        FAULT = sys.argv[2]
        del sys.argv[1:3]
    unittest.main(testRunner=cut_off.Runner)
