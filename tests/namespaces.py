"""What the tests that run the project's own makes need of the build's
namespace (scripts/build-env): whether this system gives one, and a
sysroot that a copy of the project takes with it into its own."""
import os
import shutil
import subprocess
import unittest

DEBIAN_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


def refusal():
    """Why this system refuses this user a namespace of bubblewrap's, as
    the build's is made (bubblewrap's words), or None where it gives one;
    where it refuses one, every make builds in place."""
    bwrap = shutil.which("bwrap", path=DEBIAN_PATH)
    if not bwrap:
        return "bubblewrap (bwrap) is not installed"
    tried = subprocess.run(
        [bwrap, "--ro-bind", "/", "/", "--unshare-pid", "--dev-bind", "/dev", "/dev", "--proc", "/proc", "true"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace", timeout=60)
    return None if tried.returncode == 0 else " ".join(tried.stderr.split()) or f"exit status {tried.returncode}"


REFUSAL = refusal()
GIVEN = REFUSAL is None
# A case that proves the namespace: it skips where the system refuses one.
needed = unittest.skipUnless(GIVEN, f"needs the build's namespace, which this system refuses ({REFUSAL}): "
                                    "its makes build in place")


def copy_sysroot(sysroot, path, link=True):
    """The sysroot at path: sysroot's files, linked where they can be, if
    link (a symlink to sysroot would lead nowhere in the copy's namespace,
    where the folder that holds it may be hidden). A copy that is given to
    another user takes them copied: its links would give sysroot too."""
    def link_or_copy(source, target):
        try:
            os.link(source, target)
        except OSError:
            shutil.copy2(source, target)
    shutil.copytree(sysroot, path, symlinks=True, copy_function=link_or_copy if link else shutil.copy2)
