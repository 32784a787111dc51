#!/usr/bin/env python3
"""The toolchain record (scripts/buildinfo, written by make into dist/) names
a package for each part of the toolchain, and only what the packages decide:
no date, path or host.

    record_test.py --buildinfo SCRIPT --sysroot SYSROOT --faketime FAKETIME [unittest args]

Roles: the record names a package for each role below, the C libraries among
Debian 11's packages of the sysroot and the rest among the build system's;
the same record with a role's packages left out must fail.
Fields: the record has exactly its fields, in order, and the sysroot's
packages are those that the sysroot itself was made from (its .pins); a
record with a field more, or with the build system's C library in place of
the sysroot's, must fail.
Unchanged: the record made from a copy of the script at another path, from
another working directory, at another time (faketime), and under another
locale (German, made for the test with localedef, and shown to sort
otherwise than C) and time zone, has the same bytes, and names not this
host; copies of the script that add a date or a path line must fail that.
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

# role: (the record's section, the package names that fill it). Debian 12
# names the compilers gcc-12 and g++-12, Debian 13 gcc-14-x86-64-linux-gnu.
ROLES = {
    "C compiler": ("Installed-Build-Depends", r"gcc-\d+(-x86-64-linux-gnu)?"),
    "C++ compiler": ("Installed-Build-Depends", r"g\+\+-\d+(-x86-64-linux-gnu)?"),
    "binutils": ("Installed-Build-Depends", r"binutils(-x86-64-linux-gnu)?"),
    "64-bit C library": ("Sysroot-Packages", r"libc6-dev"),
    "32-bit C library": ("Sysroot-Packages", r"libc6-dev-i386"),
    "64-bit libgcc": ("Installed-Build-Depends", r"libgcc-\d+-dev"),
    "32-bit libgcc": ("Installed-Build-Depends", r"lib32gcc-\d+-dev"),
    "mingw-w64 compiler": ("Installed-Build-Depends", r"g\+\+-mingw-w64-i686-posix"),
    "mingw-w64 runtime": ("Installed-Build-Depends", r"mingw-w64-i686-dev"),
    "mingw-w64 binutils": ("Installed-Build-Depends", r"binutils-mingw-w64-i686"),
    "CMake": ("Installed-Build-Depends", r"cmake"),
}
PACKAGE_LINE = re.compile(r"^ ([^ :]+)(?::\S+)? \(= ([^)]+)\),?$")
FIELDS = ["Format", "Build-Origin", "Build-Architecture", "Installed-Build-Depends", "Sysroot-Origin",
          "Sysroot-Packages"]

OPTIONS = argparse.Namespace()


def sections(record):
    """{field: [(package name, version)]} of the record's package lists."""
    fields, field = {}, None
    for line in record.splitlines():
        if not line.startswith(" "):
            field = line.split(":", 1)[0]
            fields.setdefault(field, [])
        elif field:
            match = PACKAGE_LINE.match(line)
            if match:
                fields[field].append(match.groups())
    return fields


def field_problems(record):
    """{property: message} for a record whose fields are not exactly its own,
    or whose sysroot packages are not those of the sysroot's .pins."""
    problems = {}
    fields = [line.split(":", 1)[0] for line in record.splitlines() if not line.startswith(" ")]
    if fields != FIELDS:
        problems["fields"] = f"the record's fields are {fields}, want {FIELDS}"
    with open(os.path.join(OPTIONS.sysroot, ".pins")) as f:
        pinned = sorted(tuple(line.split()[:2]) for line in f if line.strip())
    listed = sections(record).get("Sysroot-Packages", [])
    if sorted(listed) != pinned:
        problems["sysroot-packages"] = f"the record's Sysroot-Packages {listed} are not the sysroot's own {pinned}"
    return problems


def role_problems(record):
    """{role: message} for each role that no package of the record fills."""
    fields = sections(record)
    return {role: f"the record names no {role} ({pattern}) in {field}"
            for role, (field, pattern) in ROLES.items()
            if not any(re.fullmatch(pattern, name) for name, _ in fields.get(field, []))}


def record(script, cwd=None, prefix=(), env=None):
    return subprocess.run([*prefix, script, OPTIONS.sysroot], cwd=cwd, env={**os.environ, **(env or {})},
                          check=True, capture_output=True, text=True, timeout=30).stdout


def german_locale(workdir):
    """A German UTF-8 locale made with localedef in a directory of its own:
    the environment that selects it."""
    locales = os.path.join(workdir, "locales")
    os.makedirs(locales, exist_ok=True)
    if not os.path.isdir(os.path.join(locales, "de_DE.UTF-8")):
        subprocess.run(["localedef", "-c", "-i", "de_DE", "-f", "UTF-8", os.path.join(locales, "de_DE.UTF-8")],
                       check=False, capture_output=True, timeout=30)
    return {"LOCPATH": locales, "LANG": "de_DE.UTF-8", "LC_ALL": "de_DE.UTF-8"}


