#!/usr/bin/env python3
"""A test that its time limit cuts off (cut_off.py) says so before CTest's
limit, naming the case that it was in and where, ends every process that it
started, runs the case's clean-up, and fails; one that is stopped by a
signal does the same, and ends by the signal; a fixture's expect-failure
says that its check was cut off, not that it failed with other words. And
a command that a test runs in a session of its own (sessions.py) is ended
whole at its own time limit.

    cut_off_test.py EXPECT_FAILURE [--fault FAULT] [unittest args]

Proven on a fixture test (tests/fixtures/cut-off/hanging_test.py, given a
limit of 30 s) whose second case hangs with six processes: one in the
test's session, one in a session of its own, one that ignores SIGTERM, a
child that ignores SIGTERM with a grandchild that does too (reached by
descent alone), and one of a session of its own whose parent has ended, as
a wineserver's has.
It is cut off directly and through expect-failure, and stopped by each of
SIGTERM, SIGHUP, SIGINT and SIGQUIT. And sessions.run of a command that
outlives its own time limit, whose shell started a process that ignores
SIGTERM, raises TimeoutExpired with no process of its session left. And the
CPU that a test notes for tests/suite-costs counts a process that left its
parent (fixtures/cut-off/orphan_costs_test.py: half a second spent).

--fault runs the cases with a copy of cut_off.py or sessions.py with one
fault (FAULTS): the fixtures <tree>.cut-off.faulty.orphans-left, which
takes in no orphan, and .session-unkilled, which
ends a session at its limit by SIGTERM alone.
"""
import argparse
import importlib.util
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import cut_off
import sessions

HERE = os.path.dirname(os.path.abspath(__file__))
HANGING = os.path.join(HERE, "fixtures", "cut-off", "hanging_test.py")
ORPHAN_COSTS = os.path.join(HERE, "fixtures", "cut-off", "orphan_costs_test.py")
OPTIONS = argparse.Namespace()
# (the module, the text in it, what replaces it)
FAULTS = {
    # orphans not taken in: one of a session that the test started, whose
    # parent has ended, has left the test's descent, and runs on
    "orphans-left": ("cut_off.py", "        take_in_orphans()\n", ""),
    # a session at its time limit asked to end, and never killed
    "session-unkilled": ("sessions.py", "    for signal_number in (signal.SIGTERM, signal.SIGKILL):\n"
                                        "        for pid in processes_of(started.pid):",
                         "    for signal_number in (signal.SIGTERM,):\n        for pid in processes_of(started.pid):"),
}
# The fixture's limit: cut off 13 s in, it has 17 s to end its processes.
LIMIT = 30


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def still_alive(pids):
    """Those of pids that still run, once a process that was killed has had
    ten seconds to end (it may take a moment on a busy machine)."""
    deadline = time.monotonic() + 10
    while any(map(alive, pids)) and time.monotonic() < deadline:
        time.sleep(0.1)
    return [pid for pid in pids if alive(pid)]


def faulty_modules(test, work):
    """A folder in work with a copy of the module of --fault, with the
    fault in it, or None without --fault."""
    if not OPTIONS.fault:
        return None
    name, text, replacement = FAULTS[OPTIONS.fault]
    with open(os.path.join(HERE, name)) as f:
        source = f.read()
    test.assertEqual(source.count(text), 1, f"the fault's text is not once in {name}: {text!r}")
    modules = os.path.join(work, "modules")
    os.makedirs(modules)
    with open(os.path.join(modules, name), "w") as f:
        f.write(source.replace(text, replacement))
    return modules


def kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class CutOff(unittest.TestCase):
    def run_hanging(self, *wrapper, stop=None):
        """The hanging fixture, through wrapper, stopped by the signal stop
        once it hangs, or cut off: (result, its processes' PIDs, whether its
        case's clean-up ran)."""
        work = tempfile.mkdtemp(prefix="refbump-cut-off-")
        self.addCleanup(subprocess.run, ["rm", "-rf", work], timeout=30)
        pids = os.path.join(work, "pids")
        modules = faulty_modules(self, work)
        # (one that is stopped has a limit that it never reaches, however slowly it starts)
        limit = LIMIT * 4 if stop else LIMIT
        env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [modules, HERE])), "HANGING_PIDS": pids,
               "REFBUMP_TEST_TIME_LIMIT": str(limit)}
        started = subprocess.Popen([*wrapper, sys.executable, HANGING, "-v"], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(started.kill)
        if stop:
            deadline = time.monotonic() + limit
            while not os.path.exists(pids) and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(0.5)
            started.send_signal(stop)
        try:
            stdout, stderr = started.communicate(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            started.kill()
            self.fail(f"the test did not end within {LIMIT} s: {started.communicate()[1]}")
        with open(pids) as f:
            processes = [int(pid) for pid in f.read().split()]
        # (what a runner that is at fault leaves)
        self.addCleanup(lambda: [kill(pid) for pid in processes if alive(pid)])
        return (subprocess.CompletedProcess(started.args, started.returncode, stdout, stderr), processes,
                os.path.exists(pids + ".cleaned"))

    def test_a_hanging_case_is_named_and_its_processes_end(self):
        result, pids, cleaned = self.run_hanging()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"hanging_test.py: {cut_off.MARK} of {LIMIT} s, in __main__.Hanging.test_a_case_that_hangs",
                      result.stderr)
        self.assertRegex(result.stderr, r'line [0-9]+ in test_a_case_that_hangs', "where the case was is not shown")
        self.assertIn("test_a_case_that_ends", result.stderr)
        left = still_alive(pids)
        self.assertFalse(left, f"the processes {left} that the test started still run after it was cut off")
        self.assertTrue(cleaned, "the case's clean-up did not run")

    def test_a_stopped_test_ends_what_it_started_and_cleans_up(self):
        """SIGTERM, SIGHUP, SIGINT or SIGQUIT to the test (as a make that is
        stopped passes on): it ends as the signal says, with no process
        that it started left, and its case's clean-up done."""
        for stop in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT):
            with self.subTest(signal.Signals(stop).name):
                result, pids, cleaned = self.run_hanging(stop=stop)
                self.assertEqual(result.returncode, -stop, result.stderr)
                left = still_alive(pids)
                self.assertFalse(left, f"the processes {left} that the test started still run after it was stopped")
                self.assertTrue(cleaned, "the case's clean-up did not run")

    def test_a_fixture_whose_check_was_cut_off_says_so(self):
        result, _, _ = self.run_hanging(OPTIONS.expect_failure, ".")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("expect-failure: the check was cut off by its time limit", result.stderr)
        self.assertNotIn("but not with", result.stderr)


class SessionTimeLimit(unittest.TestCase):
    def test_a_command_run_out_of_its_time_is_ended_whole(self):
        """sessions.run of a command whose shell starts a process that
        ignores SIGTERM (as a stubborn build's does), and outlives its limit:
        TimeoutExpired, and no process of its session is left."""
        work = tempfile.mkdtemp(prefix="refbump-session-")
        self.addCleanup(subprocess.run, ["rm", "-rf", work], timeout=30)
        modules = faulty_modules(self, work)
        module = sessions
        if modules and os.path.exists(os.path.join(modules, "sessions.py")):
            spec = importlib.util.spec_from_file_location("faulty_sessions", os.path.join(modules, "sessions.py"))
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
        pid_file = os.path.join(work, "pid")
        command = ["sh", "-c", f"(trap '' TERM; exec sleep 300 >/dev/null 2>&1) & echo $! >'{pid_file}'; wait"]
        with self.assertRaises(subprocess.TimeoutExpired):
            module.run(command, 2, stdin=subprocess.DEVNULL)
        with open(pid_file) as f:
            stubborn = int(f.read())
        self.addCleanup(lambda: alive(stubborn) and kill(stubborn))
        # (a process that was killed may take a moment to end on a busy machine)
        deadline = time.monotonic() + 10
        while alive(stubborn) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertFalse(alive(stubborn), f"the process {stubborn} of the session, which ignores SIGTERM, still runs "
                                          f"after the command's time limit")


class Costs(unittest.TestCase):
    def test_the_cpu_of_a_process_that_left_its_parent_is_noted(self):
        with tempfile.TemporaryDirectory(prefix="refbump-costs-") as work:
            modules = faulty_modules(self, work)
            env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [modules, HERE])),
                   "ORPHAN": os.path.join(work, "spent"), "REFBUMP_TEST_NAME": "tree.orphan",
                   "REFBUMP_TEST_COSTS": os.path.join(work, "costs")}
            result = subprocess.run([sys.executable, ORPHAN_COSTS], env=env, stdin=subprocess.DEVNULL,
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(os.path.join(work, "costs", "tree.orphan")) as f:
                user, system = map(float, f.read().split())
            self.assertGreaterEqual(user + system, 0.4,
                                    "the CPU of a process that left its parent is not in the test's noted costs")


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("expect_failure")
    parser.add_argument("--fault", choices=sorted(FAULTS))
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], testRunner=cut_off.Runner)


if __name__ == "__main__":
    main()
