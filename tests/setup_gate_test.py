#!/usr/bin/env python3
"""setup's release gate: on Debian 12 and 13 it goes on; anywhere else it names
the Debian packages that the build needs and stops, having installed nothing.
And those packages give what the build, its record and its tests run.

    setup_gate_test.py SETUP OS_RELEASE_DIR --source CHECKOUT [--fault FAULT] [unittest args]

ReleaseGate: each case is an os-release file of OS_RELEASE_DIR (or none at
all), given to setup through REFBUMP_OS_RELEASE. Where the release is
supported, setup --release-only says so and exits 0. Elsewhere setup itself
runs, with apt-get, dpkg, dpkg-query and sudo on PATH standing in for the
real ones and noting any call: it must exit 1 having called none of them.

Packages: the packages that setup names (where it stops), with what they
depend on (apt-cache, among this system's packages) and what every Debian
system holds (priority required), give each command that CHECKOUT's build,
record and tests run and each Python module that its scripts and tests
import, as dpkg -S finds it on this system, where setup has run. The
commands are those that the CMake files look for (find_program), the
compilers and tools that the presets and toolchain files name, and those
that the scripts and tests run by name (a table, git for the record among
them); the modules are read from the Python files' imports (with ast, less
Python's own and the project's); and GoogleTest's sources, benchmark's
CMake package, wine's 32-bit loader and the debug file of the 32-bit
loader that valgrind reads. --fault runs a copy of SETUP with one fault:
the fixture <tree>.setup.packages.faulty.git-dropped leaves git out.

Installed: which packages setup takes as present, by the real dpkg-query
on a package database of the test's own (DPKG_ADMINDIR) holding every
package that setup names, fully installed, but for one case each: a
package never installed, removed with its configuration kept, held,
marked for removal or half-configured is missing; one of no architecture
is present; a native one installed for i386 alone, or an i386 one for
amd64 alone, is missing. setup runs as a user who cannot install them, and
names the missing ones. The table holds its failing cases: no fixture.

The os-release files (tests/fixtures/os-release): Debian 11, 12, 13 and 14,
Ubuntu 24.04, Fedora 41, and none at all; everywhere but Debian 12 and 13
setup names the packages (the i386 ones too) and stops with status 1. The
table is the release gate's failing cases: it has no fixture of its own.
"""
import argparse
import ast
import glob
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from elftools.elf.elffile import ELFFile
from elftools.elf.sections import NoteSection

import cut_off

OPTIONS = argparse.Namespace()
# (the text in setup, what replaces it)
FAULTS = {
    # git left out of the packages
    "git-dropped": ("  git                                        # the record of dist/ names the source commit\n", ""),
}

# (os-release file, whether setup goes on there)
CASES = [
    ("debian-11", False),
    ("debian-12", True),
    ("debian-13", True),
    ("debian-14", False),  # no one has built there yet
    ("ubuntu-24.04", False),
    ("fedora-41", False),
    (None, False),  # no os-release at all
]
PACKAGE_TOOLS = ["apt-get", "apt", "dpkg", "dpkg-query", "sudo"]


class ReleaseGate(unittest.TestCase):
    def run_setup(self, os_release, *arguments):
        with tempfile.TemporaryDirectory() as stubs:
            calls = os.path.join(stubs, "calls")
            for tool in PACKAGE_TOOLS:
                with open(os.path.join(stubs, tool), "w") as f:
                    f.write(f'#!/bin/sh\necho "{tool} $*" >>"{calls}"\nexit 1\n')
                os.chmod(os.path.join(stubs, tool), 0o755)
            env = {**os.environ, "PATH": f"{stubs}:{os.environ['PATH']}", "REFBUMP_OS_RELEASE": os_release}
            result = subprocess.run([OPTIONS.setup, *arguments], env=env, stdin=subprocess.DEVNULL,
                                    capture_output=True, text=True, timeout=30)
            called = open(calls).read() if os.path.exists(calls) else ""
        return result, called

    def test_each_release(self):
        for name, supported in CASES:
            with self.subTest(name or "no os-release"):
                os_release = os.path.join(OPTIONS.os_release_dir, name or "none-such")
                if supported:
                    result, called = self.run_setup(os_release, "--release-only")
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn("is a supported release", result.stdout)
                else:
                    result, called = self.run_setup(os_release)
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    self.assertIn("this is not Debian 12 or 13", result.stderr)
                    # the packages named, the i386 ones too
                    self.assertIn("g++-mingw-w64-i686", result.stderr)
                    self.assertIn("wine32:i386", result.stderr)
                    self.assertIn("nothing was installed", result.stderr)
                self.assertEqual(called, "", "setup called the package tools")


