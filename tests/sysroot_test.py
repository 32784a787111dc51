#!/usr/bin/env python3
"""scripts/sysroot keeps a sysroot made from its pins as it is; where the
packages cannot be fetched it says which, from where, and what to set, and
leaves nothing half-made and an older sysroot as it was; one made from
other pins is made again; from a folder of the pinned packages, or fetched,
it makes the same sysroot, and a package that is not the pinned one is
refused by name, wherever it came from.

    sysroot_test.py SYSROOT_SCRIPT SYSROOT [--fault FAULT] [unittest args]

SYSROOT is the tree's sysroot, made by the script, which keeps the packages
it checked beside it (debian11-debs). The unreachable mirror is a port on
this machine where nothing listens: nothing leaves the machine. Where a case
fetches, apt-get is a stand-in first on PATH that serves a folder.

Each sysroot is made in a folder whose path has a space, letters beyond
ASCII and marks. From a folder of the pinned packages
(REFBUMP_DEBIAN11_DEBS) the script makes the same sysroot with no network,
and scripts/buildinfo reads it there as the tree's. A folder that lacks a
package is refused, and nothing is fetched. A kept package whose bytes are
not its pin's is never taken as present: with nothing to fetch from the
script fails, naming it, and otherwise it is fetched again. The cases take
none of the caller's own REFBUMP_ settings (linux64.sysroot.user-settings
runs a case in a shell that holds them).

--fault runs the cases on a copy of the script and of scripts/buildinfo
beside it, with one fault (FAULTS), for the fixtures
(<tree>.sysroot.faulty.*): the packages unpacked to an unquoted path
(unquoted-unpack), the record reading the pins by an unquoted path
(unquoted-pins), a folder that lacks a package completed from the mirror
(folder-completed), kept packages taken as present by their names
(kept-unchecked), a mirror that apt could not reach not said to be why
(unreached-unsaid).
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import cut_off

SCRIPT = ""
SYSROOT = ""
UNREACHABLE = "http://127.0.0.1:9/debian"

# (the script, the text, what replaces it)
FAULTS = {
    # the packages unpacked to an unquoted path
    "unquoted-unpack": ("sysroot", 'dpkg-deb -x "$deb" "$root"', 'dpkg-deb -x "$deb" $root'),
    # the record reads the sysroot's pins by an unquoted path
    "unquoted-pins": ("buildinfo", '"$sysroot/.pins" <<<"$installed"', '$sysroot/.pins <<<"$installed"'),
    # a folder that lacks a package completed from the mirror
    "folder-completed": ("sysroot", """  elif [ -n "$folder" ]; then
    echo "sysroot: $folder holds no $package $version (${package}_${version/:/%3a}_*.deb); nothing was made." >&2
    exit 1
""", ""),
    # a mirror that apt-get update could not reach left to download, which finds no package
    "unreached-unsaid": ("sysroot", "    if grep -q '^W: Failed to fetch' \"$work/update.log\"; then",
                         "    if false; then"),
    # kept packages taken as present by their names alone
    "kept-unchecked": ("sysroot", 'deb=$(deb_in "$kept" "$package" "$version") && pinned "$deb" "$sum" || present=0',
                       'deb=$(deb_in "$kept" "$package" "$version") || present=0'),
}


def faulty_scripts(fault, folder):
    """A copy of the script and of buildinfo (with its record module) in
    folder, with fault; the copy of the script."""
    name, text, replacement = FAULTS[fault]
    os.makedirs(folder)
    for script in ("sysroot", "buildinfo", "record.py"):
        shutil.copy2(os.path.join(os.path.dirname(SCRIPT), script), os.path.join(folder, script))
    path = os.path.join(folder, name)
    with open(path) as f:
        source = f.read()
    assert text in source, f"{name} has no {text!r} for the fault {fault}"
    with open(path, "w") as f:
        f.write(source.replace(text, replacement))
    return os.path.join(folder, "sysroot")


# apt-get: update does nothing; download copies each PACKAGE=VERSION's file
# from the folder $SERVING, as the mirror would serve it, and notes it in
# fetched beside itself (-o takes the next argument, apt's settings).
APT_GET_STAND_IN = r"""#!/bin/sh
option=0
for argument in "$@"; do
  if [ "$option" -eq 1 ]; then option=0; continue; fi
  case "$argument" in
  -o) option=1 ;;
  update) exit 0 ;;
  *=*) echo "$argument" >>"$(dirname "$0")/fetched"; cp "$SERVING/${argument%%=*}_${argument#*=}_"*.deb . || exit 100 ;;
  esac
