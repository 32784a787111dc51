#!/usr/bin/env python3
"""A build stopped at any moment leaves nothing that the next build takes as
done: the tree's deliverable, built in a copy of the tree and killed in the
middle of a step, then built again, has the bytes of the tree's own.

    interrupted_build.py --source DIR --preset PRESET --program FILE
                         [--sysroot S] [--generator G] [--fault F]
                         [--moment NAME=PATTERN...]

The copy of the source sits at a path with a space, a letter beyond ASCII
and marks, all of which Ninja reads whole in the compilers' dependency files
(a quote, an '&' or a backtick ends a file name there, so that every build
at such a path would run every step again, and a step wrongly taken as done
would never be seen). It is configured from PRESET in a directory of its
own, with every compile, link and custom command run through interrupt-step.
First the tree is built once and a second build must have no work to do
(ninja -n -d explain names the step that would run); then the tree is made
anew. Each moment, in turn, is a command whose output matches PATTERN (the
compile of refbump.cpp, the link, the split): the build is started, the
command runs, its output is cut to half its size (as a command killed while
writing leaves it), and the whole build is killed there, as an
out-of-memory kill or a power loss would: every process of the build is
stopped first and only then killed with SIGKILL, so that none of them sees
another end and acts on it. Then the tree is built again, with the same
commands, and the program (and its debug file, FILE.debug, where there is
one) must have FILE's bytes. The first moment comes in the first build of
the tree, the others in builds after refbump.cpp was touched, when the
build's records hold the earlier, finished steps.

The fixtures (<tree>.interrupted.faulty.make, .in-place-split on Linux,
.unread-deps):
--generator G: another generator than the preset's, whose build tool takes
  a half-written file that is newer than its inputs as done: the comparison
  must fail. (The check of a second build is Ninja's, and is left out.)
--fault in-place-split: the copy's split strips the linked program in place
  and then copies it: killed in the split, it leaves the linked program
  stripped, and the split run again reads a program without debug
  information: the comparison must fail.
--fault unread-deps: the copy at a path with a quote, an '&' and a
  backtick, whose dependency files Ninja cannot read: the check of a second
  build must fail.
"""
import argparse
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import sessions

STEP_LIMIT = 120

# The marks here are all read whole by Ninja's dependency-file parser (1.11
# of Debian 12 and 1.12 of Debian 13); ' & and ` end a file name there, and
# stand in the fault's path alone.
COPY_FOLDER = "Kopie \u00dc (q) ~+,@!%"
UNREAD_COPY_FOLDER = "Kopie \u00dc 'q' & `"

# The split as it once was: the linked program stripped in place, then
# copied to the delivered name. Whole, it gives the real split's bytes, and
# a second build has no work (Ninja restats a custom command's outputs, the
# copy newer than the stripped input): only a kill in the split, after the
# strip, shows it, when the split run again reads a stripped program.
SPLIT_WRITES_ITS_OWN = (
    "    COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=${name}.debug"
    " $<TARGET_FILE:${target}> ${name}\n")
SPLIT_IN_PLACE = (
    "    COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=${name}.debug $<TARGET_FILE:${target}>\n"
    "    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${name}\n")


def fail(message):
    print(f"interrupted-build: {message}", file=sys.stderr)
    sys.exit(1)


def send(pid, signal_number):
    """A process that has ended since it was listed needs no signal."""
    try:
        os.kill(pid, signal_number)
    except ProcessLookupError:
        pass


def kill_session(session):
    """Kills every process of the build at once, as a power loss would. Each
    is stopped first (again, until a listing finds none that is not stopped:
    a stopped process starts no other), and only then all are killed. Killed
    one by one, a process could see its child end before its own turn came
    (PIDs wrap, so a child's can be the lower) and act on it: make deletes
    the target of a command that was killed (.DELETE_ON_ERROR), and the next
    build would make it whole again. Returns when none of them runs."""
    stopped = set()
    while True:
        new = [pid for pid in sessions.processes_of(session) if pid not in stopped]
        if not new:
            break
        for pid in new:
            send(pid, signal.SIGSTOP)
            stopped.add(pid)
    for pid in stopped:
        send(pid, signal.SIGKILL)
    deadline = time.monotonic() + 30
    while sessions.processes_of(session):
        if time.monotonic() > deadline:
            fail(f"processes of the killed build still run: {sessions.processes_of(session)}")
        time.sleep(0.02)


def run(command, log, env):
    try:
        result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, timeout=STEP_LIMIT, env=env)
    except subprocess.TimeoutExpired:
        fail(f"{shlex.join(command)} did not end within {STEP_LIMIT} s")
    log.write(result.stdout)
    if result.returncode != 0:
        fail(f"{shlex.join(command)} failed:\n{result.stdout}")
    return result.stdout