# What the scripts and tests run by name, beyond what the CMake files look
# for and name: (command, who runs it).
CALLED = [
    ("cmake", "make, to configure, build and install each tree"),
    ("ctest", "make check"),
    ("ninja", "the presets' generator"),
    ("make", "the README's commands"),
    ("git", "scripts/record.py, for the record's commit and changes"),
    ("objcopy", "the split of the Linux programs' debug files"),
    ("ld.lld-19", "the Clang trees' link (-fuse-ld=lld)"),
    ("checksec", "the file tests' audit of the Linux programs"),
    ("pesec", "the file tests' audit of the Windows programs"),
    ("wineserver", "scripts/wine-session"),
    ("wineboot", "scripts/wine-session"),
    ("localedef", "the record's test in another locale"),
    ("mkfs.exfat", "make's test on a file system without symbolic links"),
    ("mount.exfat-fuse", "make's test on a file system without symbolic links"),
    ("diffoscope", "make verify, to show why a dist/ differs"),
    ("flock", "scripts/build-env, one make at a time"),
    ("findmnt", "scripts/build-env, the checkout's file system"),
    ("setpriv", "the tests run as another user"),
    ("gpg", "make's test of the sysroot fetched from a Debian mirror of its own, to sign its index"),
    ("gpg-agent", "gpg, which signs with the agent's keys"),
]
# What the builds read that no command gives: (files, who reads them); the
# first file that the pattern finds.
READ = [
    ("/usr/src/googletest/CMakeLists.txt", "each tree's routine tests (GOOGLETEST_SOURCE_DIR)"),
    ("/usr/lib/*/cmake/benchmark/benchmarkConfig.cmake", "the routine benchmarks (find_package(benchmark))"),
    ("/usr/lib/wine/wine", "wine, to run the 32-bit Windows programs"),
]
# The 32-bit loader, whose debug file valgrind reads to run a 32-bit program.
LOADER_32 = "/lib/ld-linux.so.2"
# Debian's folders, as the Makefile's TOOLS_PATH names them.
DEBIAN_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


def cmake_files(source):
    return [os.path.join(source, "CMakeLists.txt"), *glob.glob(os.path.join(source, "*", "CMakeLists.txt")),
            *glob.glob(os.path.join(source, "cmake", "*.cmake"))]


def named_in_cmake(source):
    """{command: where it is named}: the programs that the CMake files look
    for, and the compilers and tools that the toolchain files and presets
    set."""
    named = {}
    for path in cmake_files(source):
        with open(path) as f:
            text = f.read()
        where = os.path.relpath(path, source)
        for name in re.findall(r"find_program\(\s*\w+\s+(?:NAMES\s+)?([^\s)]+)", text):
            named[name] = f"{where} (find_program)"
        for name in re.findall(r"set\((?:CMAKE_\w+_COMPILER|CMAKE_(?:OBJCOPY|NM|OBJDUMP|AR|RANLIB)|posix_gxx)\s+(\S+)\)",
                               text):
            named[name] = f"{where} (a tool of the toolchain)"
    with open(os.path.join(source, "CMakePresets.json")) as f:
        for preset in json.load(f)["configurePresets"]:
            for variable, value in preset.get("cacheVariables", {}).items():
                if variable.endswith("_COMPILER"):
                    named[value] = f"CMakePresets.json ({preset['name']})"
    return named


def imported_in_python(source):
    """{module: where it is imported}: the modules, beyond Python's own and
    the project's, that the Python scripts and tests import."""
    imported = {}
    files = [path for path in glob.glob(os.path.join(source, "*", "*"))
             if os.path.isfile(path) and (path.endswith(".py") or first_line(path).endswith("python3"))]
    own = {os.path.splitext(os.path.basename(path))[0] for path in files}
    for path in files:
        with open(path) as f:
            tree = ast.parse(f.read(), path)
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                names = [alias.name for alias in node.names]
            elif isinstance(node, ast.ImportFrom) and node.level == 0:
                names = [node.module]
            else:
                continue
            for name in names:
                top = name.split(".")[0]
                if top not in sys.stdlib_module_names and top not in own:
                    imported[top] = os.path.relpath(path, source)
    return imported


