#!/usr/bin/env python3
"""What make and make run promise, proven on a copy of the project, never on
the user's own dist/.

    make_test.py --source DIR --sysroot SYSROOT [--fault FAULT] [unittest args]

The copy (the project less build/ and dist/) runs its own Makefile and
scripts, with stand-ins for the tools that would build, test or run the real
programs (given to make as CMAKE and CTEST, wine first on PATH):
- cmake: --build --preset TREE notes the number of this build (BUILD_NUMBER)
  in build/TREE; --install build/TREE --prefix P puts P/bin/refbump-TREE
  there (.exe for win32), a script that writes the program's two lines, exits
  with 2 and carries the number of the build of TREE that it installs (and
  tells it on standard error when run), its lines ending in CR LF for win32
  as the real one's do, and for Linux a debug file beside it that carries the
  number too; configuring does nothing; --list-presets is the real cmake's;
- ctest: the real one, listing the tests (-N) instead of running them, over
  stand-in trees of one test each, named for their tree;
- wine, wineserver, wineboot: wine runs the program itself.
The copy's build/sysroot is SYSROOT, for its scripts/buildinfo. The copy
stands at a path with a space, letters beyond ASCII, a quote and an '&', as a
user's checkout may.

Dist: after make, dist/ holds exactly the three programs of that build and
the Linux programs' debug files, their sums and the record of the
toolchain, also after a second make, once the source has changed, over an
older dist/. Check: make check builds, in that run, and runs the tests of
every tree that CMakePresets.json defines. Run: make run's script runs a good dist/ and
shows each program's two lines and exit status, the programs of that run's
own build; it refuses each faulty one,
saying why, before it runs anything; and it fails, naming the program, when
one writes other lines or exits with another status.

--fault puts one fault into the copy's Makefile, for the fixtures.
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

PROGRAMS = {"linux64": "refbump-linux64", "linux32": "refbump-linux32", "win32": "refbump-win32.exe"}
DEBUG_FILES = ["refbump-linux64.debug", "refbump-linux32.debug"]
DIST_FILES = {*PROGRAMS.values(), *DEBUG_FILES, "SHA256SUMS", "refbump.buildinfo"}
LINES = "ref4: entered with 42\nref8: entered with 12345678901234\n"
# Where the copy stands: what a user's home or project folder may hold.
COPY_PARENT = "Kopie \u00dc 'q' &"


def program_text(name, lines=LINES, status=2, build_number=None):
    """A stand-in program: a script that writes lines (CR LF for the Windows
    program) and exits with status."""
    if name.endswith(".exe"):
        lines = lines.replace("\n", "\r\n")
    build = f"# build {build_number}\n" if build_number is not None else ""
    return f"#!/bin/sh\n{build}printf '%s' '{lines}'\nexit {status}\n"

# The copy's Makefile with one fault: (the text, what replaces it).
FAULTS = {
    # the new dist/ moved into the old one instead of taking its place
    "kept-old-dist": ("rm -rf dist && mv build/dist dist", "mv build/dist dist"),
    # no toolchain record
    "no-record": ("\tscripts/buildinfo > build/dist/refbump.buildinfo\n", ""),
    # make check's CTest file takes in the deliverables' trees alone
    "deliverables-only": ("printf 'subdirs(%s)\\n' $(PRESETS)", "printf 'subdirs(%s)\\n' $(DELIVERABLES)"),
}

CMAKE_STAND_IN = r"""#!/bin/sh
case "$1" in
--list-presets*) exec "$REAL_CMAKE" "$@" ;;
--build)
  mkdir -p "build/$3"
  echo "$BUILD_NUMBER" >"build/$3/build-number"
  ;;
--install)
  tree=$(basename "$2")
  number=$(cat "$2/build-number" 2>/dev/null || echo none)
  name=refbump-$tree
  case "$tree" in win32*) name=$name.exe ;; esac
  mkdir -p "$4/bin"
  case "$name" in *.exe) lines=$CRLF_LINES ;; *) lines=$LINES ;; esac
  printf '#!/bin/sh\n# build %s\necho "%s of build %s" >&2\nprintf "%%s" "%s"\nexit 2\n' \
    "$number" "$name" "$number" "$lines" >"$4/bin/$name"
  chmod +x "$4/bin/$name"
  case "$tree" in linux*) printf '# build %s debug file\n' "$number" >"$4/bin/$name.debug" ;; esac
  ;;
