#!/usr/bin/env python3
"""scripts/wine-session, with stand-ins for wine's own tools: start shows
wine's own words when wine cannot start, and says when the prefix's file
system is full; it gives wine none of the caller's wine settings, and a HOME
of the prefix's own; a prefix whose making was cut short is made again, a
whole one kept. stop leaves no process of the prefix running, even one that
the wineserver did not end, and fails, naming it, on a process that it
cannot end. With the real wine (--emulator, --program): a user with no
passwd entry and no HOME starts a session and runs the program through the
emulator.

    wine_session_test.py WINE_SESSION [--fault FAULT] [unittest args]
    wine_session_test.py WINE_SESSION --emulator 'CMD;ARG;...' --program EXE [--fault FAULT] [unittest args]

The stand-ins (wineserver, wineboot) note the environment they were given
and each call. wineboot makes a prefix (a system.reg) when there is none; it
says what wine says when a prefix is not of the caller's WINEARCH, and
fails, where a file "failing" lies beside it, and what wine's server says
on a full disk where "no-space" does; where "killed" does, it is killed half
way (with the whole session, where "killed-all" does); wineserver -w, once
the prefix is made, is killed with the session where "killed-at-server-end"
does. A leftover process is a program whose name starts with wine, as
wine's own processes' do, started with a prefix in its environment.

Start: none of WINEARCH, WINELOADER, WINESERVER, WINEDLLOVERRIDES,
WINEDLLPATH and TMPDIR (CALLERS_SETTINGS, a row each) reaches the stand-ins, and
their HOME is <prefix>.home whether the caller has a HOME or none; wine's
own words are shown when wineboot fails; when wine says "No space left on
device", or the prefix's file system is full (as root, a tmpfs of the
test's own, full of data, or with room for data but no inode left), start
names its mount point and free space. A table of what start finds: no
prefix, one cut short (no .wine-session-made mark, but the session's log
beside it), a whole one, an empty folder, a prefix of wine's own with no
log (refused, kept), and a making cut short (wineboot killed, alone or with
the session, or the session killed as wine's server writes the registry):
one cut short is made again, saying so in one line, and never marked whole.
Stop: it runs the prefix's wineserver -k, removes the folder in /tmp that the
prefix names as its server's (and no other), ends a process of the prefix that
the wineserver did not end, and leaves another prefix's alone, and its own
caller, a program of the prefix that is not wine's (as scripts/run's shell
is); as root, a process of root's that stop, run by another user who may
read it but not signal it (nobody, with CAP_SYS_PTRACE and
CAP_DAC_READ_SEARCH), cannot end makes it fail within seconds, naming its
PID and command. NoPasswdEntry (the real wine, as root): as uid 54321,
which has no passwd entry, with env -i, start makes a prefix in the user's
folder, the emulator runs a copy of the program there (both lines, status
2), a Windows program's environment names the caller's HOME nowhere (wine
shows its own as WINEHOMEDIR), and stop leaves no process of the user's.

The cases that need root (a process of root's that stop cannot end, a full
file system of the test's own, a user with no passwd entry) skip without
it, and say "wine_session_test: skipped: needs root" (so does a case that
the system cannot run otherwise). --fault runs a copy of
the script with one fault (FAULTS, each with what it breaks), for the
fixtures <tree>.wine-session.faulty.* and, with the real wine,
<tree>.wine-session.no-passwd-entry.faulty.session-without-home (home-kept);
its other fixture, emulator-without-home, is the emulator with no HOME of
its own, under which wine crashes (SIGSEGV, status -11). --emulator runs the real wine's case alone (the
emulator that CMake gives the tree's tests); the others run without it.
"""
import argparse
import errno
import itertools
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import cut_off
import sessions