done
exit 0
"""


def contents(root):
    """{path: what it is} for everything in a directory: a link's target, a
    file's mode and sha256, or a directory's mode."""
    found = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            mode = os.lstat(path).st_mode
            if os.path.islink(path):
                what = ("link", os.readlink(path))
            elif os.path.isdir(path):
                what = ("directory", oct(mode))
            else:
                with open(path, "rb") as f:
                    what = ("file", oct(mode), hashlib.sha256(f.read()).hexdigest())
            found[os.path.relpath(path, root)] = what
    return found


class Sysroot(unittest.TestCase):
    def setUp(self):
        # where a user's checkout may be: a space, letters beyond ASCII and marks
        top = tempfile.mkdtemp(prefix="refbump-sysroot-test-")
        self.addCleanup(shutil.rmtree, top)
        self.workdir = os.path.join(top, "Kopie \u00dc 'q' & %`")
        os.makedirs(self.workdir)

    def run_script(self, target, serving=None, **settings):
        """Runs the script on target; with serving, apt-get's stand-in serves
        that folder's packages."""
        # None of the caller's own settings for the script: each case gives its own.
        caller = {name: value for name, value in os.environ.items() if not name.startswith("REFBUMP_")}
        env = {**caller, "REFBUMP_DEBIAN11_MIRROR": UNREACHABLE, "TMPDIR": self.workdir, **settings}
        if serving:
            stand_ins = os.path.join(self.workdir, "stand-ins")
            os.makedirs(stand_ins)
            with open(os.path.join(stand_ins, "apt-get"), "w") as f:
                f.write(APT_GET_STAND_IN)
            os.chmod(os.path.join(stand_ins, "apt-get"), 0o755)
            env.update(PATH=f"{stand_ins}:{env['PATH']}", SERVING=serving)
        return subprocess.run([SCRIPT, target], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)

    def test_made_from_the_same_pins_it_is_kept(self):
        before = contents(SYSROOT)
        result = self.run_script(SYSROOT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("present", result.stdout)
        self.assertEqual(contents(SYSROOT), before, "the sysroot was changed")

    def copy_of_the_sysroot(self, stale, kept_packages=False):
        """A copy of SYSROOT, stale: made from other pins, by its .pins; with
        kept_packages, its packages kept beside it as the script keeps them,
        else none (so that making it again needs a fetch)."""
        target = os.path.join(self.workdir, "sysroot")
        shutil.copytree(SYSROOT, target, symlinks=True)
        if kept_packages:
            shutil.copytree(os.path.join(os.path.dirname(SYSROOT), "debian11-debs"),
                            os.path.join(self.workdir, "debian11-debs"))
        if stale:
            pins = os.path.join(target, ".pins")
            with open(pins) as f:
                text = f.read()
            with open(pins, "w") as f:
                f.write(text.replace("+deb11u11", "+deb11u10"))
        return target

    def test_a_fetched_package_not_pinned_is_refused(self):
        target = os.path.join(self.workdir, "sysroot")
        result = self.run_script(target, serving=self.folder_of_kept_packages(replaced="libc6-dev"))
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("fetching", result.stdout)
        self.assertIn("sysroot: libc6-dev 2.31-13+deb11u11 (", result.stderr)
        self.assertIn("is not the package pinned here (sha256 e7f7b45d", result.stderr)
        self.assertEqual(sorted(os.listdir(self.workdir)), ["debs", "stand-ins"],
                         "a half-made sysroot or its packages were left")

    def test_one_made_from_other_pins_is_made_again(self):
        """From the packages kept beside it, with no network; and fetched."""
        for kept in (True, False):
            with self.subTest("from the kept packages" if kept else "fetched"):
                target = self.copy_of_the_sysroot(stale=True, kept_packages=kept)
                result = self.run_script(target, serving=None if kept else self.folder_of_kept_packages())
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn("made in", result.stdout)
                self.assertEqual("fetching" in result.stdout, not kept, result.stdout)
                self.assertEqual(contents(target), contents(SYSROOT), "the sysroot made again is not the tree's")
                for name in os.listdir(self.workdir):
                    shutil.rmtree(os.path.join(self.workdir, name))

    def test_where_nothing_can_be_fetched_an_older_sysroot_is_left(self):
        for stale in (True, False):
            with self.subTest("made from other pins" if stale else "made from these pins, its packages gone"):
                target = self.copy_of_the_sysroot(stale)
                before = contents(target)
                result = self.run_script(target)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn("could not fetch libc6=2.31-13+deb11u11 libc6-dev=", result.stderr)
                self.assertEqual(contents(target), before, "the sysroot was changed")
                self.assertEqual(os.listdir(self.workdir), ["sysroot"], "apt's files or a half-made sysroot were left")
                shutil.rmtree(target)

    def folder_of_kept_packages(self, replaced=None, into="debs"):
        """A folder of the packages kept beside SYSROOT; with replaced, that
        package's file holds another package (libc6's)."""
        kept = os.path.join(os.path.dirname(SYSROOT), "debian11-debs")
        folder = os.path.join(self.workdir, into)
        os.makedirs(folder)
        names = sorted(os.listdir(kept))
        self.assertEqual(len(names), 7, f"{kept} does not hold the seven packages: {names}")
        for name in names:
            source = os.path.join(kept, name)
            if replaced and name.startswith(replaced + "_"):
                source = os.path.join(kept, next(n for n in names if n.startswith("libc6_")))
            shutil.copy(source, os.path.join(folder, name))
        return folder

    def test_from_a_folder_of_the_pinned_packages_the_same_sysroot(self):
        target = os.path.join(self.workdir, "sysroot")
        result = self.run_script(target, REFBUMP_DEBIAN11_DEBS=self.folder_of_kept_packages())
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn("fetching", result.stdout)
        self.assertEqual(contents(target), contents(SYSROOT), "another sysroot than the tree's")
        # The toolchain record reads the sysroot made there as the tree's.
        buildinfo = os.path.join(os.path.dirname(SCRIPT), "buildinfo")
        records = [subprocess.run([buildinfo, sysroot], capture_output=True, text=True, timeout=60)
                   for sysroot in (target, SYSROOT)]
        self.assertEqual(records[0].returncode, 0, records[0].stderr)
        self.assertEqual(records[0].stdout, records[1].stdout, "the record of a sysroot at such a path differs")

    def test_from_a_folder_that_lacks_a_package_nothing_is_fetched(self):
        folder = self.folder_of_kept_packages()
        for name in os.listdir(folder):
            if name.startswith("linux-libc-dev_"):
                os.remove(os.path.join(folder, name))
        target = os.path.join(self.workdir, "sysroot")
        result = self.run_script(target, serving=self.folder_of_kept_packages(into="serving"),
                                 REFBUMP_DEBIAN11_DEBS=folder)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        # named by its real path, as the script resolves it
        self.assertIn(f"sysroot: {os.path.realpath(folder)} holds no linux-libc-dev 5.10.223-1", result.stderr)
        self.assertIn("nothing was made", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.workdir, "stand-ins", "fetched")), "a package was fetched")
        self.assertFalse(os.path.exists(target), "a sysroot was made")

    def test_a_kept_package_with_other_bytes_is_fetched_again(self):
        target = self.copy_of_the_sysroot(stale=False, kept_packages=True)
        kept = os.path.join(self.workdir, "debian11-debs")
        replaced = next(name for name in os.listdir(kept) if name.startswith("libc6-dev_"))
        with open(os.path.join(kept, replaced), "ab") as f:
            f.write(b"other bytes")
        # With nothing to fetch from, the sysroot is not taken as present.
        result = self.run_script(target)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertNotIn("present", result.stdout)
        self.assertIn("could not fetch libc6-dev=2.31-13+deb11u11", result.stderr)
        # Fetched again, the kept package is the pinned one.
        result = self.run_script(target, serving=self.folder_of_kept_packages(into="serving"))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(os.path.join(self.workdir, "stand-ins", "fetched")) as f:
            self.assertEqual(f.read(), "libc6-dev=2.31-13+deb11u11\n")
        with open(os.path.join(kept, replaced), "rb") as f, \
                open(os.path.join(os.path.dirname(SYSROOT), "debian11-debs", replaced), "rb") as g:
            self.assertEqual(f.read(), g.read(), "the kept package is not the pinned one")
        self.assertEqual(contents(target), contents(SYSROOT), "another sysroot than the tree's")

    def test_from_a_folder_a_package_not_pinned_is_refused(self):
        folder = self.folder_of_kept_packages(replaced="libc6-dev")
        target = os.path.join(self.workdir, "sysroot")
        result = self.run_script(target, REFBUMP_DEBIAN11_DEBS=folder)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("sysroot: libc6-dev 2.31-13+deb11u11 (", result.stderr)
        self.assertIn("is not the package pinned here (sha256 e7f7b45d", result.stderr)
        self.assertIn("nothing was made", result.stderr)
        self.assertEqual(os.listdir(self.workdir), ["debs"], "a half-made sysroot or its packages were left")

    def test_an_unreachable_mirror_leaves_nothing(self):
        target = os.path.join(self.workdir, "sysroot")
        result = self.run_script(target)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("could not fetch libc6=2.31-13+deb11u11 libc6-dev=", result.stderr)
        self.assertIn(f"from {UNREACHABLE} (bullseye main)", result.stderr)
        self.assertIn("sysroot: apt could not fetch bullseye's index", result.stderr,
                      "the mirror that apt could not reach is not said to be why")
        self.assertIn("set REFBUMP_DEBIAN11_MIRROR", result.stderr)
        self.assertIn("nothing was made", result.stderr)
        self.assertEqual(os.listdir(self.workdir), [], "a half-made sysroot or apt's files were left")


if __name__ == "__main__":
    SCRIPT, SYSROOT = sys.argv[1:3]
    rest = sys.argv[3:]
    if rest[:1] == ["--fault"]:
        scripts = tempfile.mkdtemp(prefix="refbump-sysroot-fault-")
        try:
            SCRIPT = faulty_scripts(rest[1], os.path.join(scripts, "scripts"))
            passed = unittest.main(argv=[sys.argv[0], *rest[2:]], exit=False, testRunner=cut_off.Runner).result.wasSuccessful()
        finally:
            shutil.rmtree(scripts)
        sys.exit(0 if passed else 1)
    else:
        unittest.main(argv=[sys.argv[0], *rest], testRunner=cut_off.Runner)
