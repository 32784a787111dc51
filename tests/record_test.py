#!/usr/bin/env python3
"""The toolchain record (scripts/buildinfo, written by make into dist/) names
a package for each part of the toolchain, and only what the packages decide:
no date, path or host.

    record_test.py --buildinfo SCRIPT --sysroot SYSROOT --faketime FAKETIME [unittest args]

Roles: the record names a package for each role below, the C libraries among
Debian 11's packages of the sysroot and the rest among the build system's;
the same record with a role's packages left out must fail.
Unchanged: the record made from a copy of the script at another path, from
another working directory, at another time (faketime), and under another
locale and time zone, has the same bytes, and names not this host; copies of
the script that add a date or a path line must fail that.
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

OPTIONS = argparse.Namespace()


def sections(record):
    """{field: [package names]} of the record's package lists."""
    fields, field = {}, None
    for line in record.splitlines():
        if not line.startswith(" "):
            field = line.split(":", 1)[0]
            fields.setdefault(field, [])
        elif field:
            match = PACKAGE_LINE.match(line)
            if match:
                fields[field].append(match.group(1))
    return fields


def role_problems(record):
    """{role: message} for each role that no package of the record fills."""
    fields = sections(record)
    return {role: f"the record names no {role} ({pattern}) in {field}"
            for role, (field, pattern) in ROLES.items()
            if not any(re.fullmatch(pattern, name) for name in fields.get(field, []))}


def record(script, cwd=None, prefix=(), env=None):
    return subprocess.run([*prefix, script, OPTIONS.sysroot], cwd=cwd, env={**os.environ, **(env or {})},
                          check=True, capture_output=True, text=True, timeout=30).stdout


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
            "LANG": "de_DE.UTF-8", "LC_ALL": "de_DE.UTF-8", "TZ": "Pacific/Kiritimati"}),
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


class Unchanged(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="refbump-record-")
        self.addCleanup(shutil.rmtree, self.workdir)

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