OPTIONS = argparse.Namespace()
WINE_SAYS = "wine: WINEARCH set to win64 but '{prefix}' is a 32-bit installation."
SERVER_SAYS_FULL = "wineserver: could not save registry branch to system.reg : No space left on device"
STAND_IN = r"""#!/bin/sh
here=$(dirname "$0")
tool=$(basename "$0")
env >"$here/environment-of-$tool"
printf '%s %s\t%s\n' "$tool" "$*" "$WINEPREFIX" >>"$here/calls"
if [ "$tool" = wineboot ]; then
  if [ -e "$here/failing" ]; then
    echo "wine: WINEARCH set to win64 but '$WINEPREFIX' is a 32-bit installation." >&2
    exit 1
  fi
  if [ -e "$here/no-space" ]; then
    echo "wineserver: could not save registry branch to system.reg : No space left on device" >&2
    exit 53
  fi
  if [ -e "$here/killed" ]; then
    mkdir -p "$WINEPREFIX/drive_c"
    kill -KILL $$
  fi
  # the whole session with it, as Ctrl-C or a kill of make ends them all
  if [ -e "$here/killed-all" ]; then
    mkdir -p "$WINEPREFIX/drive_c"
    kill -KILL 0
  fi
  if [ ! -e "$WINEPREFIX/system.reg" ]; then
    # as wine does on a full disk: it fails, with words of its own or none
    { mkdir -p "$WINEPREFIX/drive_c" && echo "WINE REGISTRY Version 2" >"$WINEPREFIX/system.reg"; } 2>/dev/null || exit 53
  fi
fi
# The server, started for the session, keeps its socket in a folder of its
# own in /tmp, which it names in the prefix (as Debian's wine does)
if [ "$tool" = wineserver ] && [ "${1#-p}" != "$1" ] && [ -d "$WINEPREFIX" ]; then
  folder=$(mktemp -d /tmp/wine-XXXXXX) && basename "$folder" >"$WINEPREFIX/wineserver"
  echo "$folder" >>"$here/server-folders"
fi
# The server, waited for once wineboot has made the prefix, is killed as it
# writes the registry, where "killed-at-server-end" lies beside it: the
# session with it (its group, and this one: timeout runs it in a group of
# its own)
if [ "$tool $1" = "wineserver -w" ] && [ -e "$here/killed-at-server-end" ] && [ -e "$WINEPREFIX/system.reg" ]; then
  read -r _ _ _ _ _ session _ </proc/$$/stat
  kill -s KILL -- "-$session" 0
fi
exit 0
"""
# (the text in the script, what replaces it)
FAULTS = {
    # the server's folder in /tmp left when the session stops
    "server-folder-left": ("stop) stop_processes && remove_server_folder ;;", "stop) stop_processes ;;"),
    # wine's words thrown away
    "quiet": ("  printf '%s\\n' \"${1:-(nothing)}\" >&2\n", ""),
    # the caller's wine settings handed on
    "settings-kept": ("unset WINEARCH WINELOADER WINESERVER WINEDLLOVERRIDES WINEDLLPATH TMPDIR\n", ""),
    # the caller's WINEDLLPATH alone handed on
    "dllpath-kept": ("unset WINEARCH WINELOADER WINESERVER WINEDLLOVERRIDES WINEDLLPATH TMPDIR\n",
                     "unset WINEARCH WINELOADER WINESERVER WINEDLLOVERRIDES TMPDIR\n"),
    # wine given the caller's HOME, or none
    "home-kept": ('  export HOME="$WINEPREFIX.home"\n', ""),
    # stop ends what the wineserver ends, and no more
    "server-only": ("  left=$(processes_to_end)\n  while", "  left=\n  while"),
    # stop killing alone, with no wineserver -k for the prefix
    "no-server-kill": ("  timeout 20 wineserver -k </dev/null >/dev/null 2>&1 || true\n", ""),
    # stop ending a process of the prefix whatever its program (its caller's among them)
    "any-program": ("s|^/proc/\\([0-9][0-9]*\\) .*/wine[^/]*$|\\1|p", "s|^/proc/\\([0-9][0-9]*\\) .*|\\1|p"),
    # a prefix without the mark used again, as it is
    "mark-ignored": ('  if [ -e "$WINEPREFIX" ] && [ ! -e "$made" ]', "  if false"),
    # the mark written before wine has made the prefix
    "mark-first": ('    if ! said=$({ mkdir -p -- "$WINEPREFIX" && wineboot -i; }',
                   '    mkdir -p -- "$WINEPREFIX"; true >"$made"\n'
                   '    if ! said=$({ mkdir -p -- "$WINEPREFIX" && wineboot -i; }'),
    # the mark written once wineboot has ended, before its server has (and written the registry)
    "mark-before-server-end": ('    if ! said=$said$(timeout 60 wineserver -w',
                               '    { true >"$made"; } 2>/dev/null || true\n'
                               '    if ! said=$said$(timeout 60 wineserver -w'),
    # a file system with room for data but no inode taken as one with room
    "inodes-unread": (' || [ "${inodes:-x}" = 0 ]', ""),
    # a full file system not named
    "fullness-unsaid": ('    full=now\n', "    full=no\n"),
    # wine's words on a full disk not taken as a sign of it
    "no-space-unread": ('    *"No space left on device"*) full=said ;;\n', ""),
    # stop succeeding with a process left
    "stop-exits-0": ("    done\n    exit 1\n", "    done\n    exit 0\n"),
    # no log before the making, so that a prefix whose session was killed is taken for another's
    "no-log-first": ('    { true >"$log"; } 2>/dev/null || true\n    if ! said=', '    if ! said='),
}
# Every variable that the script unsets, with what a caller may have in it:
# each alone must reach no tool of wine's.
CALLERS_SETTINGS = [
    ("WINEARCH", "win64"),
    ("WINELOADER", "/hostile/wine"),
    ("WINESERVER", "/hostile/wineserver"),
    ("WINEDLLOVERRIDES", "ucrtbase=n"),
    ("WINEDLLPATH", "/hostile/dlls"),
    ("TMPDIR", "{work}"),
]
CALLERS_HOME = "/hostile/home"
MARK = ".wine-session-made"
RUN_TIMEOUT = 30
# The uid of a user with no passwd entry, and one that exists but is not root.
NO_PASSWD_UID = 54321
NOBODY = 65534
# What lets another user read root's processes' environments (as stop must,
# to know a process's prefix) but not signal them: kill fails with EPERM.
READ_ANY_PROCESS = "+sys_ptrace,+dac_read_search"
CAP_DAC_READ_SEARCH, CAP_SYS_PTRACE = 2, 19
LINES = b"ref4: entered with 42\r\nref8: entered with 12345678901234\r\n"


