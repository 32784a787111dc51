"""Processes that a test starts in a session of their own (to signal them as
a terminal would, or to kill all that they started) are out of reach of a
signal to the test's own session: when the test itself is stopped (SIGTERM,
SIGHUP, SIGINT, SIGQUIT, as a make that is stopped passes on), they are
asked to end, and then killed, before it ends by that signal."""
import os
import signal
import subprocess
import time

STARTED = []
# The seconds that the processes of a session are given to end once asked:
# a make ends its build's namespace at once; the other processes that a
# test starts (a test's own clean-up) get the time that they may need.
GRACE = 15


def start(command, **options):
    """subprocess.Popen of command in a session of its own, which a signal
    that stops this process kills too."""
    started = subprocess.Popen(command, start_new_session=True, **options)
    if not STARTED:
        # (unless the test's runner handles them: cut_off.py ends these too)
        for stopping in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT):
            if signal.getsignal(stopping) in (signal.SIG_DFL, signal.default_int_handler):
                signal.signal(stopping, _stopped)
    STARTED.append(started.pid)
    return started


def running_processes():
    """(PID, the fields of /proc/PID/stat after its command) of each process
    that has not ended (a zombie has ended: it only waits for its parent)."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue  # ended while we read
            if fields[0] not in ("Z", "X"):
                yield int(entry), fields


def processes_of(session):
    """The PIDs of the processes in session that have not ended. Every one
    of them: Ninja runs each command in a process group of its own."""
    return [pid for pid, fields in running_processes() if int(fields[3]) == session]


def _signal_all(signal_number):
    for session in STARTED:
        for pid in processes_of(session):
            try:
                os.kill(pid, signal_number)
            except OSError:
                pass


def _stopped(number, _frame):
    """Asks each session to end (a make among them cleans up after itself),
    gives them GRACE seconds, kills what is left, and ends by the signal."""
    _signal_all(signal.SIGTERM)
    deadline = time.monotonic() + GRACE
    while any(processes_of(session) for session in STARTED) and time.monotonic() < deadline:
        time.sleep(0.1)
    _signal_all(signal.SIGKILL)
    signal.signal(number, signal.SIG_DFL)
    os.kill(os.getpid(), number)


def end(started):
    """Ends the session of started (a subprocess.Popen of start) whole: asks
    each of its processes to end, gives them GRACE seconds, and kills those
    that are left (a test's cleanup, after a case that failed)."""
    for signal_number in (signal.SIGTERM, signal.SIGKILL):
        for pid in processes_of(started.pid):
            try:
                os.kill(pid, signal_number)
            except OSError:
                pass
        if signal_number == signal.SIGTERM:
            deadline = time.monotonic() + GRACE
            while processes_of(started.pid) and time.monotonic() < deadline:
                time.sleep(0.1)
    started.wait()


def run(command, timeout, **options):
    """(exit status, output) of command run in a session of its own; at
    its time limit the whole session is asked to end, then killed, and
    subprocess.TimeoutExpired raised."""
    started = start(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **options)
    try:
        output = started.communicate(timeout=timeout)[0]
    except subprocess.TimeoutExpired:
        end(started)
        started.communicate()
        raise
    return started.returncode, output
