"""A test that its time limit cuts off says so, and names the case it was in.

CTest kills a test at its TIMEOUT, and says no more than "***Timeout": what
the test printed names no case (unittest names a case only with -v, and a
fixture's expect-failure prints nothing of a check that it never saw end),
and what the test had started (a make, with its build-env and tools) runs
on. So each test is given its limit, in REFBUMP_TEST_TIME_LIMIT (the tests'
CMakeLists.txt sets it from the TIMEOUT), and the runner below ends it a
little before CTest would: it says

    <test>: cut off by its time limit of N s, in <case>

with where the case was (a traceback), asks every process that the test
started to end (every one is under it: the test takes in those whose parent
has ended, as a wineserver's has, PR_SET_CHILD_SUBREAPER) (a make among them cleans up after itself), kills those left
after GRACE seconds (SIGTERM, twelve seconds, then SIGKILL: the test is cut
off at least MARGIN seconds before CTest's limit), runs the case's clean-up
(its copies, its mounts), and exits with status 1. A test that is stopped by a signal ends in the same
way, and then as the signal says.

    unittest.main(..., testRunner=cut_off.Runner)

A test that ends (passed or failed) notes the CPU time that it and the
processes under it took, in the file REFBUMP_TEST_COSTS/<test> (both names
set by the tests' CMakeLists.txt), for tests/suite-costs: it waits for
those that it took in and that have ended, the first process of a make's
namespace among them, which bubblewrap leaves unwaited for.
"""
import atexit
import ctypes
import faulthandler
import os
import signal
import sys
import time
import unittest

import sessions

MARK = "cut off by its time limit"
# The seconds that the processes of a test that was cut off are given to
# end; the test is cut off at least MARGIN seconds before CTest's limit.
GRACE = 12
MARGIN = GRACE + 5
PR_SET_CHILD_SUBREAPER = 36


class NamingResult(unittest.TextTestResult):
    """Notes the case that runs, for the message and its clean-up."""
    current = "no case (before the first one began)"
    test = None

    def startTest(self, test):
        NamingResult.current = test.id()
        NamingResult.test = test
        super().startTest(test)

    def stopTest(self, test):
        super().stopTest(test)
        # A fixture's check (tests/expect-failure runs it so) ends with the
        # first case that failed, all of its subtests run: that failure is
        # what the fixture looks for, and the cases after it would only
        # take their time.
        if os.environ.get("REFBUMP_STOP_AT_FIRST_FAILURE") and (self.failures or self.errors):
            self.stop()


class Runner(unittest.TextTestRunner):
    resultclass = NamingResult
    noting_costs = False

    def __init__(self, *arguments, **options):
        super().__init__(*arguments, **options)
        limit = os.environ.get("REFBUMP_TEST_TIME_LIMIT")
        if limit:
            arm(float(limit))
        take_in_orphans()
        if not Runner.noting_costs and "REFBUMP_TEST_COSTS" in os.environ:
            Runner.noting_costs = True
            atexit.register(note_costs, os.environ["REFBUMP_TEST_COSTS"], os.environ["REFBUMP_TEST_NAME"])
        # A test that is stopped (a make that is stopped passes SIGTERM,
        # SIGHUP, SIGINT or SIGQUIT on to it) ends what it started, and the
        # case's own clean-up runs (its copies, its mounts), before it ends
        # as the signal says.
        for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT):
            if signal.getsignal(number) is not signal.SIG_IGN:
                signal.signal(number, stopped)


def take_in_orphans():
    """Makes this process the parent of every process under it whose own
    parent ends, so that none leaves the test's reach."""
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def note_costs(folder, test):
    """Writes "<user> <system>", the seconds of CPU that this process and
    the processes under it took (those that have ended: a daemon that it
    left running, a wineserver, is not counted)."""
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG) == (0, 0):
                break
        except ChildProcessError:
            break
    times = os.times()
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, test), "w") as costs:
        costs.write(f"{times.user + times.children_user:.2f} {times.system + times.children_system:.2f}\n")


def clean_up():
    """Ends every process that the test started, then runs the clean-up
    that the case that was running had asked for."""
    end_all()
    if NamingResult.test is not None:
        try:
            NamingResult.test.doCleanups()
        except Exception as error:  # (whatever is left, the process ends all the same)
            print(f"{os.path.basename(sys.argv[0])}: the clean-up of {NamingResult.current} failed: {error}",
                  file=sys.stderr, flush=True)


def stopped(number, _frame):
    # (a test that is being stopped is not cut off as well)
    signal.setitimer(signal.ITIMER_REAL, 0)
    for stopping in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT):
        signal.signal(stopping, signal.SIG_IGN)
    clean_up()
    signal.signal(number, signal.SIG_DFL)
    os.kill(os.getpid(), number)


def arm(limit):
    """Ends this test, saying so, a little before limit seconds from now."""
    def cut_off(_number, frame):
        # (nor stopped as it is being cut off)
        for stopping in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT):
            signal.signal(stopping, signal.SIG_IGN)
        print(f"\n{os.path.basename(sys.argv[0])}: {MARK} of {limit:g} s, in {NamingResult.current}",
              file=sys.stderr, flush=True)
        faulthandler.dump_traceback(sys.stderr, all_threads=False)
        clean_up()
        os._exit(1)
    signal.signal(signal.SIGALRM, cut_off)
    signal.setitimer(signal.ITIMER_REAL, max(limit - max(MARGIN, limit / 20), 1))


def descendants(pid):
    """The PIDs of the processes under pid, which have not ended."""
    children = {}
    for child, fields in sessions.running_processes():
        children.setdefault(int(fields[1]), []).append(child)
    found, waiting = [], [pid]
    while waiting:
        for child in children.get(waiting.pop(), []):
            found.append(child)
            waiting.append(child)
    return found


def end_all():
    """Asks each process under this test to end, and kills those that are
    left after GRACE seconds (and waits a second for them to go)."""
    def left():
        return set(descendants(os.getpid()))
    for number, wait in ((signal.SIGTERM, GRACE), (signal.SIGKILL, 1)):
        for pid in left():
            try:
                os.kill(pid, number)
            except OSError:
                pass
        deadline = time.monotonic() + wait
        while left() and time.monotonic() < deadline:
            time.sleep(0.1)