def skip(test, why):
    """Skips a case that this system cannot run, saying so where CTest sees
    it (a fixture's check that skips is skipped, not failed)."""
    print(f"wine_session_test: skipped: {why}", file=sys.stderr)
    test.skipTest(why)


def needs_root(test, what):
    if os.geteuid() != 0:
        skip(test, f"needs root: {what}")


def faulty_copy(test, folder, always=False):
    """The script, or a copy in folder with the fault of --fault (or with
    none, if always)."""
    if not OPTIONS.fault and not always:
        return OPTIONS.script
    with open(OPTIONS.script) as f:
        source = f.read()
    text, replacement = FAULTS[OPTIONS.fault] if OPTIONS.fault else ("", "")
    if OPTIONS.fault:
        test.assertEqual(source.count(text), 1, f"the fault's text is not once in the script: {text!r}")
    script = os.path.join(folder, "wine-session")
    with open(script, "w") as f:
        f.write(source.replace(text, replacement))
    os.chmod(script, 0o755)
    return script


def mount_point(path):
    """The mount point of the file system that holds path (its nearest
    existing folder), read from the mount table: the longest mount point
    that leads to it, of the same device (as df finds it)."""
    while not os.path.exists(path):
        path = os.path.dirname(path)
    real = os.path.realpath(path)
    device = os.stat(real).st_dev
    best = "/"
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4].encode().decode("unicode_escape").encode("latin-1").decode()
            if (real == point or real.startswith(point.rstrip("/") + "/")) and len(point) > len(best):
                try:
                    if os.stat(point).st_dev == device:
                        best = point
                except OSError:
                    pass
    return best