def debug_file_of(program):
    """The path of the debug file of program (its build id's), or None."""
    if not os.path.exists(program):
        return None
    with open(program, "rb") as f:
        for section in ELFFile(f).iter_sections():
            if isinstance(section, NoteSection):
                for note in section.iter_notes():
                    if note["n_type"] == "NT_GNU_BUILD_ID":
                        return f"/usr/lib/debug/.build-id/{note['n_desc'][:2]}/{note['n_desc'][2:]}.debug"
    return None


def first_line(path):
    with open(path, "rb") as f:
        return f.readline().decode(errors="replace").strip()


def package_of(path):
    """The package that holds path, as dpkg -S names it (with its
    architecture where it is not the system's own), or None. The path may be
    reached by a symlink, and a package may name it without /usr (merged
    /usr)."""
    native = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True,
                            timeout=30).stdout.strip()
    real = os.path.realpath(path)
    for candidate in dict.fromkeys([path, real, re.sub("^/usr/", "/", path), re.sub("^/usr/", "/", real)]):
        found = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True, timeout=30)
        for line in found.stdout.splitlines():
            if not line.startswith("diversion by "):
                package = line.split(": ", 1)[0].split(", ")[0]
                return package.removesuffix(f":{native}")
    return None


def named_packages(test, setup):
    """The packages that setup names where it stops (a system it does not
    know), the i386 ones with their architecture."""
    with tempfile.TemporaryDirectory() as work:
        stopped = subprocess.run([setup], env={**os.environ, "REFBUMP_OS_RELEASE": os.path.join(work, "none")},
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    lines = stopped.stderr.splitlines()
    listed = lines[lines.index(next(line for line in lines if line.endswith("these Debian packages yourself:"))) + 1]
    i386 = next(line for line in lines if "for the i386 architecture:" in line).split(":", 1)[1]
    named = listed.split() + i386.split()
    test.assertIn("cmake", named, f"setup's packages not read from what it said:\n{stopped.stderr}")
    return named


class Packages(unittest.TestCase):
    def setup_packages(self):
        """The packages that setup names where it stops, and those that
        they depend on, as apt-cache finds them among this system's."""
        with tempfile.TemporaryDirectory() as work:
            setup = OPTIONS.setup
            if OPTIONS.fault:
                text, replacement = FAULTS[OPTIONS.fault]
                with open(setup) as f:
                    source = f.read()
                self.assertEqual(source.count(text), 1, f"the fault's text is not once in setup: {text!r}")
                setup = os.path.join(work, "setup")
                with open(setup, "w") as f:
                    f.write(source.replace(text, replacement))
                os.chmod(setup, 0o755)
            named = named_packages(self, setup)
        closure = subprocess.run(["apt-cache", "depends", "--recurse", "--installed", "--no-recommends",
                                  "--no-suggests", "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances",
                                  *named], capture_output=True, text=True, check=True, timeout=60)
        return {line for line in closure.stdout.splitlines() if line and not line.startswith(" ")}

    def test_setups_packages_give_what_the_build_runs(self):
        installed = self.setup_packages()
        # {(what is needed, its path on this system): [who needs it]}
        needed = {}
        for pattern, who in READ:
            path = (sorted(glob.glob(pattern)) or [pattern])[0]
            needed.setdefault((os.path.basename(path), path), []).append(who)
        needed[(f"the debug file of {LOADER_32}", debug_file_of(LOADER_32))] = ["valgrind, on the 32-bit Linux program"]
        for command, who in [*named_in_cmake(OPTIONS.source).items(), *CALLED]:
            needed.setdefault((command, shutil.which(command, path=DEBIAN_PATH)), []).append(who)
        for module, who in imported_in_python(OPTIONS.source).items():
            spec = importlib.util.find_spec(module)
            needed.setdefault((f"Python's {module}", spec and spec.origin), []).append(who)
        missing = []
        for (what, path), who in needed.items():
            package = package_of(path) if path and os.path.exists(path) else None
            if package is None:
                missing.append(f"{what}, for {'; '.join(who)}: not on this system, or of no package")
                continue
            priority = subprocess.run(["dpkg-query", "-W", "-f=${Priority}", package], capture_output=True,
                                      text=True, timeout=30).stdout
            if package not in installed and priority != "required":
                missing.append(f"{what} ({path}, of the package {package}), for {'; '.join(who)}")
        self.assertFalse(missing, "setup installs no package that gives:\n" + "\n".join(missing))

class Installed(unittest.TestCase):
    """Which packages setup takes as installed, by the real dpkg-query and
    dpkg, on a package database of the test's own (DPKG_ADMINDIR), as a user
    who cannot install them (setup then names the missing ones and stops)."""
    def missing(self, database):
        """setup --packages-only on database, {package: (architecture,
        status), or None where the database has no entry} (each other package
        that setup names installed as it must be): the packages that it
        names missing, or None if it named none."""
        names = named_packages(self, OPTIONS.setup)
        with tempfile.TemporaryDirectory() as work:
            admin = os.path.join(work, "dpkg")
            os.makedirs(os.path.join(admin, "updates"))
            open(os.path.join(admin, "available"), "w").close()
            with open(os.path.join(admin, "arch"), "w") as f:
                f.write("amd64\ni386\n")
            full = {name: ("i386", "install ok installed") if name.endswith(":i386") else ("amd64", "install ok installed")
                    for name in names}
            full.update(database)
            with open(os.path.join(admin, "status"), "w") as f:
                for name, entry in full.items():
                    if entry is None:
                        continue
                    architecture, status = entry
                    multi_arch = "" if architecture == "all" else "Multi-Arch: same\n"
                    f.write(f"Package: {name.split(':')[0]}\nStatus: {status}\nArchitecture: {architecture}\n"
                            f"{multi_arch}Maintainer: nobody\nVersion: 1\nDescription: stand-in\n\n")
            stubs = os.path.join(work, "stubs")
            os.makedirs(stubs)
            # (a user who is not root, with no sudo: setup names what is missing)
            for tool, text in (("id", "echo 1000"), ("sudo", "exit 1"), ("apt-get", "echo apt-get ran >&2; exit 1")):
                with open(os.path.join(stubs, tool), "w") as f:
                    f.write(f"#!/bin/sh\n{text}\n")
                os.chmod(os.path.join(stubs, tool), 0o755)
            result = subprocess.run([OPTIONS.setup, "--packages-only"], stdin=subprocess.DEVNULL, capture_output=True,
                                    text=True, timeout=30,
                                    env={**os.environ, "DPKG_ADMINDIR": admin, "HOME": work,
                                         "PATH": f"{stubs}:/usr/sbin:/usr/bin:/sbin:/bin"})
        named = re.search(r"^setup: missing packages: (.*)$", result.stderr, re.M)
        if result.returncode == 0 and not named:
            return None
        self.assertTrue(named, f"setup failed, naming no missing package:\n{result.stderr}")
        return named.group(1).split()

    def test_each_state_of_a_package(self):
        cases = [
            ("every package installed", {}, None),
            ("one never installed", {"git": None}, ["git"]),
            ("one removed, its configuration kept", {"git": ("amd64", "deinstall ok config-files")}, ["git"]),
            ("one held", {"git": ("amd64", "hold ok installed")}, ["git"]),
            ("one marked for removal", {"git": ("amd64", "deinstall ok installed")}, ["git"]),
            ("one half-configured", {"git": ("amd64", "install ok half-configured")}, ["git"]),
            ("one of no architecture", {"wine": ("all", "install ok installed")}, None),
            ("a native one installed for i386 alone", {"cmake": ("i386", "install ok installed")}, ["cmake"]),
            ("an i386 one installed for amd64 alone", {"wine32:i386": ("amd64", "install ok installed")},
             ["wine32:i386"]),
        ]
        for name, database, missing in cases:
            with self.subTest(name):
                self.assertEqual(self.missing(database), missing)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("setup")
    parser.add_argument("os_release_dir")
    parser.add_argument("--source", required=True)
    parser.add_argument("--fault", choices=sorted(FAULTS))
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], testRunner=cut_off.Runner)


if __name__ == "__main__":
    main()
