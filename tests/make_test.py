#!/usr/bin/env python3
"""What make and make run promise, proven on a copy of the project, never on
the user's own dist/.

    make_test.py --source DIR --sysroot SYSROOT [--fault FAULT] [unittest args]

The copy (the project less build/ and dist/) runs its own Makefile and
scripts, with stand-ins for the tools that would build, test or run the real
programs (given to make on its command line: CMAKE, CTEST, SETUP, and
TOOLS_PATH with the stand-ins before Debian's folders):
- cmake: each call notes its arguments and its environment in calls/ beside
  it; configuring writes the tree's CMakeCache.txt; --build --preset TREE
  notes the number of this build (build-number beside it) in build/TREE; --install
  build/TREE --prefix P puts P/bin/refbump-TREE there: for Linux a small C
  program, compiled and split as the real one is, that writes the program's
  two lines, exits with 2, tells its build on standard error and carries the
  number in its bytes (and its debug file in the source's name); for win32
  (.exe) a script that does the same, its lines ending in CR LF;
  --list-presets is the real cmake's;
- ctest: the real one, listing the tests (-N) instead of running them, over
  stand-in trees of one test each, named for their tree;
- wine, wineserver, wineboot: wine runs the program itself.
The copy's build/sysroot is SYSROOT, for its scripts/buildinfo. The copy
stands at a path with a space, letters beyond ASCII, a quote, an '&' and a
backtick, as a user's checkout may.

Dist: after make, dist/ holds exactly the three programs of that build and
the Linux programs' debug files, their sums and the record of the
toolchain, also after a second make, once the source has changed, over an
older dist/. Check: make check builds, in that run, and runs the tests of
every tree that CMakePresets.json defines. Run: make run's script runs a good
dist/ and shows each program's two lines and exit status, the programs of
that run's own build; it refuses each faulty one (a debug file swapped,
empty or left in its program among them), saying why, before it runs
anything; and it fails, naming the program, when one writes other lines or
exits with another status. Environment: in a table of users' shells, no
variable of the user's reaches the build's tools, make names those it
ignores, once, and dist/ is the same. Configure: a tree configured otherwise
since make last did is configured afresh. Starting: make from another folder
(-f, -C), and two makes at once, one after the other. Refusals: a checkout
whose path the build cannot take, and a checkout of another user or on a
noexec file system (as root), refused before anything runs. Clean: make
clean keeps the downloaded packages, make distclean removes build/.

--fault puts one fault into the copy's Makefile or scripts, for the fixtures.
"""
import argparse
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAMS = {"linux64": "refbump-linux64", "linux32": "refbump-linux32", "win32": "refbump-win32.exe"}
DEBUG_FILES = ["refbump-linux64.debug", "refbump-linux32.debug"]
DIST_FILES = {*PROGRAMS.values(), *DEBUG_FILES, "SHA256SUMS", "refbump.buildinfo"}
LINES = "ref4: entered with 42\nref8: entered with 12345678901234\n"
# Where the copy stands: what a user's home or project folder may hold.
COPY_PARENT = "Kopie \u00dc 'q' & `"
# Debian's folders, as the Makefile's TOOLS_PATH names them.
DEBIAN_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"

# A stand-in Linux program: writes LINES and exits with STATUS; tells NOTE
# on standard error, and carries it in its bytes.
PROGRAM_SOURCE = r"""#include <stdio.h>
__attribute__((used)) static const char note[] = NOTE;
int main(void)
{
    fputs(note, stderr);
    fputs(LINES, stdout);
    return STATUS;
}
"""


def c_string(text):
    return json.dumps(text)


def elf_program(path, lines=LINES, status=2, note="", source_name="program.c", machine="-m64", flags=()):
    """Compiles a stand-in Linux program at path, and splits it as the
    build does: path (no debug sections, a .gnu_debuglink) and path.debug.
    Returns the linked file, which still holds its debug sections."""
    folder, name = os.path.split(path)
    os.makedirs(folder, exist_ok=True)
    work = tempfile.mkdtemp(dir=folder)
    source = os.path.join(work, source_name)
    with open(source, "w") as f:
        f.write(PROGRAM_SOURCE)
    linked = os.path.join(work, name)
    subprocess.run(["gcc", machine, "-g", f"-DNOTE={c_string(note)}", f"-DLINES={c_string(lines)}",
                    f"-DSTATUS={status}", *flags, source, "-o", linked], check=True, timeout=30)
    subprocess.run(["objcopy", "--only-keep-debug", linked, f"{name}.debug"], cwd=folder, check=True, timeout=30)
    subprocess.run(["objcopy", "--strip-debug", f"--add-gnu-debuglink={name}.debug", linked, name],
                   cwd=folder, check=True, timeout=30)
    return linked