def fill_with_data(folder):
    """Fills the file system of folder with one file's data, until no block is left."""
    filling = os.open(os.path.join(folder, "filling"), os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while os.write(filling, b"\0" * 4096):
            pass
    except OSError as error:
        if error.errno != errno.ENOSPC:
            raise
    finally:
        os.close(filling)


def fill_with_empty_files(folder):
    """Fills the file system of folder with empty files, until no inode is left."""
    try:
        for number in itertools.count():
            open(os.path.join(folder, f"filling-{number}"), "x").close()
    except OSError as error:
        if error.errno != errno.ENOSPC:
            raise


def process_alive(process):
    """Whether a child still runs (not ended, nor a zombie left to reap)."""
    return process.poll() is None


class StandIns(unittest.TestCase):
    """The script with stand-ins for wine's tools, in a folder of the test's own."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="refbump-wine-session-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.make_tools(self.work)
        self.addCleanup(self.remove_server_folders)
        self.script = faulty_copy(self, self.work)
        self.prefix = os.path.join(self.work, "Präfix 'q' &", "wineprefix")
        self.env = {**os.environ, "PATH": f"{self.tools}:{os.environ['PATH']}", "WINEPREFIX": self.prefix,
                    "HOME": CALLERS_HOME,
                    **{name: value.format(work=self.work) for name, value in CALLERS_SETTINGS}}

    def remove_server_folders(self):
        """The folders in /tmp that the stand-in server made, where no stop
        removed them (a case of start alone)."""
        try:
            with open(os.path.join(self.tools, "server-folders")) as f:
                folders = f.read().split()
        except FileNotFoundError:
            return
        for folder in folders:
            if os.path.dirname(folder) == "/tmp" and os.path.basename(folder).startswith("wine-"):
                shutil.rmtree(folder, True)

    def make_tools(self, folder):
        self.tools = os.path.join(folder, "tools")
        os.makedirs(self.tools)
        for name in ("wineserver", "wineboot"):
            with open(os.path.join(self.tools, name), "w") as f:
                f.write(STAND_IN)
            os.chmod(os.path.join(self.tools, name), 0o755)

    def session(self, *arguments, env=None, as_user=()):
        # in a process group of its own, which a stand-in may kill whole
        return subprocess.run([*as_user, self.script, *arguments], env=env or self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=RUN_TIMEOUT, start_new_session=True)

    def given(self, tool):
        with open(os.path.join(self.tools, f"environment-of-{tool}")) as f:
            return dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)

    def calls(self):
        """Each call of a stand-in: (tool and arguments, its WINEPREFIX)."""
        path = os.path.join(self.tools, "calls")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [tuple(line.split("\t", 1)) for line in f.read().splitlines()]

    def leftover(self, prefix, program="winedevice.exe"):
        """A process of wine's name (or another) with prefix in its environment."""
        path = os.path.join(self.tools, program)
        if not os.path.exists(path):
            shutil.copy(shutil.which("sleep"), path)
        process = sessions.start([path, "300"], env={**self.env, "WINEPREFIX": prefix})
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        return process


class Start(StandIns):
    def test_start_gives_wine_none_of_the_callers_settings(self):
        result = self.session("start")
        self.assertEqual(result.returncode, 0, result.stderr)
        for tool in ("wineserver", "wineboot"):
            given = self.given(tool)
            self.assertEqual(given.get("WINEPREFIX"), self.prefix)
            for name, value in CALLERS_SETTINGS:
                with self.subTest(tool=tool, variable=name):
                    self.assertFalse(name in given, f"{tool} was given the caller's {name}={value.format(work=self.work)}")

    def test_wine_has_a_home_of_the_prefixs_own(self):
        """HOME: the prefix's own, whether the caller has one or none."""
        for case, env in (("the caller's HOME", self.env),
                          ("no HOME", {name: value for name, value in self.env.items() if name != "HOME"})):
            with self.subTest(case):
                result = self.session("start", env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                for tool in ("wineserver", "wineboot"):
                    self.assertEqual(self.given(tool).get("HOME"), self.prefix + ".home",
                                     f"with {case}, {tool} was given HOME={self.given(tool).get('HOME')}, "
                                     f"not the prefix's own")

    def test_when_wine_cannot_start_its_words_are_shown(self):
        open(os.path.join(self.tools, "failing"), "w").close()
        result = self.session("start")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"wine-session: wine could not start in {self.prefix}", result.stderr)
        self.assertIn(WINE_SAYS.format(prefix=self.prefix), result.stderr, "wine's own words are not shown")
        self.assertNotIn("is full", result.stderr, "a file system with room was said to be full")

    def test_when_wine_finds_no_space_the_full_file_system_is_named(self):
        open(os.path.join(self.tools, "no-space"), "w").close()
        result = self.session("start")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(SERVER_SAYS_FULL, result.stderr, "wine's own words are not shown")
        self.assertRegex(result.stderr, rf"the file system of {self.prefix}, mounted on {mount_point(self.prefix)}, "
                         rf"was full as wine wrote \(No space left on device\), with [0-9]+ KiB free",
                         "wine-session does not say that the file system of the prefix is full")

    def test_on_a_full_file_system_its_mount_point_and_free_space_are_named(self):
        """On a file system of the test's own, full: wine cannot write, and
        its words (here none) do not say why. A table: (case, the tmpfs's
        options, what fills it). Out of inodes, it has room for data but
        none for a file. The prefix's folder and the session's log were
        made before it filled up (so that what fails is wine's own write,
        not the session's)."""
        needs_root(self, "a full file system of the test's own (mount -t tmpfs)")
        cases = [
            ("no space", "size=256k", fill_with_data),
            ("no inode", "size=4m,nr_inodes=64", fill_with_empty_files),
        ]
        for case, options, fill in cases:
            with self.subTest(case):
                full = os.path.join(self.work, f"voll 'q' & {case}")
                os.makedirs(full)
                mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "refbump-full", full],
                                         capture_output=True, text=True, timeout=RUN_TIMEOUT)
                if mounted.returncode != 0:
                    skip(self, f"this system mounts no tmpfs for the test: {mounted.stderr.strip()}")
                self.addCleanup(subprocess.run, ["umount", "-l", full], timeout=RUN_TIMEOUT)
                prefix = os.path.join(full, "wineprefix")
                os.makedirs(prefix)
                open(prefix + ".log", "w").close()
                fill(full)
                if case == "no inode":
                    space = os.statvfs(full)
                    self.assertGreaterEqual(space.f_bavail * space.f_frsize, 1024 * 1024,
                                            "the file system out of inodes has no megabyte free either")
                result = self.session("start", env={**self.env, "WINEPREFIX": prefix})
                self.assertEqual(result.returncode, 1, result.stderr)
                space = os.statvfs(full)
                free, inodes = space.f_bavail * space.f_frsize // 1024, space.f_favail
                # df names the mount point by its real path
                self.assertIn(f"the file system of {prefix}, mounted on {os.path.realpath(full)}, is full: "
                              f"{free} KiB free, {inodes} inodes free",
                              result.stderr, f"with {case} left, wine-session does not say that the file system "
                                             f"of the prefix is full")
                self.assertFalse(os.path.exists(os.path.join(prefix, MARK)),
                                 "a prefix that wine could not make is marked whole")

    def test_a_prefix_whose_making_was_cut_short_is_made_again(self):
        """A table of the prefixes that start finds: (case, what lies there,
        whether its making is cut short, the exit status, whether it is made
        afresh, and whether start says so)."""
        cases = [
            ("no prefix", "none", False, 0, True, False),
            ("a prefix cut short, its log beside it", "half-made", False, 0, True, True),
            ("a whole prefix", "whole", False, 0, False, False),
            ("an empty folder", "empty", False, 0, True, False),
            ("a prefix of wine's own, not the session's (no log beside it)", "foreign", False, 1, False, False),
            ("the making cut short (wineboot killed)", "none", "killed", 1, False, False),
            ("the making cut short (the session killed with wineboot)", "none", "killed-all", 1, False, False),
            ("the making cut short (the session killed as wine's server writes the registry)", "none",
             "killed-at-server-end", 1, False, False),
        ]
        for case, before, killed, status, afresh, says in cases:
            with self.subTest(case):
                shutil.rmtree(os.path.dirname(self.prefix), ignore_errors=True)
                os.makedirs(os.path.dirname(self.prefix))
                planted = os.path.join(self.prefix, "from-before")
                if before != "none":
                    os.makedirs(self.prefix)
                if before in ("half-made", "whole", "foreign"):
                    open(planted, "w").close()
                if before in ("half-made", "whole"):
                    open(self.prefix + ".log", "w").close()
                if before == "whole":
                    open(os.path.join(self.prefix, MARK), "w").close()
                killing = os.path.join(self.tools, killed or "killed")
                if killed:
                    open(killing, "w").close()
                try:
                    result = self.session("start")
                finally:
                    if os.path.exists(killing):
                        os.remove(killing)
                marked = os.path.exists(os.path.join(self.prefix, MARK))
                if status == 0:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertTrue(marked, f"{case}: start did not mark the prefix it made whole")
                else:
                    self.assertNotEqual(result.returncode, 0, f"{case}: start passed:\n{result.stderr}")
                if afresh:
                    self.assertFalse(os.path.exists(planted), f"{case}: the half-made prefix was used again "
                                                              f"(what was in it is still there)")
                elif before != "none":
                    self.assertTrue(os.path.exists(planted), f"{case}: start removed the prefix")
                again = [line for line in result.stderr.splitlines() if "making it again" in line]
                self.assertEqual(len(again), 1 if says else 0, f"{case}: start said:\n{result.stderr}")
                if says:
                    self.assertIn(self.prefix, again[0])
                if before == "foreign":
                    self.assertIn(f"wine-session: {self.prefix} is not marked whole", result.stderr)
                if killed:
                    self.assertFalse(marked, "a prefix whose making was cut short is marked whole")
                    # and the next start makes it again
                    result = self.session("start")
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn("making it again", result.stderr, "the prefix cut short was used again")
                    self.assertTrue(os.path.exists(os.path.join(self.prefix, MARK)))


