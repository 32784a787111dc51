#!/usr/bin/env python3
"""scripts/fresh-system, with stand-ins for debootstrap, chroot, mount and
umount: the system that it makes is one that every user can enter (its root
folder is mode 755, and another user reads a file in it), debootstrap makes
the release asked for, git and make alone are installed there, the command
runs in a clone of the commit asked for, in a clean environment, what was
mounted there is unmounted in reverse order, the system is removed, and the
logs hold the summary (the command's exit status, whether the apt sources
are as they were) and what the command put in dist/. A command that fails,
or that changes the system's apt sources, fails the script.

    fresh_system_test.py FRESH_SYSTEM [--fault FAULT] [unittest args]

The script runs from a repository of the test's own that holds a copy of
it (with --fault, one fault put in): the commit that it clones is that
repository's. The stand-ins are first on PATH and note each call in a file
beside them. debootstrap makes a root with what the script reads (the
release's os-release, its apt sources, /tmp, /root); chroot, asked to run
the command, does there what a command of the system would: it notes the
root's mode, whether another user (nobody) reads the system's os-release,
the clone's commit and status, then writes a dist/ and exits with the
status the case gives. fresh-system needs root (debootstrap, chroot and
mount do): without it the test skips, saying "fresh_system_test: skipped:
needs root", and so does its fixture.

The cases are a table of releases (12, 13 and their names) and commands
(passing, failing with 3, changing the system's apt sources). The fixture
<tree>.fresh-system.faulty.root-closed (--fault root-closed) leaves the
system's root as mktemp made it, its maker's alone.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import cut_off
import repository

OPTIONS = argparse.Namespace()
# (the text in the script, what replaces it)
FAULTS = {
    # the root left as mktemp made it: its maker's alone
    "root-closed": ('chmod 755 "$root"\n', ""),
}
NOBODY = 65534
RUN_TIMEOUT = 120
# What each stand-in does; HERE (set in each as it is written) is the
# folder of the stand-ins, where they note their calls. debootstrap is called as debootstrap --variant=minbase
# SUITE ROOT; chroot as chroot ROOT COMMAND..., the command to run in the
# system last.
DEBOOTSTRAP = r"""#!/bin/sh
printf 'debootstrap %s\n' "$*" >>"$HERE/calls"
for root; do :; done
mkdir -p "$root/etc/apt" "$root/root" "$root/tmp"
chmod 700 "$root/root"
chmod 1777 "$root/tmp"
printf 'PRETTY_NAME="Debian GNU/Linux (%s)"\n' "$3" >"$root/etc/os-release"
printf 'deb http://deb.debian.org/debian %s main\n' "$3" >"$root/etc/apt/sources.list"
"""
CHROOT = r"""#!/bin/sh
printf 'chroot %s\n' "$*" >>"$HERE/calls"
root=$1
for command; do :; done
case "$command" in
*apt-get*) exit 0 ;;
esac
# the command, as the system would run it
{
  echo "root mode: $(stat -c %a "$root")"
  if setpriv --reuid=65534 --regid=65534 --clear-groups cat "$root/etc/os-release" >/dev/null 2>&1; then
    echo "another user reads /etc/os-release: yes"
  else
    echo "another user reads /etc/os-release: no"
  fi
  echo "commit: $(git -C "$root/root/refbump" rev-parse HEAD)"
  echo "changes: $(git -C "$root/root/refbump" status --porcelain | wc -l)"
} >"$HERE/in-the-system"
mkdir -p "$root/root/refbump/dist"
echo "sums of the command" >"$root/root/refbump/dist/SHA256SUMS"
echo "record of the command" >"$root/root/refbump/dist/refbump.buildinfo"
if [ -e "$HERE/changes-sources" ]; then
  echo "deb http://elsewhere.invalid/debian stable main" >>"$root/etc/apt/sources.list"