def script_program(name, lines=LINES, status=2, build_number=None):
    """A stand-in Windows program: a script that writes lines (CR LF for
    the Windows program) and exits with status."""
    if name.endswith(".exe"):
        lines = lines.replace("\n", "\r\n")
    build = f"# build {build_number}\n" if build_number is not None else ""
    return f"#!/bin/sh\n{build}printf '%s' '{lines}'\nexit {status}\n"

# The copy with one fault: (its file, the text, what replaces it).
FAULTS = {
    # the new dist/ moved into the old one instead of taking its place
    "kept-old-dist": ("Makefile", "rm -rf dist && mv build/dist dist", "mv build/dist dist"),
    # no toolchain record
    "no-record": ("Makefile", "\tscripts/buildinfo > build/dist/refbump.buildinfo\n", ""),
    # make check's CTest file takes in the deliverables' trees alone
    "deliverables-only": ("Makefile", "printf 'subdirs(%s)\\n' $(PRESETS)", "printf 'subdirs(%s)\\n' $(DELIVERABLES)"),
    # make clean removes the downloaded packages too
    "clean-all": ("Makefile", "find build -mindepth 1 -maxdepth 1 ! -name debian11-debs ! -name .lock -exec rm -rf {} +",
                  "rm -rf build"),
    # the build given the user's environment, with the build's own on top
    "user-environment": ("scripts/build-env", 'env -i "${build_env[@]}"', 'env "${build_env[@]}"'),
    # the tools first on the user's PATH
    "user-path": ("scripts/build-env", '"PATH=$tools_path"', '"PATH=$PATH"'),
    # the variables of make's command line handed to the tools
    "make-variables-exported": ("Makefile", "$(foreach v,$(.VARIABLES),$(if $(filter command line,$(origin $(v))),"
                                "$(eval unexport $(v))))\nMAKEOVERRIDES :=\n", ""),
    # makes run at once, side by side
    "no-lock": ("scripts/build-env", "exec flock -o build/.lock env", "exec env"),
    # a '$' in the path let through
    "dollar-allowed": ("scripts/build-env", 'allowed_marks=" ', 'allowed_marks="$ '),
    # a tree configured over its cache, whatever the cache holds
    "no-fresh": ("scripts/configure", '"$cmake" --preset "$preset" --fresh', '"$cmake" --preset "$preset"'),
    # make run's script takes a dist/ by its sums alone
    "sums-alone": ("scripts/run", 'scripts/check-dist "$dist" ||', 'true ||'),
}

# What the stand-ins know, written into them: make hands the tools nothing
# of its own command line.
CMAKE_STAND_IN = r"""#!/bin/sh
REAL_CMAKE='@REAL_CMAKE@' CRLF_LINES='@CRLF_LINES@' C_LINES='@C_LINES@'
# The number of this build, as the test set it.
BUILD_NUMBER=$(cat "$(dirname "$0")/build-number")
# Each call: its arguments, one a line, and its environment.
call="$(dirname "$0")/calls/$(date +%s%N)-$$"
mkdir -p "$call"
printf '%s\n' "$@" >"$call/arguments"
env -0 >"$call/environment"
case "$1" in
--list-presets*) exec "$REAL_CMAKE" "$@" ;;
--preset)
  mkdir -p "build/$2"
  echo "# configured by the stand-in" >"build/$2/CMakeCache.txt"
  ;;
--build)
  echo "begin $3" >>build/builds
  mkdir -p "build/$3"
  echo "$BUILD_NUMBER" >"build/$3/build-number"
  # a slow build, while build/slow-build is there
  if [ -f build/slow-build ]; then sleep 2; fi
  echo "end $3" >>build/builds
  ;;
--install)
  tree=$(basename "$2")
  number=$(cat "$2/build-number" 2>/dev/null || echo none)
  name=refbump-$tree
  mkdir -p "$4/bin"
  case "$tree" in
  win32*)
    name=$name.exe
    printf '#!/bin/sh\n# build %s\necho "%s of build %s" >&2\nprintf "%%s" "%s"\nexit 2\n' \
      "$number" "$name" "$number" "$CRLF_LINES" >"$4/bin/$name"
    chmod +x "$4/bin/$name"
    ;;
  *)
    case "$tree" in linux32*) machine=-m32 ;; *) machine=-m64 ;; esac
    work=$(mktemp -d)
    cat >"$work/build-$number.c" <<EOF
#include <stdio.h>
__attribute__((used)) static const char note[] = "# build $number\n";
int main(void)
{
    fputs("$name of build $number\n", stderr);
    fputs("$C_LINES", stdout);
    return 2;
}
EOF
    gcc "$machine" -g "-ffile-prefix-map=$work=." "$work/build-$number.c" -o "$work/$name"
    (cd "$4/bin" && objcopy --only-keep-debug "$work/$name" "$name.debug" &&
      objcopy --strip-debug --add-gnu-debuglink="$name.debug" "$work/$name" "$name")
    rm -rf "$work"
    ;;
  esac
  ;;
esac
exit 0
"""
CTEST_STAND_IN = '#!/bin/sh\nexec \'@REAL_CTEST@\' "$@" -N\n'
WINE_STAND_IN = '#!/bin/sh\nexec "$@"\n'