class Stop(StandIns):
    def test_stop_leaves_no_process_of_the_prefix(self):
        """A process of the prefix that the wineserver did not end ends,
        and the prefix's wineserver -k is run; another prefix's process is
        left, and so are stop itself and its caller, programs of the prefix
        that are not wine's (as scripts/run's shell is)."""
        leftover = self.leftover(self.prefix)
        other = self.leftover(self.prefix + "-other")
        time.sleep(0.2)
        caller = ["sh", "-c", '"$@"; echo "stop exited with $?"', "caller"]
        result = self.session("stop", as_user=caller)
        self.assertIn("stop exited with 0", result.stdout,
                      f"stop ended its caller, a program of the prefix that is not wine's (status "
                      f"{result.returncode}), or failed:\n{result.stderr}")
        self.assertFalse(process_alive(leftover), "a process of the prefix is still running after stop")
        self.assertTrue(process_alive(other), "stop ended a process of another prefix")
        self.assertIn(("wineserver -k", self.prefix), self.calls(), "wineserver -k was not run for the prefix")

    def test_stop_removes_the_servers_folder_in_tmp(self):
        """The folder in /tmp that the prefix's server made, which the
        prefix names, and no other."""
        self.assertEqual(self.session("start").returncode, 0)
        with open(os.path.join(self.prefix, "wineserver")) as f:
            folder = os.path.join("/tmp", f.read().strip())
        # (named as wine names its own: wine- and six letters or digits)
        other = subprocess.run(["mktemp", "-d", "/tmp/wine-XXXXXX"], check=True, capture_output=True,
                               text=True, timeout=30).stdout.strip()
        self.addCleanup(shutil.rmtree, other, True)
        self.assertTrue(os.path.isdir(folder), "the stand-in server made no folder")
        result = self.session("stop")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse(os.path.exists(folder), f"stop left the server's folder {folder} in /tmp")
        self.assertTrue(os.path.isdir(other), "stop removed a folder of another server")

    def test_what_stop_cannot_end_it_names(self):
        """A process of root's, of the prefix, and stop run by another user
        that may read any process's environment but not signal root's: kill
        fails with EPERM (a user without that reading could not tell that
        root's process is of the prefix at all). It gives up within the time
        of a run (it tries a bounded number of times) and fails, naming the
        process and its command."""
        needs_root(self, "a process of root's that another user's stop cannot end")
        with open("/proc/self/status") as f:
            bounding = int(next(line for line in f if line.startswith("CapBnd:")).split()[1], 16)
        if not all(bounding >> cap & 1 for cap in (CAP_SYS_PTRACE, CAP_DAC_READ_SEARCH)):
            skip(self, "this system gives no process CAP_SYS_PTRACE and CAP_DAC_READ_SEARCH")
        # A folder that the other user reaches (the test's own is root's alone).
        shared = tempfile.mkdtemp(prefix="refbump-wine-session-nobody-", dir="/tmp")
        self.addCleanup(shutil.rmtree, shared, True)
        os.chmod(shared, 0o755)
        self.make_tools(shared)
        self.script = faulty_copy(self, shared, always=True)
        users = os.path.join(shared, "Präfix 'q' &")
        os.makedirs(users)
        for path in (users, self.tools):
            os.chown(path, NOBODY, NOBODY)
        prefix = os.path.join(users, "wineprefix")
        other_user = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                      f"--inh-caps={READ_ANY_PROCESS}", f"--ambient-caps={READ_ANY_PROCESS}"]
        env = {"PATH": f"{self.tools}:/usr/bin:/bin", "WINEPREFIX": prefix, "LC_ALL": "C.UTF-8"}
        leftover = self.leftover(prefix)
        time.sleep(0.2)
        try:
            result = self.session("stop", env=env, as_user=other_user)
        except subprocess.TimeoutExpired:
            self.fail(f"stop did not give up within {RUN_TIMEOUT} s")
        self.assertTrue(process_alive(leftover), "the process of root's ended: the case proves nothing")
        self.assertNotEqual(result.returncode, 0,
                            f"stop exited 0 although process {leftover.pid} is still running:\n{result.stderr}")
        self.assertIn(f"PID {leftover.pid} of {prefix}, run by uid 0", result.stderr,
                      "stop does not name the process that it could not end")
        self.assertIn(f"{self.tools}/winedevice.exe 300", result.stderr,
                      "stop does not name the command of the process that it could not end")


