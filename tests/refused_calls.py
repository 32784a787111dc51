"""What the system refuses the tests that need more than a process: a
file system of their own (mount), a loop device (losetup). Each is found
by trying it once, never guessed from the user or the container, so that a
case skips where the call is refused (Docker's default profile refuses
both to root, and any system to an ordinary user), with the system's own
words, and runs wherever it is allowed. (The build's namespace:
namespaces.py; turning address randomisation off: bench/peak_rss.c.)"""
import functools
import os
import subprocess
import tempfile
import unittest


def refusal(command):
    """None if command succeeds, else what it was and what it said."""
    try:
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    except OSError as error:
        return f"{command[0]}: {error.strerror}"
    if result.returncode == 0:
        return None
    words = " ".join((result.stderr or result.stdout).split()) or f"exit status {result.returncode}"
    return f"{' '.join(command[:3])} ...: {words}"


def mount_refused():
    """Whether a tmpfs can be mounted (and is unmounted again at once)."""
    folder = tempfile.mkdtemp(prefix="refbump-probe-")
    try:
        refused = refusal(["mount", "-t", "tmpfs", "-o", "size=64k", "refbump-probe", folder])
        if not refused:
            subprocess.run(["umount", folder], check=True, timeout=30)
        return refused
    finally:
        os.rmdir(folder)


def loop_device_refused():
    """Whether a file can be given a loop device (detached again at once)."""
    with tempfile.NamedTemporaryFile(prefix="refbump-probe-") as image:
        image.truncate(1 << 20)
        image.flush()
        try:
            result = subprocess.run(["losetup", "--find", "--show", image.name], stdin=subprocess.DEVNULL,
                                    capture_output=True, text=True, timeout=30)
        except OSError as error:
            return f"losetup: {error.strerror}"
        if result.returncode != 0:
            return f"losetup --find --show ...: {' '.join(result.stderr.split()) or result.returncode}"
        subprocess.run(["losetup", "-d", result.stdout.strip()], check=True, timeout=30)
        return None


MOUNT = mount_refused()


def needs_mount(what):
    """A case that mounts a file system of its own (what): skipped where
    mounting one is refused, saying so."""
    return unittest.skipIf(MOUNT, f"needs mount(2) for {what}, which this system refuses: {MOUNT}")


def needs_loop_device(what):
    """A case that needs a loop device and a file system on it (what); the
    probe runs only when the case does."""
    def decorate(case):
        @functools.wraps(case)
        def run(test, *arguments, **keywords):
            refused = MOUNT or loop_device_refused()
            if refused:
                test.skipTest(f"needs a loop device for {what}, which this system refuses: {refused}")
            return case(test, *arguments, **keywords)
        return run
    return decorate