def check_no_work(preset, build, log, env):
    """A second build of the finished tree has nothing to do: each step's
    inputs, the headers that the compiler's dependency file names among
    them, were read back whole. Otherwise every build runs the steps again,
    and one wrongly taken as done after a kill is never seen."""
    output = run(build + ["--", "-n", "-d", "explain"], log, env)
    if "ninja: no work to do." in output.splitlines():
        return
    steps = [line for line in output.splitlines() if re.match(r"\[\d+/\d+\] ", line)]
    reasons = [line for line in output.splitlines() if line.startswith("ninja explain: ")]
    fail(f"{preset}: a second build of the finished tree has work to do, so a step wrongly taken as done "
         f"after a kill would never be seen: it would run {steps}, for\n" + "\n".join(reasons))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True)
    parser.add_argument("--preset", required=True)
    parser.add_argument("--program", required=True, help="the tree's own delivered program")
    parser.add_argument("--sysroot", help="the tree's sysroot, for the copy's build/sysroot")
    parser.add_argument("--generator")
    parser.add_argument("--fault", choices=("in-place-split", "unread-deps"))
    parser.add_argument("--moment", action="append", required=True, help="NAME=PATTERN")
    options = parser.parse_args()
    source = os.path.abspath(options.source)
    name = os.path.basename(options.program)
    files = [name] + ([f"{name}.debug"] if os.path.exists(options.program + ".debug") else [])
    # The builds that are not to stop run with no stop in their environment.
    quiet = {k: v for k, v in os.environ.items() if k not in ("REFBUMP_STOP_AT", "REFBUMP_STOPPED")}

    work = tempfile.mkdtemp(prefix="refbump-interrupted-")
    try:
        folder = UNREAD_COPY_FOLDER if options.fault == "unread-deps" else COPY_FOLDER
        copy = os.path.join(work, folder, "refbump")
        shutil.copytree(source, copy, symlinks=True,
                        ignore=lambda d, names: [n for n in names if d == source and n in ("build", "dist", ".git")])
        if options.fault == "in-place-split":
            project = os.path.join(copy, "CMakeLists.txt")
            with open(project) as f:
                text = f.read()
            if text.count(SPLIT_WRITES_ITS_OWN) != 1:
                fail(f"the copy's CMakeLists.txt has not exactly one split command to replace:\n{SPLIT_WRITES_ITS_OWN}")
            with open(project, "w") as f:
                f.write(text.replace(SPLIT_WRITES_ITS_OWN, SPLIT_IN_PLACE))
        if options.sysroot:
            os.makedirs(os.path.join(copy, "build"))
            os.symlink(options.sysroot, os.path.join(copy, "build", "sysroot"))
        # Every step through the launcher, quoted for the shell that runs it.
        launcher = shlex.quote(os.path.join(copy, "tests", "interrupt-step"))
        include = os.path.join(work, "launchers.cmake")
        with open(include, "w") as f:
            for rule in ("COMPILE", "LINK", "CUSTOM"):
                f.write(f"set_property(GLOBAL PROPERTY RULE_LAUNCH_{rule} [==[{launcher}]==])\n")
        tree = os.path.join(work, "build")
        log = open(os.path.join(work, "log"), "w")
        configure = ["cmake", "-S", copy, "--preset", options.preset, "-B", tree, f"-DCMAKE_PROJECT_INCLUDE={include}"]
        if options.generator:
            configure += ["-G", options.generator]
        build = ["cmake", "--build", tree, "--target", "refbump-delivered"]

        if not options.generator:
            run(configure, log, quiet)
            run(build, log, quiet)
            check_no_work(options.preset, build, log, quiet)
            print(f"interrupted-build: {options.preset}: a second build has no work to do")
            shutil.rmtree(tree)
        run(configure, log, quiet)
        for number, moment in enumerate(options.moment):
            moment_name, pattern = moment.split("=", 1)
            if number:
                os.utime(os.path.join(copy, "refbump.cpp"))
            stopped = os.path.join(work, f"stopped-{moment_name}")
            started = sessions.start(build, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                     env={**quiet, "REFBUMP_STOP_AT": pattern, "REFBUMP_STOPPED": stopped})
            deadline = time.monotonic() + STEP_LIMIT
            while not os.path.exists(stopped) and started.poll() is None and time.monotonic() < deadline:
                time.sleep(0.02)
            if not os.path.exists(stopped):
                kill_session(started.pid)
                started.wait(timeout=30)
                fail(f"{options.preset}: the build never reached the {moment_name} ({pattern})")
            kill_session(started.pid)
            started.wait(timeout=30)
            print(f"interrupted-build: {options.preset}: killed at the {moment_name}")
            try:
                rebuilt = subprocess.run(build, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, text=True, timeout=STEP_LIMIT, env=quiet)
            except subprocess.TimeoutExpired:
                fail(f"{options.preset}: the build killed at the {moment_name}, built again, did not end within {STEP_LIMIT} s")
            if rebuilt.returncode != 0:
                fail(f"{options.preset}: the build killed at the {moment_name} did not build again:\n{rebuilt.stdout}")
            for file in files:
                with open(os.path.join(options.program if file == name else options.program + ".debug"), "rb") as f:
                    want = f.read()
                with open(os.path.join(tree, file), "rb") as f:
                    got = f.read()
                if got != want:
                    fail(f"{options.preset}: the build killed at the {moment_name} and built again gave other bytes ({file})")
        print(f"interrupted-build: {options.preset}: the same bytes after each interruption")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