class NoPasswdEntry(unittest.TestCase):
    """The real wine, run by a user with no passwd entry and no HOME (env -i):
    wine-session starts the session, the emulator runs the program (both
    lines, status 2), and a Windows program's environment names the
    caller's HOME nowhere; stop leaves no process of the user's."""

    def test_a_user_with_no_passwd_entry_and_no_home(self):
        needs_root(self, f"a run as uid {NO_PASSWD_UID}, which has no passwd entry")
        try:
            pwd.getpwuid(NO_PASSWD_UID)
            skip(self, f"uid {NO_PASSWD_UID} has a passwd entry on this system")
        except KeyError:
            pass
        # A folder that the user reaches (the build tree need not be open to
        # others), and in it the user's own, with the program and the prefix.
        shared = tempfile.mkdtemp(prefix="refbump-no-passwd-", dir="/tmp")
        self.addCleanup(shutil.rmtree, shared, True)
        script = faulty_copy(self, shared, always=True)
        os.chmod(shared, 0o755)
        users = os.path.join(shared, "Benutzer 'q' & ü")
        os.makedirs(users)
        os.chown(users, NO_PASSWD_UID, NO_PASSWD_UID)
        program = os.path.join(users, os.path.basename(OPTIONS.program))
        shutil.copy(OPTIONS.program, program)
        prefix = os.path.join(users, "wineprefix")
        as_user = ["setpriv", f"--reuid={NO_PASSWD_UID}", f"--regid={NO_PASSWD_UID}", "--clear-groups", "env", "-i"]
        # Outside make's namespace /tmp is the system's: the folder there
        # that the user's server makes goes with the case.
        self.addCleanup(remove_server_folder, prefix)
        # Whatever the case leaves of the user's (the test is root's) ends.
        self.addCleanup(subprocess.run, ["env", f"WINEPREFIX={prefix}", OPTIONS.script, "stop"],
                        stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_TIMEOUT)
        # and first as the user, whose server then ends as it would
        self.addCleanup(subprocess.run, [*as_user, "PATH=/usr/sbin:/usr/bin:/sbin:/bin", f"WINEPREFIX={prefix}",
                                         script, "stop"],
                        stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_TIMEOUT)
        # The tree's emulator, in the user's prefix: the tree's is root's.
        emulator = [f"WINEPREFIX={prefix}" if part.startswith("WINEPREFIX=") else part for part in OPTIONS.emulator]

        def run(command, timeout):
            return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, cwd=users)

        started = run([*as_user, f"WINEPREFIX={prefix}", script, "start"], 120)
        self.assertEqual(started.returncode, 0,
                         f"wine-session start as uid {NO_PASSWD_UID} failed (status {started.returncode}):\n"
                         f"{started.stderr.decode(errors='replace')}")
        for case, callers in (("no HOME", []), ("the caller's HOME", [f"HOME={CALLERS_HOME}"])):
            with self.subTest(case):
                ran = run([*as_user, *callers, *emulator, program], RUN_TIMEOUT)
                self.assertEqual(ran.returncode, 2, f"the program run as uid {NO_PASSWD_UID} with {case} exited with "
                                                    f"{ran.returncode}: {ran.stderr!r}")
                self.assertEqual(ran.stdout, LINES)
                # What a Windows program's environment holds (wine shows its
                # HOME as WINEHOMEDIR) names the caller's HOME in no form.
                shown = run([*as_user, *callers, *emulator, "cmd", "/c", "set"], RUN_TIMEOUT)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                environment = shown.stdout.decode(errors="replace")
                self.assertIn("ComSpec=", environment, "cmd showed no environment")
                for form in (CALLERS_HOME, CALLERS_HOME.replace("/", "\\")):
                    self.assertNotIn(form, environment, "wine was given the caller's HOME")
        with open(os.path.join(prefix, "wineserver")) as f:
            server_folder = os.path.join("/tmp", f.read().strip())
        stopped = run([*as_user, f"WINEPREFIX={prefix}", script, "stop"], RUN_TIMEOUT)
        self.assertEqual(stopped.returncode, 0, stopped.stderr)
        self.assertFalse(os.path.exists(server_folder), f"stop left wine's server folder {server_folder} in /tmp")
        left = users_processes(prefix)
        self.assertFalse(left, f"processes of uid {NO_PASSWD_UID} in {prefix} are left after stop: {left}")