fi
echo "the command ran"
exit "$(cat "$HERE/command-status")"
"""
MOUNT = r"""#!/bin/sh
printf '%s %s\n' "$(basename "$0")" "$*" >>"$HERE/calls"
"""
STAND_INS = {"debootstrap": DEBOOTSTRAP, "chroot": CHROOT, "mount": MOUNT, "umount": MOUNT}


def skip(test, why):
    """Skips the case, saying so where CTest sees it (the fixture's check
    that skips is skipped, not failed)."""
    print(f"fresh_system_test: skipped: {why}", file=sys.stderr)
    test.skipTest(why)


class FreshSystem(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            skip(self, "needs root (fresh-system runs debootstrap, chroot and mount)")
        # Open to every user, as the folders above a system's root are (the
        # test's TMPDIR need not be: make's is its own).
        self.work = tempfile.mkdtemp(prefix="refbump-fresh-system-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.work, True)
        os.chmod(self.work, 0o755)
        self.tools = os.path.join(self.work, "tools")
        os.makedirs(self.tools)
        for name, text in STAND_INS.items():
            path = os.path.join(self.tools, name)
            with open(path, "w") as f:
                f.write(text.replace("\n", f"\nHERE='{self.tools}'\n", 1))
            os.chmod(path, 0o755)
        self.git_env = repository.git_environment(self.work)
        self.checkout = os.path.join(self.work, "checkout")
        self.revision = repository.script_repository(self.checkout, self.git_env, OPTIONS.script, FAULTS, OPTIONS.fault)
        # The systems are made here; each must be gone afterwards.
        self.systems = os.path.join(self.work, "systems")
        os.makedirs(self.systems)
        os.chmod(self.systems, 0o755)
        self.logs = os.path.join(self.work, "logs")

    def fresh_system(self, release, command_status=0, changes_sources=False):
        with open(os.path.join(self.tools, "command-status"), "w") as f:
            f.write(f"{command_status}\n")
        changing = os.path.join(self.tools, "changes-sources")
        if changes_sources:
            open(changing, "w").close()
        elif os.path.exists(changing):
            os.remove(changing)
        for noted in ("calls", "in-the-system"):
            if os.path.exists(os.path.join(self.tools, noted)):
                os.remove(os.path.join(self.tools, noted))
        shutil.rmtree(self.logs, ignore_errors=True)
        env = {**self.git_env, "PATH": f"{self.tools}:/usr/sbin:/usr/bin:/sbin:/bin", "TMPDIR": self.systems}
        return subprocess.run([os.path.join(self.checkout, "scripts", "fresh-system"), "--logs", self.logs,
                               release, "the tests' command"],
                              env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=RUN_TIMEOUT)

    def noted(self, name):
        with open(os.path.join(self.tools, name)) as f:
            return f.read().splitlines()

    def test_the_system_is_open_to_every_user(self):
        result = self.fresh_system("12")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        seen = dict(line.split(": ", 1) for line in self.noted("in-the-system"))
        self.assertEqual(seen["root mode"], "755",
                         f"the fresh system's / is mode {seen['root mode']}, not 755: its tests that run as another "
                         f"user cannot reach its files")
        self.assertEqual(seen["another user reads /etc/os-release"], "yes",
                         "another user cannot read the fresh system's files")

    def test_each_release_runs_the_command_in_a_clone_and_leaves_its_logs(self):
        """A table of (case, the release given, the suite that debootstrap
        must make, the command's exit status, whether it changes the apt
        sources, the script's exit status)."""
        cases = [
            ("Debian 12, the command passing", "12", "bookworm", 0, False, 0),
            ("trixie by name, the command passing", "trixie", "trixie", 0, False, 0),
            ("the command failing", "13", "trixie", 3, False, 3),
            ("the command changing the apt sources", "bookworm", "bookworm", 0, True, 1),
        ]
        for case, release, suite, command_status, changes_sources, status in cases:
            with self.subTest(case):
                result = self.fresh_system(release, command_status, changes_sources)
                output = result.stdout + result.stderr
                self.assertEqual(result.returncode, status, output)
                calls = self.noted("calls")
                root = calls[0].split()[-1]
                self.assertEqual(calls[0], f"debootstrap --variant=minbase {suite} {root}")
                self.assertEqual(os.path.dirname(root), self.systems, "the system was not made in TMPDIR")
                chroots = [call for call in calls if call.startswith("chroot ")]
                environment = (f"chroot {root} /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb "
                               f"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c ")
                self.assertEqual(chroots, [
                    environment + "export DEBIAN_FRONTEND=noninteractive; apt-get update -q && "
                                  "apt-get install -y -q --no-install-recommends git make",
                    environment + "cd /root/refbump && the tests' command"])
                # each mount undone, the last first
                mounted = [call.split()[-1] for call in calls if call.startswith("mount ") and "--make-rslave" not in call]
                unmounted = [call.split()[-1] for call in calls if call.startswith("umount ")]
                self.assertEqual([root, root + "/proc", root + "/sys", root + "/dev", root + "/dev/shm"], mounted)
                self.assertEqual(unmounted, mounted[::-1], "what was mounted in the system is not unmounted")
                self.assertFalse(os.path.exists(root), "the system was left in place")
                seen = dict(line.split(": ", 1) for line in self.noted("in-the-system"))
                self.assertEqual(seen["commit"], self.revision, "the command ran in another commit")
                self.assertEqual(seen["changes"], "0", "the command ran in a clone with changes")
                with open(os.path.join(self.logs, "run.log")) as f:
                    self.assertEqual(f.read(), "the command ran\n")
                with open(os.path.join(self.logs, "summary.txt")) as f:
                    summary = f.read().splitlines()
                self.assertIn(f"commit: {self.revision}", summary)
                self.assertIn(f"exit status: {command_status}", summary)
                self.assertIn(f"apt sources: {'changed' if changes_sources else 'unchanged'}", summary)
                for kept, text in (("SHA256SUMS", "sums of the command\n"),
                                   ("refbump.buildinfo", "record of the command\n")):
                    with open(os.path.join(self.logs, kept)) as f:
                        self.assertEqual(f.read(), text, f"the logs lack the command's dist/{kept}")
                if changes_sources:
                    self.assertIn("fresh-system: the command changed the system's apt sources", output)
                if status != 0:
                    self.assertIn("fresh-system: the command failed", output)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("script")
    parser.add_argument("--fault", choices=sorted(FAULTS))
    OPTIONS, rest = parser.parse_known_args()
    OPTIONS.script = os.path.abspath(OPTIONS.script)
    unittest.main(argv=[sys.argv[0], *rest], testRunner=cut_off.Runner)


if __name__ == "__main__":
    main()