esac
exit 0
"""
CTEST_STAND_IN = '#!/bin/sh\nexec "$REAL_CTEST" "$@" -N\n'
WINE_STAND_IN = '#!/bin/sh\nexec "$@"\n'

OPTIONS = argparse.Namespace()


class ProjectCopy:
    """A copy of the project with the stand-ins, in a directory of its own."""

    def __init__(self, workdir):
        self.root = os.path.join(workdir, COPY_PARENT, "refbump")
        shutil.copytree(OPTIONS.source, self.root, symlinks=True,
                        ignore=lambda d, names: [n for n in names if d == OPTIONS.source
                                                 and n in ("build", "dist", ".git")])
        os.makedirs(os.path.join(self.root, "build"))
        os.symlink(OPTIONS.sysroot, os.path.join(self.root, "build", "sysroot"))
        if OPTIONS.fault:
            self.put_fault(OPTIONS.fault)
        stand_ins = os.path.join(workdir, "stand-ins")
        os.makedirs(stand_ins)
        for name, text in [("cmake-stand-in", CMAKE_STAND_IN), ("ctest-stand-in", CTEST_STAND_IN),
                           ("wine", WINE_STAND_IN), ("wineserver", "#!/bin/sh\n"), ("wineboot", "#!/bin/sh\n")]:
            path = os.path.join(stand_ins, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.env = {**os.environ, "PATH": f"{stand_ins}:{os.environ['PATH']}", "LINES": LINES,
                    "CRLF_LINES": LINES.replace("\n", "\r\n"),
                    "REAL_CMAKE": shutil.which("cmake"), "REAL_CTEST": shutil.which("ctest")}
        self.tools = [f"CMAKE={stand_ins}/cmake-stand-in", f"CTEST={stand_ins}/ctest-stand-in"]
        self.env.pop("MAKEFLAGS", None)
        self.env.pop("MFLAGS", None)

    def put_fault(self, fault):
        text, replacement = FAULTS[fault]
        makefile = os.path.join(self.root, "Makefile")
        with open(makefile) as f:
            source = f.read()
        assert text in source, f"the Makefile has no {text!r} for the fault {fault}"
        with open(makefile, "w") as f:
            f.write(source.replace(text, replacement))

    def run(self, command, **env):
        """Runs command in the copy: (exit status, what it wrote, both streams)."""
        result = subprocess.run(command, cwd=self.root, env={**self.env, **env}, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
        return result.returncode, result.stdout

    def make(self, *targets, build_number=1):
        # setup is not run: it checks the machine, not the recipe
        status, output = self.run(["make", "-o", "setup", *self.tools, *targets], BUILD_NUMBER=str(build_number))
        if status != 0:
            raise AssertionError(f"make {' '.join(targets)} failed in the copy:\n{output}")
        return output


class CopyTest(unittest.TestCase):
    def setUp(self):
        workdir = tempfile.mkdtemp(prefix="refbump-make-")
        self.addCleanup(shutil.rmtree, workdir)
        self.copy = ProjectCopy(workdir)
        self.dist = os.path.join(self.copy.root, "dist")


class Dist(CopyTest):
    def assertDistOfBuild(self, build_number):
        entries = set(os.listdir(self.dist))
        self.assertFalse(entries - DIST_FILES, f"dist/ holds more than the build's seven files: {sorted(entries - DIST_FILES)}")
        self.assertFalse(DIST_FILES - entries, f"dist/ lacks {sorted(DIST_FILES - entries)}")
        sums = []
        for name in PROGRAMS.values():
            with open(os.path.join(self.dist, name), "rb") as f:
                content = f.read()
            self.assertIn(f"# build {build_number}\n".encode(), content, f"dist/{name} is not of build {build_number}")
            self.assertTrue(os.access(os.path.join(self.dist, name), os.X_OK), f"dist/{name} is not executable")
            sums.append(f"{hashlib.sha256(content).hexdigest()}  {name}\n")
        for name in DEBUG_FILES:
            with open(os.path.join(self.dist, name), "rb") as f:
                content = f.read()
            self.assertEqual(content, f"# build {build_number} debug file\n".encode(),
                             f"dist/{name} is not of build {build_number}")
            sums.append(f"{hashlib.sha256(content).hexdigest()}  {name}\n")
        with open(os.path.join(self.dist, "SHA256SUMS")) as f:
            self.assertEqual(f.read(), "".join(sums), "dist/SHA256SUMS does not give the programs' sums")
        # The record as make wrote it is what scripts/buildinfo prints.
        record = subprocess.run([os.path.join(OPTIONS.source, "scripts", "buildinfo"), OPTIONS.sysroot],
                                check=True, capture_output=True, text=True, timeout=30).stdout
        with open(os.path.join(self.dist, "refbump.buildinfo")) as f:
            self.assertEqual(f.read(), record, "dist/refbump.buildinfo is not scripts/buildinfo's record")

    def test_each_make_leaves_exactly_its_own_build(self):
        self.copy.make(build_number=1)
        self.assertDistOfBuild(1)
        # An older dist/ with more in it than make puts there, and a change
        # to the source since.
        with open(os.path.join(self.dist, "stale"), "w") as f:
            f.write("left from an older make\n")
        append(os.path.join(self.copy.root, "refbump.cpp"), "// changed since the first make\n")
        self.copy.make(build_number=2)
        self.assertDistOfBuild(2)


class Check(CopyTest):
    def test_make_check_runs_every_tree_of_the_presets(self):
        with open(os.path.join(self.copy.root, "CMakePresets.json")) as f:
            presets = json.load(f)
        trees = {p["name"] for p in presets["configurePresets"] if not p.get("hidden")}
        self.assertTrue(trees)
        for tree in trees:
            os.makedirs(os.path.join(self.copy.root, "build", tree))
            with open(os.path.join(self.copy.root, "build", tree, "CTestTestfile.cmake"), "w") as f:
                f.write(f"add_test({tree}.stand-in true)\n")
        output = self.copy.make("check", build_number=3)
        ran = set(re.findall(r"^\s*Test\s+#\d+: (\S+)\.stand-in$", output, re.M))
        self.assertFalse(trees - ran, f"make check leaves out the trees {sorted(trees - ran)}")
        self.assertEqual(ran, trees)
        unbuilt = sorted(tree for tree in trees if build_number_of(self.copy.root, tree) != "3")
        self.assertFalse(unbuilt, f"make check tests the trees {unbuilt} without building them in that run")


def build_number_of(root, tree):
    """The number of the stand-in build that last built tree, or None."""
    path = os.path.join(root, "build", tree, "build-number")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return f.read().strip()


def good_dist(directory):
    """A dist/ as make leaves it, with stand-in programs."""
    os.makedirs(directory)
    sums = []
    for name in PROGRAMS.values():
        path = os.path.join(directory, name)
        with open(path, "w", newline="") as f:
            f.write(program_text(name))
        os.chmod(path, 0o755)
        with open(path, "rb") as f:
            sums.append(f"{hashlib.sha256(f.read()).hexdigest()}  {name}\n")
    for name in DEBUG_FILES:
        content = f"{name} of this dist\n".encode()
        with open(os.path.join(directory, name), "wb") as f:
            f.write(content)
        sums.append(f"{hashlib.sha256(content).hexdigest()}  {name}\n")
    with open(os.path.join(directory, "SHA256SUMS"), "w") as f:
        f.write("".join(sums))
    with open(os.path.join(directory, "refbump.buildinfo"), "w") as f:
        f.write("Format: 1.0\n")


def append(path, text):
    with open(path, "a") as f:
        f.write(text)


def drop_line(path, ending):
    with open(path) as f:
        lines = [line for line in f if not line.rstrip("\n").endswith(ending)]
    with open(path, "w") as f:
        f.writelines(lines)


# (case, how dist/ is made faulty, what scripts/run must say)
FAULTY_DISTS = [
    ("SHA256SUMS names a file more", lambda d: append(f"{d}/SHA256SUMS", f"{'0' * 64}  refbump-extra\n"),
     r"SHA256SUMS names 'refbump-extra', which is none of the programs and debug files"),
    ("SHA256SUMS names a program twice", lambda d: append(f"{d}/SHA256SUMS", open(f"{d}/SHA256SUMS").readline()),
     r"SHA256SUMS names refbump-linux64 more than once"),
    ("SHA256SUMS misses the win32 line", lambda d: drop_line(f"{d}/SHA256SUMS", "refbump-win32.exe"),
     r"SHA256SUMS does not name refbump-win32\.exe"),
    ("linux32 changed after its sum was taken", lambda d: append(f"{d}/refbump-linux32", "echo more\n"),
     r"SHA256SUMS does not match"),
    ("no toolchain record", lambda d: os.remove(f"{d}/refbump.buildinfo"), r"refbump\.buildinfo is missing"),
    ("no linux64 program", lambda d: os.remove(f"{d}/refbump-linux64"), r"refbump-linux64 is missing"),
    ("no SHA256SUMS", lambda d: os.remove(f"{d}/SHA256SUMS"), r"SHA256SUMS is missing"),
    ("no linux32 debug file", lambda d: os.remove(f"{d}/refbump-linux32.debug"), r"refbump-linux32\.debug is missing"),
    ("a debug file from another build", lambda d: append(f"{d}/refbump-linux64.debug", "another build\n"),
     r"SHA256SUMS does not match"),
    ("SHA256SUMS misses a debug file's line", lambda d: drop_line(f"{d}/SHA256SUMS", "refbump-linux64.debug"),
     r"SHA256SUMS does not name refbump-linux64\.debug"),
    ("linux32 not executable", lambda d: os.chmod(f"{d}/refbump-linux32", 0o644),
     r"refbump-linux32 is not executable"),
]


def replace_program(directory, name, text):
    """Puts another program in dist/ under name, with its sum."""
    with open(os.path.join(directory, name), "w", newline="") as f:
        f.write(text)
    with open(os.path.join(directory, name), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    with open(os.path.join(directory, "SHA256SUMS")) as f:
        sums = [f"{digest}  {name}\n" if line.endswith(f"  {name}\n") else line for line in f]
    with open(os.path.join(directory, "SHA256SUMS"), "w") as f:
        f.writelines(sums)


# (case, the program, what it is replaced by): a dist/ that holds, whose
# program then does not do what it must when run.
FAILING_RUNS = [
    ("linux64 exits with 3", "refbump-linux64", program_text("refbump-linux64", status=3)),
    # what wine does when it cannot open the program
    ("win32 cannot start", "refbump-win32.exe", "#!/bin/sh\necho 'wine: failed to open' >&2\nexit 53\n"),
    ("linux32 writes one line", "refbump-linux32",
     program_text("refbump-linux32", lines="ref4: entered with 42\n")),
    ("win32 ends its lines in LF alone", "refbump-win32.exe", program_text("refbump-linux64")),
]


class Run(CopyTest):
    def run_script(self, dist):
        return self.copy.run([os.path.join(self.copy.root, "scripts", "run"), dist])

    def test_make_run_runs_the_programs_of_its_own_build(self):
        self.copy.make(build_number=1)
        output = self.copy.make("run", build_number=2)
        for name in PROGRAMS.values():
            self.assertIn(f"{name} of build 2", output, f"make run did not run {name} of its own build")
        self.assertNotIn("of build 1", output)

    def test_good_dist_shows_each_program_run(self):
        good_dist(self.dist)
        status, output = self.run_script(self.dist)
        self.assertEqual(status, 0, output)
        for name in PROGRAMS.values():
            runner = "wine " if name.endswith(".exe") else ""
            shown = f"$ {runner}{self.dist}/{name}\n{LINES}exit status: 2\n"
            self.assertIn(shown, output, f"make run does not show {name} run")

    def test_each_faulty_dist_is_refused_before_anything_runs(self):
        for name, fault, message in FAULTY_DISTS:
            with self.subTest(name):
                dist = os.path.join(self.copy.root, name.replace(" ", "-"))
                good_dist(dist)
                fault(dist)
                status, output = self.run_script(dist)
                self.assertNotEqual(status, 0, output)
                self.assertRegex(output, "run: .*" + message)
                self.assertNotIn("$ ", output, "a program ran")

    def test_a_program_that_does_not_run_as_it_must_fails_by_name(self):
        for name, program, text in FAILING_RUNS:
            with self.subTest(name):
                dist = os.path.join(self.copy.root, name.replace(" ", "-"))
                good_dist(dist)
                replace_program(dist, program, text)
                status, output = self.run_script(dist)
                self.assertNotEqual(status, 0, output)
                self.assertRegex(output, f"run: .*{re.escape(program)} did not write its two lines and exit with 2")
                # the others still run, and pass
                self.assertEqual(output.count("did not write"), 1, output)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True, help="the project's source directory")
    parser.add_argument("--sysroot", required=True, help="the sysroot that scripts/buildinfo reads")
    parser.add_argument("--fault", choices=sorted(FAULTS))
    options, rest = parser.parse_known_args()
    options.source = os.path.abspath(options.source)
    options.sysroot = os.path.abspath(options.sysroot)
    OPTIONS = options
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