def remove_server_folder(prefix):
    """Removes the folder in /tmp of prefix's server: the one that Debian's
    wine names in the prefix's file "wineserver" (wine- and six letters or
    digits; no other name leads out of /tmp, or to /tmp itself)."""
    try:
        with open(os.path.join(prefix, "wineserver")) as f:
            name = f.read().strip()
    except OSError:
        return
    if len(name) == 11 and name.startswith("wine-") and name[5:].isalnum():
        shutil.rmtree(os.path.join("/tmp", name), True)


def users_processes(prefix, uid=NO_PASSWD_UID):
    """The processes that run as uid with prefix in their environment (a
    zombie, ended but not yet reaped by its parent, runs no more; another
    tree's test runs as the same uid, in a prefix of its own): {PID: its
    command}."""
    running = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace")
            with open(f"/proc/{pid}/environ", "rb") as f:
                environment = f.read().split(b"\0")
        except OSError:
            continue
        if (str(uid) in fields.get("Uid", "").split() and not fields.get("State", "").strip().startswith("Z")
                and f"WINEPREFIX={prefix}".encode() in environment):
            running[pid] = command
    return running


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("script")
    parser.add_argument("--fault", choices=sorted(FAULTS))
    parser.add_argument("--emulator", default="", help="the tree's emulator, ';'-separated: the real wine's case")
    parser.add_argument("--program", help="the Windows program, for the real wine's case")
    OPTIONS, rest = parser.parse_known_args()
    OPTIONS.script = os.path.abspath(OPTIONS.script)
    OPTIONS.emulator = [part for part in OPTIONS.emulator.split(";") if part]
    if OPTIONS.emulator and not OPTIONS.program:
        parser.error("--emulator needs --program")
    default = ["NoPasswdEntry"] if OPTIONS.emulator else ["Start", "Stop"]
    unittest.main(argv=[sys.argv[0], *rest], defaultTest=default, testRunner=cut_off.Runner)


if __name__ == "__main__":
    main()
