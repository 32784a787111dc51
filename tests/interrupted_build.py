#!/usr/bin/env python3
"""A build stopped at any moment leaves nothing that the next build takes as
done: the tree's deliverable, built in a copy of the tree and killed in the
middle of a step, then built again, has the bytes of the tree's own.

    interrupted_build.py --source DIR --preset PRESET --program FILE
                         [--sysroot S] [--generator G] [--moment NAME=PATTERN...]

The copy of the source is configured from PRESET in a directory of its own,
with every compile, link and custom command run through interrupt-step. Each
moment, in turn, is a command whose output matches PATTERN (the
compile of refbump.cpp, the link, the split): the build is started, the
command runs, its output is cut to half its size (as a command killed while
writing leaves it), and the whole build is killed with SIGKILL there, as an
out-of-memory kill or a power loss would. Then the tree is built again,
with the same commands, and the program (and its debug file, FILE.debug,
where there is one) must have FILE's bytes. The first moment comes in the
first build of the copy, the others in builds after refbump.cpp was touched,
when the build's records hold the earlier, finished steps.

--generator: the fixture. Another generator than the preset's, whose build
tool takes a half-written file that is newer than its inputs as done: the
comparison must fail.
"""
import argparse
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

STEP_LIMIT = 120


def session_processes(session):
    """The PIDs of the processes in session."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[3]) == session:
                found.append(int(entry))
    return found


def fail(message):
    print(f"interrupted-build: {message}", file=sys.stderr)
    sys.exit(1)


def run(command, log, **kwargs):
    result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, timeout=STEP_LIMIT, **kwargs)
    log.write(result.stdout)
    if result.returncode != 0:
        fail(f"{shlex.join(command)} failed:\n{result.stdout}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True)
    parser.add_argument("--preset", required=True)
    parser.add_argument("--program", required=True, help="the tree's own delivered program")
    parser.add_argument("--sysroot", help="the tree's sysroot, for the copy's build/sysroot")
    parser.add_argument("--generator")
    parser.add_argument("--moment", action="append", required=True, help="NAME=PATTERN")
    options = parser.parse_args()
    source = os.path.abspath(options.source)
    name = os.path.basename(options.program)
    files = [name] + ([f"{name}.debug"] if os.path.exists(options.program + ".debug") else [])

    work = tempfile.mkdtemp(prefix="refbump-interrupted-")
    try:
        copy = os.path.join(work, "Kopie \u00dc 'q' & `", "refbump")
        shutil.copytree(source, copy, symlinks=True,
                        ignore=lambda d, names: [n for n in names if d == source and n in ("build", "dist", ".git")])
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
        run(configure, log)
        build = ["cmake", "--build", tree, "--target", "refbump-delivered"]
        for number, moment in enumerate(options.moment):
            moment_name, pattern = moment.split("=", 1)
            if number:
                os.utime(os.path.join(copy, "refbump.cpp"))
            stopped = os.path.join(work, f"stopped-{moment_name}")
            started = subprocess.Popen(build, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                       start_new_session=True,
                                       env={**os.environ, "REFBUMP_STOP_AT": pattern, "REFBUMP_STOPPED": stopped})
            deadline = time.monotonic() + STEP_LIMIT
            while not os.path.exists(stopped) and started.poll() is None and time.monotonic() < deadline:
                time.sleep(0.02)
            if not os.path.exists(stopped):
                started.kill()
                fail(f"{options.preset}: the build never reached the {moment_name} ({pattern})")
            with open(stopped) as f:
                launcher_group = int(f.read())
            # The build and the step that the launcher holds, all at once.
            for pid in session_processes(started.pid):
                os.kill(pid, signal.SIGKILL)
            os.killpg(launcher_group, signal.SIGKILL)
            started.wait(timeout=30)
            print(f"interrupted-build: {options.preset}: killed at the {moment_name}")
            rebuilt = subprocess.run(build, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, timeout=STEP_LIMIT)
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