def sorted_in(env, words):
    return subprocess.run(["sort"], input="\n".join(words) + "\n", env={**os.environ, **env},
                          check=True, capture_output=True, text=True, timeout=30).stdout.split()


def changed_by(script, workdir):
    """The ways of making the record, of those that must not change it, that
    change what script prints."""
    base = record(script)
    elsewhere = os.path.join(workdir, "elsewhere", "scripts")
    os.makedirs(elsewhere)
    moved = shutil.copy(script, elsewhere)
    ways = {
        "another path": lambda: record(moved, cwd="/"),
        "another time": lambda: record(script, prefix=[OPTIONS.faketime, "2001-02-03 04:05:06"]),
        "another locale and time zone": lambda: record(script, env={
            **german_locale(workdir), "TZ": "Pacific/Kiritimati"}),
    }
    return sorted(way for way, make in ways.items() if make() != base)


class Roles(unittest.TestCase):
    def test_a_package_for_each_role(self):
        problems = role_problems(record(OPTIONS.buildinfo))
        self.assertEqual(problems, {}, "\n".join(problems.values()))

    def test_each_role_left_out_is_named(self):
        text = record(OPTIONS.buildinfo)
        cases = [
            ("no cmake", r"cmake", ["CMake"]),
            # the -m32 pass dropped: neither the 32-bit C library nor libgcc
            ("no 32-bit pass", r"libc6-dev-i386|lib32gcc-\d+-dev", ["32-bit C library", "32-bit libgcc"]),
            ("no mingw-w64 runtime", r"mingw-w64-i686-dev", ["mingw-w64 runtime"]),
        ]
        for name, packages, expected in cases:
            with self.subTest(name):
                faulty = "\n".join(line for line in text.splitlines()
                                   if not re.match(rf"^ ({packages}) ", line)) + "\n"
                self.assertNotEqual(faulty, text, "the fixture changed nothing")
                self.assertEqual(set(role_problems(faulty)), set(expected))


class Fields(unittest.TestCase):
    def test_exactly_its_fields_and_the_sysroots_packages(self):
        problems = field_problems(record(OPTIONS.buildinfo))
        self.assertEqual(problems, {}, "\n".join(problems.values()))

    def test_a_field_more_or_other_sysroot_packages_are_named(self):
        text = record(OPTIONS.buildinfo)
        cases = [
            # a field that differs between machines with the same packages
            ("a kernel version", text + "Build-Kernel-Version: 6.1.0-28-amd64\n", ["fields"]),
            # the build system's own C library in place of the sysroot's
            ("the build system's libc6-dev", re.sub(r"^( libc6-dev \(= )[^)]+\)", r"\g<1>2.36-9+deb12u15)",
                                                    text, flags=re.M), ["sysroot-packages"]),
        ]
        for name, faulty, expected in cases:
            with self.subTest(name):
                self.assertNotEqual(faulty, text, "the fixture changed nothing")
                self.assertEqual(set(field_problems(faulty)), set(expected))


class Unchanged(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="refbump-record-")
        self.addCleanup(shutil.rmtree, self.workdir)

    def test_the_other_locale_is_in_force(self):
        """The German locale sorts upper and lower case together, C does not:
        the record made in it was made in another locale."""
        words = ["b", "A", "a", "B"]
        self.assertEqual(sorted_in({"LC_ALL": "C"}, words), ["A", "B", "a", "b"])
        self.assertEqual(sorted_in(german_locale(self.workdir), words), ["a", "A", "b", "B"])

    def test_same_bytes_wherever_and_whenever_made(self):
        self.assertEqual(changed_by(OPTIONS.buildinfo, self.workdir), [])
        self.assertNotIn(socket.gethostname(), record(OPTIONS.buildinfo), "the record names this host")

    def test_a_date_or_a_path_in_the_record_is_seen(self):
        with open(OPTIONS.buildinfo) as f:
            script = f.read()
        # (a date also changes with the time zone)
        cases = [("a Build-Date line", 'echo "Build-Date: $(date -R)"', ["another time"]),
                 ("a Build-Path line", 'echo "Build-Path: $(dirname "$0")"', ["another path"])]
        for name, line, expected in cases:
            with self.subTest(name):
                faulty = os.path.join(self.workdir, name.replace(" ", "-"), "scripts", "buildinfo")
                os.makedirs(os.path.dirname(faulty))
                with open(faulty, "w") as f:
                    f.write(script + line + "\n")
                os.chmod(faulty, 0o755)
                self.assertLessEqual(set(expected), set(changed_by(faulty, os.path.dirname(os.path.dirname(faulty)))))


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--buildinfo", required=True)
    parser.add_argument("--sysroot", required=True)
    parser.add_argument("--faketime", required=True)
    options, rest = parser.parse_known_args()
    options.buildinfo = os.path.abspath(options.buildinfo)
    options.sysroot = os.path.abspath(options.sysroot)
    OPTIONS = options
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