OPTIONS = argparse.Namespace()


class ProjectCopy:
    """A copy of the project with the stand-ins, in a directory of its own."""

    def __init__(self, workdir, parent=COPY_PARENT):
        self.workdir = workdir
        self.root = os.path.join(workdir, parent, "refbump")
        shutil.copytree(OPTIONS.source, self.root, symlinks=True,
                        ignore=lambda d, names: [n for n in names if d == OPTIONS.source
                                                 and n in ("build", "dist", ".git")])
        os.makedirs(os.path.join(self.root, "build"))
        os.symlink(OPTIONS.sysroot, os.path.join(self.root, "build", "sysroot"))
        if OPTIONS.fault:
            self.put_fault(OPTIONS.fault)
        # at a path that a shell would read, were it written into a command
        self.stand_ins = os.path.join(workdir, "stand-ins \u00fc & `")
        os.makedirs(self.stand_ins, exist_ok=True)
        known = {"@REAL_CMAKE@": shutil.which("cmake"), "@REAL_CTEST@": shutil.which("ctest"),
                 "@CRLF_LINES@": LINES.replace("\n", "\r\n"), "@C_LINES@": LINES.replace("\n", "\\n")}
        cmake_stand_in, ctest_stand_in = CMAKE_STAND_IN, CTEST_STAND_IN
        for mark, value in known.items():
            cmake_stand_in = cmake_stand_in.replace(mark, value)
            ctest_stand_in = ctest_stand_in.replace(mark, value)
        for name, text in [("cmake-stand-in", cmake_stand_in), ("ctest-stand-in", ctest_stand_in),
                           ("wine", WINE_STAND_IN), ("wineserver", "#!/bin/sh\n"), ("wineboot", "#!/bin/sh\n"),
                           ("setup-stand-in", "#!/bin/sh\necho setup-stand-in ran\n")]:
            path = os.path.join(self.stand_ins, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.env = {name: value for name, value in os.environ.items()
                    if name not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
        # What make is given on its command line: the stand-ins, and what
        # they need (the build's environment is make's own).
        self.settings = [f"CMAKE={self.stand_ins}/cmake-stand-in", f"CTEST={self.stand_ins}/ctest-stand-in",
                         f"SETUP={self.stand_ins}/setup-stand-in", f"TOOLS_PATH={self.stand_ins}:{DEBIAN_PATH}"]

    def put_fault(self, fault):
        name, text, replacement = FAULTS[fault]
        path = os.path.join(self.root, name)
        with open(path) as f:
            source = f.read()
        assert text in source, f"{name} has no {text!r} for the fault {fault}"
        with open(path, "w") as f:
            f.write(source.replace(text, replacement))

    def run(self, command, cwd=None, env=None, **settings):
        """Runs command in the copy: (exit status, both streams)."""
        result = subprocess.run(command, cwd=cwd or self.root, env={**self.env, **(env or {}), **settings},
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, timeout=60)
        return result.returncode, result.stdout

    def make_command(self, *targets, build_number=1):
        with open(os.path.join(self.stand_ins, "build-number"), "w") as f:
            f.write(f"{build_number}\n")
        return ["make", *self.settings, *targets]

    def make(self, *targets, build_number=1, env=None, cwd=None, makefile_arguments=()):
        status, output = self.run([*self.make_command(build_number=build_number), *makefile_arguments, *targets],
                                  cwd=cwd, env=env)
        if status != 0:
            raise AssertionError(f"make {' '.join(targets)} failed in the copy:\n{output}")
        return output

    def calls(self):
        """[(arguments, environment)] of the stand-in cmake's calls, in order."""
        found = []
        for call in sorted(glob.glob(os.path.join(self.stand_ins, "calls", "*"))):
            with open(os.path.join(call, "arguments")) as f:
                arguments = f.read().splitlines()
            with open(os.path.join(call, "environment"), "rb") as f:
                entries = [entry.decode(errors="replace") for entry in f.read().split(b"\0") if entry]
            found.append((arguments, dict(entry.split("=", 1) for entry in entries)))
        return found


class CopyTest(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="refbump-make-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.copy = ProjectCopy(self.workdir)
        self.dist = os.path.join(self.copy.root, "dist")


def dist_sums(dist):
    with open(os.path.join(dist, "SHA256SUMS")) as f:
        return f.read()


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
            self.assertIn(f"build-{build_number}.c".encode(), content, f"dist/{name} is not of build {build_number}")
            sums.append(f"{hashlib.sha256(content).hexdigest()}  {name}\n")
        self.assertEqual(dist_sums(self.dist), "".join(sums), "dist/SHA256SUMS does not give the programs' sums")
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


def write_sums(directory):
    names = [*PROGRAMS.values(), *DEBUG_FILES]
    sums = []
    for name in names:
        with open(os.path.join(directory, name), "rb") as f:
            sums.append(f"{hashlib.sha256(f.read()).hexdigest()}  {name}\n")
    with open(os.path.join(directory, "SHA256SUMS"), "w") as f:
        f.write("".join(sums))


def good_dist(directory):
    """A dist/ as make leaves it, with stand-in programs."""
    os.makedirs(directory)
    for tree, machine in (("linux64", "-m64"), ("linux32", "-m32")):
        elf_program(os.path.join(directory, PROGRAMS[tree]), machine=machine)
    path = os.path.join(directory, PROGRAMS["win32"])
    with open(path, "w", newline="") as f:
        f.write(script_program(PROGRAMS["win32"]))
    os.chmod(path, 0o755)
    for leftover in glob.glob(os.path.join(directory, "tmp*")):
        shutil.rmtree(leftover)
    write_sums(directory)
    with open(os.path.join(directory, "refbump.buildinfo"), "w") as f:
        f.write("Format: 1.0\n")


def append(path, text):
    with open(path, "a") as f:
        f.write(text)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def drop_line(path, ending):
    with open(path) as f:
        lines = [line for line in f if not line.rstrip("\n").endswith(ending)]
    with open(path, "w") as f:
        f.writelines(lines)


def then_sums(fault):
    """fault, then SHA256SUMS made again to match: a dist/ whose sums hold."""
    def faulty(directory):
        fault(directory)
        write_sums(directory)
    return faulty


def objcopy_in_place(path, *options):
    subprocess.run(["objcopy", *options, path], check=True, timeout=30)


def unsplit(directory):
    """linux64 as linked, its debug sections still in it."""
    linked = elf_program(os.path.join(directory, "refbump-linux64"))
    shutil.copy(linked, os.path.join(directory, "refbump-linux64"))
    shutil.rmtree(os.path.dirname(linked))


# (case, how dist/ is made faulty, what scripts/run must say)
FAULTY_DISTS = [
    ("SHA256SUMS names a file more", lambda d: append(f"{d}/SHA256SUMS", f"{'0' * 64}  refbump-extra\n"),
     r"run: .*SHA256SUMS names 'refbump-extra', which is none of the programs and debug files"),
    ("SHA256SUMS names a program twice", lambda d: append(f"{d}/SHA256SUMS", open(f"{d}/SHA256SUMS").readline()),
     r"run: .*SHA256SUMS names refbump-linux64 more than once"),
    ("SHA256SUMS misses the win32 line", lambda d: drop_line(f"{d}/SHA256SUMS", "refbump-win32.exe"),
     r"run: .*SHA256SUMS does not name refbump-win32\.exe"),
    ("linux32 changed after its sum was taken", lambda d: append(f"{d}/refbump-linux32", "more\n"),
     r"run: .*SHA256SUMS does not match"),
    ("no toolchain record", lambda d: os.remove(f"{d}/refbump.buildinfo"), r"run: .*refbump\.buildinfo is missing"),
    ("no linux64 program", lambda d: os.remove(f"{d}/refbump-linux64"), r"run: .*refbump-linux64 is missing"),
    ("no SHA256SUMS", lambda d: os.remove(f"{d}/SHA256SUMS"), r"run: .*SHA256SUMS is missing"),
    ("no linux32 debug file", lambda d: os.remove(f"{d}/refbump-linux32.debug"),
     r"run: .*refbump-linux32\.debug is missing"),
    ("a debug file from another build", lambda d: append(f"{d}/refbump-linux64.debug", "another build\n"),
     r"run: .*SHA256SUMS does not match"),
    ("SHA256SUMS misses a debug file's line", lambda d: drop_line(f"{d}/SHA256SUMS", "refbump-linux64.debug"),
     r"run: .*SHA256SUMS does not name refbump-linux64\.debug"),
    ("linux32 not executable", lambda d: os.chmod(f"{d}/refbump-linux32", 0o644),
     r"run: .*refbump-linux32 is not executable"),
    # The sums made again after the fault: only what the files are shows it.
    ("linux64's debug file is linux32's",
     then_sums(lambda d: shutil.copy(f"{d}/refbump-linux32.debug", f"{d}/refbump-linux64.debug")),
     r"check-dist: .*refbump-linux64\.debug is not the debug file that refbump-linux64 names"),
    ("linux64's debug file of another build of it",
     then_sums(lambda d: elf_program(os.path.join(d, "other", "refbump-linux64"), note="other")
               and shutil.copy(f"{d}/other/refbump-linux64.debug", f"{d}/refbump-linux64.debug")),
     r"check-dist: .*refbump-linux64\.debug belongs to another program"),
    ("linux64's debug file empty", then_sums(lambda d: open(f"{d}/refbump-linux64.debug", "w").close()),
     r"check-dist: .*refbump-linux64\.debug is empty"),
    ("linux64 with its debug sections", then_sums(unsplit),
     r"check-dist: .*refbump-linux64 holds debug sections"),
    ("linux64 naming no debug file",
     then_sums(lambda d: objcopy_in_place(f"{d}/refbump-linux64", "--remove-section=.gnu_debuglink")),
     r"check-dist: .*refbump-linux64 has no \.gnu_debuglink"),
    ("linux64's debug file with no DWARF",
     then_sums(lambda d: objcopy_in_place(f"{d}/refbump-linux64.debug", "--strip-debug")),
     r"check-dist: .*refbump-linux64\.debug holds no debug information"),
    ("linux64 with no build id",
     then_sums(lambda d: shutil.rmtree(os.path.dirname(elf_program(f"{d}/refbump-linux64",
                                                                   flags=["-Wl,--build-id=none"])))),
     r"check-dist: .*refbump-linux64 has no build id"),
    ("linux64 no ELF file", then_sums(lambda d: write(f"{d}/refbump-linux64", "#!/bin/sh\nexit 2\n")),
     r"check-dist: .*refbump-linux64 is no ELF file"),
]


def replace_program(directory, name, text=None, **program):
    """Puts another program in dist/ under name (a script text, or a Linux
    program made with elf_program's settings), with its sums."""
    if text is None:
        machine = "-m32" if name == "refbump-linux32" else "-m64"
        shutil.rmtree(os.path.dirname(elf_program(os.path.join(directory, name), machine=machine, **program)))
    else:
        with open(os.path.join(directory, name), "w", newline="") as f:
            f.write(text)
    write_sums(directory)


# (case, the program, a script text or a Linux program's settings): a dist/
# that holds, whose program then does not do what it must when run.
FAILING_RUNS = [
    ("linux64 exits with 3", "refbump-linux64", None, {"status": 3}),
    # what wine does when it cannot open the program
    ("win32 cannot start", "refbump-win32.exe", "#!/bin/sh\necho 'wine: failed to open' >&2\nexit 53\n", {}),
    ("linux32 writes one line", "refbump-linux32", None, {"lines": "ref4: entered with 42\n"}),
    ("win32 ends its lines in LF alone", "refbump-win32.exe", script_program("refbump-linux64"), {}),
]


class Run(CopyTest):
    def run_script(self, dist):
        return self.copy.run([os.path.join(self.copy.root, "scripts", "run"), dist],
                             env={"PATH": f"{self.copy.stand_ins}:{os.environ['PATH']}"})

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
                self.assertRegex(output, message)
                self.assertNotIn("$ ", output, "a program ran")

    def test_a_tmpdir_that_is_no_folder_is_refused_by_name(self):
        good_dist(self.dist)
        status, output = self.copy.run([os.path.join(self.copy.root, "scripts", "run"), self.dist],
                                       env={"PATH": f"{self.copy.stand_ins}:{os.environ['PATH']}",
                                            "TMPDIR": "/nonexistent/tmp"})
        self.assertNotEqual(status, 0, output)
        self.assertIn("run: TMPDIR names /nonexistent/tmp, which is no folder", output)
        self.assertNotIn("$ ", output, "a program ran")

    def test_a_program_that_does_not_run_as_it_must_fails_by_name(self):
        for name, program, text, settings in FAILING_RUNS:
            with self.subTest(name):
                dist = os.path.join(self.copy.root, name.replace(" ", "-"))
                good_dist(dist)
                replace_program(dist, program, text, **settings)
                status, output = self.run_script(dist)
                self.assertNotEqual(status, 0, output)
                self.assertRegex(output, f"run: .*{re.escape(program)} did not write its two lines and exit with 2")
                # the others still run, and pass
                self.assertEqual(output.count("did not write"), 1, output)


# (case, the user's environment): shells that would change the build if it
# took them. Each holds variables that compilers, CMake, CTest, install or
# wine read, a PATH whose tools come first and are not Debian's, and a
# TMPDIR that is no folder or one with a space.
HOSTILE_ENVIRONMENTS = [
    ("flags", {"CFLAGS": "-O0 -g", "CXXFLAGS": "-O2 -fstack-protector-strong -D_FORTIFY_SOURCE=2",
               "CPPFLAGS": "-DHOSTILE", "LDFLAGS": "-Wl,-z,now", "CC": "hostile-cc", "CXX": "hostile-c++"}),
    ("CMake and CTest", {"CMAKE_TOOLCHAIN_FILE": "/hostile/toolchain.cmake", "CMAKE_GENERATOR": "Unix Makefiles",
                         "CMAKE_BUILD_PARALLEL_LEVEL": "1", "CTEST_OUTPUT_ON_FAILURE": "0", "DESTDIR": "{work}/destdir"}),
    ("compiler and loader paths", {"GCC_EXEC_PREFIX": "/hostile/", "LIBRARY_PATH": "/hostile/lib",
                                   "CPATH": "/hostile/include", "LD_LIBRARY_PATH": "/hostile/lib",
                                   "SOURCE_DATE_EPOCH": "0"}),
    ("wine", {"WINEARCH": "win64", "WINEPREFIX": "/hostile/prefix", "WINEDLLOVERRIDES": "ucrtbase=n"}),
    ("tools first on PATH, TMPDIR no folder", {"PATH": "{work}/hostile-bin:{path}", "TMPDIR": "/hostile/tmp"}),
    ("TMPDIR with a space", {"TMPDIR": "{work}/tmp with space \u00fc"}),
]
# The names of the variables that make names when it ignores them.
NAMED_WHEN_IGNORED = re.compile(r"^(CC|CXX|[A-Z]*FLAGS|CMAKE_.*|CTEST_.*|DESTDIR|GCC_.*|LIBRARY_PATH|CPATH"
                                r"|LD_.*|SOURCE_DATE_EPOCH|WINE.*)$")


class Environment(CopyTest):
    def test_no_variable_of_the_user_reaches_the_build(self):
        make_dist_sums = None
        hostile_bin = os.path.join(self.workdir, "hostile-bin")
        os.makedirs(hostile_bin)
        for tool in ("cmake", "ctest", "gcc", "g++", "objcopy", "wine", "python3", "sha256sum"):
            with open(os.path.join(hostile_bin, tool), "w") as f:
                f.write("#!/bin/sh\necho hostile tool ran >&2\nexit 97\n")
            os.chmod(os.path.join(hostile_bin, tool), 0o755)
        os.makedirs(os.path.join(self.workdir, "tmp with space \u00fc"))
        for case, hostile in HOSTILE_ENVIRONMENTS:
            with self.subTest(case):
                hostile = {name: value.format(work=self.workdir, path=os.environ["PATH"])
                           for name, value in hostile.items()}
                shutil.rmtree(os.path.join(self.copy.stand_ins, "calls"), ignore_errors=True)
                status, output = self.copy.run(self.copy.make_command("run"), env=hostile)
                self.assertNotIn("hostile tool ran", output)
                for arguments, environment in self.copy.calls():
                    self.assertEqual(environment.get("PATH"), f"{self.copy.stand_ins}:{DEBIAN_PATH}",
                                     f"cmake {' '.join(arguments)} was given another PATH")
                self.assertEqual(status, 0, f"make run failed in the copy:\n{output}")
                named = sorted(name for name in hostile if NAMED_WHEN_IGNORED.match(name))
                ignoring = re.findall(r"^refbump: ignoring (.*) from the environment; "
                                      r"the deliverables are built with fixed flags$", output, re.M)
                if named:
                    self.assertEqual(len(ignoring), 1, output)
                    self.assertEqual(sorted(set(ignoring[0].split(", ")) & set(hostile)), named, output)
                calls = self.copy.calls()
                self.assertTrue(calls, "the stand-in cmake was never called")
                for arguments, environment in calls:
                    reached = sorted(name for name in hostile
                                     if name in environment and name not in ("PATH", "TMPDIR"))
                    self.assertFalse(reached, f"cmake {' '.join(arguments)} was given the user's {reached}")
                    self.assertEqual(environment.get("TMPDIR"), os.path.join(self.copy.root, "build", "tmp"))
                    self.assertEqual(environment.get("HOME"), os.path.join(self.copy.root, "build", "home"))
                self.assertFalse(os.path.exists(os.path.join(self.workdir, "destdir")), "cmake --install took DESTDIR")
                if make_dist_sums is None:
                    make_dist_sums = dist_sums(self.dist)
                self.assertEqual(dist_sums(self.dist), make_dist_sums)


    def test_variables_on_makes_command_line_reach_no_tool(self):
        output = self.copy.make("dist", makefile_arguments=["CFLAGS=-O0 -g", "DESTDIR=/hostile", "WINEARCH=win64"])
        for arguments, environment in self.copy.calls():
            reached = sorted(name for name in ("CFLAGS", "DESTDIR", "WINEARCH") if name in environment)
            self.assertFalse(reached, f"cmake {' '.join(arguments)} was given make's {reached}")
            self.assertNotIn("CFLAGS=", environment.get("MAKEFLAGS", ""), "the tools' MAKEFLAGS hold make's variables")
        self.assertTrue(self.copy.calls(), output)


class Configure(CopyTest):
    def test_a_tree_configured_otherwise_is_configured_afresh(self):
        self.copy.make("build")
        first = [arguments for arguments, _ in self.copy.calls() if arguments[0] == "--preset"]
        self.assertTrue(first and all("--fresh" in arguments for arguments in first),
                        f"make configured the new trees over what build/ held: {first}")
        shutil.rmtree(os.path.join(self.copy.stand_ins, "calls"))
        self.copy.make("build")
        again = [arguments for arguments, _ in self.copy.calls() if arguments[0] == "--preset"]
        self.assertEqual(sorted(again), [["--preset", tree] for tree in sorted(("linux32", "linux64", "win32"))],
                         "make configured afresh a tree that it had configured itself")
        # By hand, with another flag: the tree's cache is not the one make left.
        append(os.path.join(self.copy.root, "build", "linux64", "CMakeCache.txt"), "CMAKE_CXX_FLAGS:STRING=-O0\n")
        shutil.rmtree(os.path.join(self.copy.stand_ins, "calls"))
        output = self.copy.make("build")
        self.assertIn("configure: build/linux64 was configured otherwise since make configured it", output)
        afresh = sorted(arguments for arguments, _ in self.copy.calls() if arguments[0] == "--preset")
        self.assertEqual(afresh, [["--preset", "linux32"], ["--preset", "linux64", "--fresh"], ["--preset", "win32"]])


class Starting(CopyTest):
    def test_make_from_another_folder(self):
        elsewhere = os.path.join(self.workdir, "elsewhere")
        os.makedirs(elsewhere)
        for way, arguments in (("-f", ["-f", os.path.join(self.copy.root, "Makefile")]),
                               ("-C", ["-C", self.copy.root])):
            with self.subTest(way):
                shutil.rmtree(self.dist, ignore_errors=True)
                self.copy.make("run", cwd=elsewhere, makefile_arguments=arguments)
                self.assertEqual(sorted(os.listdir(self.dist)), sorted(DIST_FILES))
                self.assertFalse(os.listdir(elsewhere), "make wrote into the folder it was started from")

    def test_a_second_make_waits_for_the_first(self):
        with open(os.path.join(self.copy.root, "build", "slow-build"), "w"):
            pass
        command = self.copy.make_command("dist")
        first = subprocess.Popen(command, cwd=self.copy.root, env=self.copy.env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(first.kill)
        # until the first is building
        deadline = time.monotonic() + 30
        while not glob.glob(os.path.join(self.copy.stand_ins, "calls", "*")) and time.monotonic() < deadline:
            time.sleep(0.05)
        status, output = self.copy.run(command)
        first_output = first.communicate(timeout=60)[0]
        self.assertEqual(first.returncode, 0, first_output)
        self.assertEqual(status, 0, output)
        self.assertIn("refbump: another make is running in", output)
        # The six builds, one after another: none began before the last ended.
        with open(os.path.join(self.copy.root, "build", "builds")) as f:
            builds = [line.split()[0] for line in f]
        self.assertEqual(builds, ["begin", "end"] * 6, "the two makes built side by side")


# (case, the last folder of the checkout's path, what make must name)
REFUSED_PATHS = [
    ("semicolon", "a;b", r"a ';', which CMake takes as a list separator"),
    ("dollar", "a$b", r"a '\$', which CMake cannot pass to the compiler and linker"),
    ("double quote", 'a"b', "a '\"'"), ("backslash", "a\\b", r"a '\\'"), ("colon", "a:b", "a ':'"),
    ("bracket", "a[b", r"a '\['"), ("closing bracket", "a]b", r"a '\]'"), ("hash", "a#b", "a '#'"),
    ("star", "a*b", r"a '\*'"), ("question mark", "a?b", r"a '\?'"), ("equals", "a=b", "a '='"),
    ("tab", "a\tb", r"a control character \(0x09\)"), ("newline", "a\nb", r"a control character \(0x0a\)"),
    ("too long", "l" * 200, r"is \d+ characters long: at most 200 fit"),
]


class Refusals(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="refbump-make-")
        self.addCleanup(shutil.rmtree, self.workdir, True)

    def assertRefusedBeforeAnything(self, copy, message, *arguments, **env):
        status, output = copy.run([*copy.make_command("run"), *arguments], env=env)
        self.assertNotEqual(status, 0, output)
        self.assertRegex(output, "refbump: .*" + message)
        self.assertNotIn("setup-stand-in ran", output)
        self.assertFalse(copy.calls(), "the build ran")
        self.assertFalse(os.path.exists(os.path.join(copy.root, "dist")))
        return output

    def test_a_path_that_the_build_cannot_take(self):
        for case, folder, message in REFUSED_PATHS:
            with self.subTest(case):
                copy = ProjectCopy(os.path.join(self.workdir, case), parent=folder)
                output = self.assertRefusedBeforeAnything(copy, message)
                self.assertIn(copy.root.replace("\n", "") if "\n" not in folder else "refbump", output)
                self.assertEqual(os.listdir(os.path.join(copy.root, "build")), ["sysroot"], "make made something")

    def test_makefiles_in_the_environment(self):
        copy = ProjectCopy(os.path.join(self.workdir, "makefiles"))
        self.assertRefusedBeforeAnything(copy, "MAKEFILES is set in the environment", MAKEFILES="/dev/null")

    @unittest.skipUnless(os.geteuid() == 0, "needs root: makes a checkout of another user")
    def test_a_checkout_of_another_user(self):
        copy = ProjectCopy(os.path.join(self.workdir, "owned"))
        subprocess.run(["chown", "-R", "nobody", copy.root], check=True, timeout=30)
        os.chmod(self.workdir, 0o755)
        self.assertRefusedBeforeAnything(
            copy, "this checkout belongs to nobody: run make as nobody; only scripts/setup needs root")

    @unittest.skipUnless(os.geteuid() == 0, "needs root: mounts a file system noexec")
    def test_a_checkout_on_a_noexec_file_system(self):
        mount = os.path.join(self.workdir, "noexec")
        os.makedirs(mount)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "noexec", "tmpfs", mount], check=True, timeout=30)
        self.addCleanup(subprocess.run, ["umount", "-l", mount], timeout=30)
        copy = ProjectCopy(mount)
        self.assertRefusedBeforeAnything(copy, f"the checkout is on {re.escape(mount)}, which is mounted noexec")


class Clean(CopyTest):
    def test_clean_keeps_the_downloads_and_distclean_removes_all(self):
        self.copy.make()
        kept = os.path.join(self.copy.root, "build", "debian11-debs")
        os.makedirs(kept)
        with open(os.path.join(kept, "libc6_2.31_amd64.deb"), "w") as f:
            f.write("a checked package\n")
        self.copy.make("clean")
        self.assertTrue(os.path.isdir(kept) and os.listdir(kept) == ["libc6_2.31_amd64.deb"],
                        "make clean removed the downloaded packages")
        self.assertEqual(sorted(os.listdir(os.path.join(self.copy.root, "build"))), [".lock", "debian11-debs"])
        self.assertFalse(os.path.exists(self.dist))
        self.copy.make("distclean")
        self.assertFalse(os.path.exists(os.path.join(self.copy.root, "build")))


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
