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
- wine, wineserver, wineboot: each notes its environment in wine-calls/
  beside it; wine runs the program itself.
The copy's build/sysroot is SYSROOT, for its scripts/buildinfo. The copy
stands at a path with a space, letters beyond ASCII, a quote, an '&' and a
backtick, as a user's checkout may.

Dist: after make, dist/ holds exactly the three programs of that build and
the Linux programs' debug files, their sums and the record of the
toolchain, also after a second make, once the source has changed, over an
older dist/; a dist/ that scripts/check-dist refuses (the install gives
programs that keep their debug sections) fails make dist with its words,
and the old dist/ stays as it was. Check: make check builds, in that run,
and runs the tests of every tree that CMakePresets.json defines. Run: make
run's script runs a good dist/ and shows each program's two lines and exit
status, the programs of that run's own build; it refuses each faulty one
(a debug file swapped, empty or left in its program among them), saying
why, before it runs anything; and it fails, naming the program, when one
writes other lines or exits with another status. Each time it leaves its
TMPDIR (an empty one of its own) empty, and the wine it starts gets none of
the caller's wine settings and no TMPDIR.
Environment: in a table of users' shells, no
variable of the user's reaches the build's tools, make names those it
ignores, once, and dist/ is the same. Configure: a tree configured otherwise
since make last did is configured afresh. Starting: make from another folder
(-f, -C), and two makes at once, one after the other. Refusals: a checkout
whose path the build cannot take, and a checkout of another user or on a
noexec file system (as root), refused before anything runs. Clean: make
clean keeps the downloaded packages, make distclean removes build/ and dist/.

--fault puts one fault into the copy's Makefile or scripts, for the fixtures.
"""
import argparse
import functools
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import cut_off
import sessions

PROGRAMS = {"linux64": "refbump-linux64", "linux32": "refbump-linux32", "win32": "refbump-win32.exe"}
DEBUG_FILES = ["refbump-linux64.debug", "refbump-linux32.debug"]
# The trees whose programs are split from their debug files, with their
# compilers' machine option.
SPLIT_TREES = {"linux64": "-m64", "linux32": "-m32"}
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
    # a failed make with the checkout's disk full, and nothing said of it
    "full-disk-unsaid": ("scripts/build-env", 'if [ "$status" -ne 0 ]; then\n  { read -r _', 'if false; then\n  { read -r _'),
    # a checkout's disk with room for data but no inode left taken as one with room
    "full-disk-inodes-unread": ("scripts/build-env", ' || [ "${inodes:-x}" -lt 1000 ] 2>/dev/null', ""),
    # a checkout's disk named only when all but full, not with some megabytes left
    "nearly-full-unnamed": ("scripts/build-env", '"${free:-x}" -lt 102400 ]', '"${free:-x}" -lt 1024 ]'),
    # build-env under the recipe's shell, which alone make's SIGTERM reaches
    "no-exec": ("Makefile", "+@exec bash ", "+@bash "),
    # the second make given no standard input (bash's /dev/null for a command run with &)
    "no-stdin": ("scripts/build-env", "{lock}>&- <&0 &", "{lock}>&- &"),
    # the clean-up cut short by a second signal
    "clean-up-interruptible": ("scripts/build-env", "  trap '' INT TERM HUP QUIT PIPE\n  if [ -n \"${watcher:-}\" ]", "  if [ -n \"${watcher:-}\" ]"),
    # what is left of the build killed at once, not asked to end first
    "kill-at-once": ("scripts/build-env", "  signal_session TERM\n  for _ in $(seq 50); do", "  for _ in $(seq 0); do"),
    # a signal that make does not pass on, sent to make's PID, never seen
    "make-unwatched": ("scripts/build-env", 'watch_make "$PPID" {lock}>&-', 'true "$PPID" {lock}>&-'),
    # make clean and distclean remove the wine prefixes with their servers' folders in /tmp left behind
    "clean-leaves-servers": ("Makefile", "clean:\n\tscripts/wine-session stop-under build\n", "clean:\n"),
    # what a killed make left in build/tmp removed with its servers' folders in /tmp left behind
    "tmp-servers-left": ("scripts/build-env", 'scripts/wine-session stop-under "$checkout/build/tmp" || true\n', "\n"),
    # make clean removes the downloaded packages too
    "clean-all": ("Makefile", "find build -mindepth 1 -maxdepth 1 ! -name debian11-debs ! -name .lock -exec rm -rf {} +",
                  "rm -rf build"),
    # the build given the user's environment, with the build's own on top
    "user-environment": ("scripts/build-env", 'env -i --default-signal=INT,QUIT,PIPE "${build_env[@]}"',
                         'env --default-signal=INT,QUIT,PIPE "${build_env[@]}"'),
    # the tools first on the user's PATH
    "user-path": ("scripts/build-env", '"PATH=$tools_path"', '"PATH=$PATH"'),
    # the variables of make's command line handed to the tools
    "make-variables-exported": ("Makefile", "$(foreach v,$(.VARIABLES),$(if $(filter command line,$(origin $(v))),"
                                "$(eval unexport $(v))))\nMAKEOVERRIDES :=\n", ""),
    # makes run at once, side by side
    "no-lock": ("scripts/build-env", 'if ! flock -n "$lock"; then', "if false; then"),
    # a '$' in the path let through
    "dollar-allowed": ("scripts/build-env", 'allowed_marks=" ', 'allowed_marks="$ '),
    # a tree configured over its cache, whatever the cache holds
    "no-fresh": ("scripts/configure", '"$cmake" --preset "$preset" --fresh', '"$cmake" --preset "$preset"'),
    # make run's script takes a dist/ by its sums alone
    "sums-alone": ("scripts/run", 'scripts/check-dist "$dist" ||', 'true ||'),
    # make dist puts its dist/ in place unchecked
    "dist-unchecked": ("Makefile", "\tscripts/check-dist build/dist\n", ""),
    # make distclean leaves dist/
    "distclean-build-alone": ("Makefile", "\trm -rf build dist\n", "\trm -rf build\n"),
    # check-dist takes a debug link by its CRC alone, whatever file it names
    "link-name-unchecked": ("scripts/check-dist", "if named != debug or crc != actual:", "if crc != actual:"),
    # check-dist takes .debug_info alone for a debug section left in a program
    "debug-info-alone": ("scripts/check-dist", 'if s.name.startswith(".debug_")', 'if s.name == ".debug_info"'),
    # make run's script leaves its file for the programs' output
    "run-file-left": ("scripts/run", 'rm -f "$wrote"', "true"),
    # make run's script hands the caller's TMPDIR to wine
    "tmpdir-for-wine": ("scripts/run", "unset WINEARCH WINELOADER WINESERVER WINEDLLOVERRIDES WINEDLLPATH TMPDIR\n",
                        "unset WINEARCH WINELOADER WINESERVER WINEDLLOVERRIDES WINEDLLPATH\n"),
    # make run's script hands the caller's WINEDLLPATH to wine
    "winedllpath-for-wine": ("scripts/run",
                             "unset WINEARCH WINELOADER WINESERVER WINEDLLOVERRIDES WINEDLLPATH TMPDIR\n",
                             "unset WINEARCH WINELOADER WINESERVER WINEDLLOVERRIDES TMPDIR\n"),
    # setup given no offline package folder
    "debs-dropped": ("scripts/build-env", "REFBUMP_DEBIAN11_MIRROR REFBUMP_DEBIAN11_DEBS http_proxy",
                     "REFBUMP_DEBIAN11_MIRROR http_proxy"),
    # setup given no proxy for https
    "https-proxy-dropped": ("scripts/build-env", "http_proxy https_proxy no_proxy", "http_proxy no_proxy"),
    # make given the lock's descriptor, which a process that outlives make keeps
    "lock-inherited": ("scripts/build-env", '  {lock}>&- <&0 &\n', '  <&0 &\n'),
    # the owner compared with the user's group
    "owner-by-group": ("scripts/build-env", '[ "$owner" != "$(id -u)" ]', '[ "$owner" != "$(id -g)" ]'),
    # noexec judged where make was started, not at the checkout
    "noexec-by-pwd": ("scripts/build-env", 'findmnt -n -o OPTIONS -T "$checkout"', 'findmnt -n -o OPTIONS -T "$PWD"'),
    # braces let through
    "braces-allowed": ("scripts/build-env", 'allowed_marks=" ', 'allowed_marks="{} '),
    # a path of exactly the longest length refused
    "length-at-limit-refused": ("scripts/build-env", '[ "${#checkout}" -gt "$max_length" ]',
                                '[ "${#checkout}" -ge "$max_length" ]'),
    # tools of /usr/local first
    "local-bin-first": ("Makefile", "TOOLS_PATH = /usr/sbin", "TOOLS_PATH = /usr/local/bin:/usr/sbin"),
    # a changed toolchain file not seen
    "toolchains-unsummed": ("scripts/configure", " CMakePresets.json cmake/*.cmake", " CMakePresets.json"),
    # a changed preset not seen
    "presets-unsummed": ("scripts/configure", " CMakePresets.json cmake/*.cmake", " cmake/*.cmake"),
    # the path given checked, not the real one that the tools see
    "real-path-unchecked": ("scripts/build-env", 'if [ "$checkout" != "$given_checkout" ]; then', "if false; then"),
    # a cache made at another path taken by its sums
    "moved-unseen": ("scripts/configure", 'elif [ "$(cache_folder)" != "$here" ]; then', "elif false; then"),
    # what killed makes left in /tmp kept
    "tmp-kept": ("scripts/build-env", '      "$checkout/build/"*) rm -rf -- "$left" ;;', '      "$checkout/build/"*) ;;'),
    # make run's script stopped by a signal says that wine could not start
    "run-interruption-unsaid": ("scripts/run", 'trap "echo \'run: interrupted by SIG$signal\' >&2; exit', 'trap "exit'),
    # what of the session is left after a signal (a process that ignores it) never killed
    "sweep-unkilled": ("scripts/build-env", '  signal_session KILL\n  exit $((128', '  exit $((128'),
    # the /tmp folders of a checkout beside this one whose name begins with its own taken as its own
    "tmp-of-a-sibling": ("scripts/build-env", '      "$checkout/build/"*) rm -rf -- "$left" ;;',
                         '      "$checkout"*) rm -rf -- "$left" ;;'),
    # a signal to build-env not passed on to the second make's session
    "signal-kept": ("scripts/build-env", '  signal_session "$1"\n}', "}"),
    # a make stopped by Ctrl-C leaves the wine processes of its checkout
    "interrupt-leaves-wine": ("scripts/build-env", 'scripts/wine-session stop-under "$under"', "true"),
    # and what it put in build/tmp
    "interrupt-leaves-tmp": ("scripts/build-env", '  empty_tmp\n  if [ -n "$private" ]; then',
                             '  if [ -n "$private" ]; then'),
    # the wine processes ended by the path given, not the real one that wine was given
    "stop-under-given-path": ("scripts/build-env", 'for under in "$checkout/build" ${private:+"$private"}; do',
                              'for under in "$given_checkout/build" ${private:+"$private"}; do'),
    # build/tmp's folders alone emptied, its files (a compile's) kept
    "tmp-folders-alone": ("scripts/build-env", "find build/tmp -mindepth 1 -maxdepth 1 -exec rm -rf {} +",
                          "find build/tmp -mindepth 1 -maxdepth 1 -type d -exec rm -rf {} +"),
    # what a killed make left in build/tmp kept for the next make
    "kept-tmp": ("scripts/build-env", '"$checkout/build/tmp" || true\nempty_tmp\n# And what', '"$checkout/build/tmp" || true\n# And what'),
    # a make whose wine processes were left reported as passed
    "stop-failure-passed": ("scripts/build-env", '      [ "$status" -ne 0 ] || status=1\n', "      :\n"),
    # the length of the path given checked, not the real one's
    "length-of-given-path": ("scripts/build-env", 'if [ "${#checkout}" -gt "$max_length" ]; then',
                             'if [ "${#given_checkout}" -gt "$max_length" ]; then'),
    # make run's wine given the build's HOME
    "run-home-kept": ("scripts/run", 'export HOME="$PWD/build/run/wineprefix.home"\n', ""),
    # make run passed when wine's processes were left
    "run-stop-failure-passed": ("scripts/run", "scripts/wine-session stop || exit 1", "scripts/wine-session stop"),
    # a file system that holds no symbolic links let through
    "symlinks-unprobed": ("scripts/build-env", 'if ! ln -sfn . "$checkout/build/.symlink-probe" 2>/dev/null; then',
                          "if false; then"),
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
# Where its TMPDIR and HOME lead (their folder in /tmp goes when make ends).
readlink -f -- "$TMPDIR" "$HOME" >"$call/folders"
# a disk that fills as the tree is configured or built, while
# build/full-disk-at names the step, and after it how: the file that was
# being written is left, or with "removed" removed (as GCC removes its
# output when a write fails), or with "inodes" empty files take every inode
full_disk() {
  read -r _ how <build/full-disk-at
  if [ "$how" = inodes ]; then
    number=0
    while { true >"$1.$number"; } 2>/dev/null; do number=$((number + 1)); done
  else
    { cat /dev/zero >"$1"; } 2>/dev/null
  fi
  if [ "$how" = removed ]; then rm -f -- "$1"; fi
  echo "error writing to $1: No space left on device" >&2
  exit 1
}
case "$1" in
--list-presets*) exec "$REAL_CMAKE" "$@" ;;
--preset)
  mkdir -p "build/$2"
  if [ "$(cut -d' ' -f1 build/full-disk-at 2>/dev/null)" = configure ]; then full_disk "build/$2/CMakeCache.txt"; fi
  printf '# configured by the stand-in\nCMAKE_CACHEFILE_DIR:INTERNAL=%s\n' "$(pwd -P)/build/$2" >"build/$2/CMakeCache.txt"
  ;;
--build)
  echo "begin $3" >>build/builds
  mkdir -p "build/$3"
  if [ "$(cut -d' ' -f1 build/full-disk-at 2>/dev/null)" = compile ]; then full_disk "$TMPDIR/ccRvBwLr.s"; fi
  # a build that fails with room on the disk, while build/failing-build is there
  if [ -f build/failing-build ]; then echo "refbump.cpp:1: error: a failing build" >&2; exit 1; fi
  echo "$BUILD_NUMBER" >"build/$3/build-number"
  # a slow build, while build/slow-build is there
  if [ -f build/slow-build ]; then sleep 2; fi
  # a build that Ctrl-C stops, while build/interrupted-build is there: it
  # leaves a folder in TMPDIR and a wine process of a prefix there (as a
  # test's copy does; an asynchronous command of sh ignores SIGINT), and a
  # file there (a compile's assembler output, as GCC names it), then waits
  # for the interrupt
  if [ -f build/interrupted-build ]; then
    # what TMPDIR held as the build began
    ls -A "$TMPDIR" >build/tmpdir-at-the-build
    echo '.file "refbump.cpp"' >"$TMPDIR/ccq5TnWo.s"
    copy="$TMPDIR/a test's copy"
    mkdir -p "$copy/wineprefix"
    cp /bin/sleep "$copy/wineserver-stand-in"
    : >build/left-processes
    # one of a test's copy, one of make run's prefix (by the real path, as
    # scripts/run gives it), each in a session of its own, out of reach of
    # a signal to make's: as wine's server, which outlives the program that
    # started it
    for prefix in "$copy/wineprefix" "$(pwd -P)/build/run/wineprefix"; do
      WINEPREFIX="$prefix" setsid "$copy/wineserver-stand-in" 60 </dev/null >/dev/null 2>&1 &
      # once it runs its program, with SIGINT ignored
      while [ "$(readlink "/proc/$!/exe")" != "$(readlink -f "$copy/wineserver-stand-in")" ]; do sleep 0.01; done
      # (with its start time: a PID may be another process's once it has ended)
      echo "$!:$(sed 's/.*) //' "/proc/$!/stat" | cut -d' ' -f20)" >>build/left-processes
    done
    # and, while build/stubborn-process is there, a process of the build
    # that ignores every signal that stops make
    if [ -f build/stubborn-process ]; then
      (trap '' INT TERM HUP QUIT; exec sleep 45) </dev/null >/dev/null 2>&1 &
      # and one that takes a second to clean up after itself once asked to
      # end (SIGTERM), as a test's make does
      (trap '' INT HUP QUIT; trap 'sleep 1; : >build/tidied; exit 0' TERM; sleep 45 & wait) </dev/null >/dev/null 2>&1 &
    fi
    echo "$TMPDIR" >build/interrupted-tmpdir
    touch build/interrupt-now
    sleep 60
  fi
  # a process that outlives make (as a wineserver does), while
  # build/leave-a-process is there
  if [ -f build/leave-a-process ]; then
    sleep 90 </dev/null >/dev/null 2>&1 &
    echo "$!:$(sed 's/.*) //' "/proc/$!/stat" | cut -d' ' -f20)" >>build/left-process
  fi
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
    # the program as linked, its debug sections kept, while build/unsplit is there
    if [ -f build/unsplit ]; then cp "$work/$name" "$4/bin/$name"; fi
    rm -rf "$work"
    ;;
  esac
  ;;
esac
exit 0
"""
CTEST_STAND_IN = '#!/bin/sh\nexec \'@REAL_CTEST@\' "$@" -N\n'
# wine and its tools: each call notes its environment in wine-calls/ beside
# it (TOOL-TIME-PID); wine runs the program itself.
WINE_TOOL_STAND_IN = '#!/bin/sh\nmkdir -p "$(dirname "$0")/wine-calls"\n' \
    'env -0 >"$(dirname "$0")/wine-calls/$(basename "$0")-$(date +%s%N)-$$"\n'
WINE_STAND_IN = WINE_TOOL_STAND_IN + 'exec "$@"\n'
# wineserver: a stop (-k) that takes two seconds, while slow-stop is there
# beside it, and says so by "stopping"
WINESERVER_STAND_IN = WINE_TOOL_STAND_IN + \
    'if [ "$1" = -k ] && [ -f "$(dirname "$0")/slow-stop" ]; then : >"$(dirname "$0")/stopping"; sleep 2; fi\n'

OPTIONS = argparse.Namespace()


class ProjectCopy:
    """A copy of the project with the stand-ins, in a directory of its own."""

    def __init__(self, workdir, parent=COPY_PARENT, sysroot=True):
        self.workdir = workdir
        self.root = os.path.join(workdir, parent, "refbump")
        shutil.copytree(OPTIONS.source, self.root, symlinks=True,
                        ignore=lambda d, names: [n for n in names if d == OPTIONS.source
                                                 and n in ("build", "dist", ".git")])
        if sysroot:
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
                           ("wine", WINE_STAND_IN), ("wineserver", WINESERVER_STAND_IN),
                           ("wineboot", WINE_TOOL_STAND_IN),
                           ("setup-stand-in", "#!/bin/sh\necho setup-stand-in ran\n"
                                              "if read -r answer; then echo \"setup read: $answer\"; fi\n")]:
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
        # (in a session of its own, which its time limit ends whole: a make
        # killed alone leaves its build-env and build running)
        return sessions.run(command, 60, cwd=cwd or self.root, env={**self.env, **(env or {}), **settings},
                            stdin=subprocess.DEVNULL)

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
            found.append((arguments, {**dict(entry.split("=", 1) for entry in entries), "@call": os.path.basename(call)}))
        return found

    def wine_calls(self):
        """[(tool, environment)] of the stand-in wine's and its tools' calls."""
        found = []
        for call in sorted(glob.glob(os.path.join(self.stand_ins, "wine-calls", "*"))):
            with open(call, "rb") as f:
                entries = [entry.decode(errors="replace") for entry in f.read().split(b"\0") if entry]
            found.append((os.path.basename(call).split("-")[0], dict(entry.split("=", 1) for entry in entries)))
        return found


class CopyTest(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="refbump-make-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.copy = ProjectCopy(self.workdir)
        self.dist = os.path.join(self.copy.root, "dist")


def files_of(directory):
    """{name: (mode, bytes)} of each file in directory."""
    found = {}
    for name in os.listdir(directory):
        with open(os.path.join(directory, name), "rb") as f:
            found[name] = (os.stat(os.path.join(directory, name)).st_mode, f.read())
    return found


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
        record = subprocess.run([os.path.join(self.copy.root, "scripts", "buildinfo"), OPTIONS.sysroot],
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

    def test_a_dist_that_check_dist_refuses_never_takes_the_old_ones_place(self):
        self.copy.make(build_number=1)
        old = files_of(self.dist)
        # The install gives the Linux programs as linked, debug sections and all.
        write(os.path.join(self.copy.root, "build", "unsplit"), "")
        status, output = self.copy.run(self.copy.make_command("dist", build_number=2))
        self.assertNotEqual(status, 0, f"make dist took Linux programs that keep their debug sections:\n{output}")
        for tree in SPLIT_TREES:
            self.assertIn(f"check-dist: build/dist/{PROGRAMS[tree]} holds debug sections (", output)
        self.assertEqual(files_of(self.dist), old, "make dist changed the old dist/ though the new one was refused")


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


def first_line(path):
    with open(path) as f:
        return f.readline()


def split_files(directory, tree):
    """The paths of the tree's program and debug file in directory."""
    program = os.path.join(directory, PROGRAMS[tree])
    return program, f"{program}.debug"


def unsplit(directory, tree):
    """The tree's program as linked, its debug sections still in it."""
    program, _ = split_files(directory, tree)
    linked = elf_program(program, machine=SPLIT_TREES[tree])
    shutil.copy(linked, program)
    shutil.rmtree(os.path.dirname(linked))


def debug_line_kept(directory, tree):
    """The tree's program as linked with every debug section but .debug_line
    removed, naming its own debug file."""
    program, debug_file = split_files(directory, tree)
    linked = elf_program(program, machine=SPLIT_TREES[tree])
    subprocess.run(["objcopy", "--remove-section=.debug_*", "--keep-section=.debug_line",
                    f"--add-gnu-debuglink={debug_file}", linked, program], check=True, timeout=30)
    shutil.rmtree(os.path.dirname(linked))


def debug_link_to_another_name(directory, tree):
    """The tree's program naming another file in its .gnu_debuglink, with
    the CRC of its own debug file (that file's copy, gone since)."""
    program, debug_file = split_files(directory, tree)
    another = os.path.join(directory, "refbump-another.debug")
    shutil.copy(debug_file, another)
    objcopy_in_place(program, "--remove-section=.gnu_debuglink")
    objcopy_in_place(program, f"--add-gnu-debuglink={another}")
    os.remove(another)


def debug_file_of_another_build(directory, tree):
    program, debug_file = split_files(directory, tree)
    other = os.path.join(directory, "other")
    elf_program(os.path.join(other, PROGRAMS[tree]), note="other", machine=SPLIT_TREES[tree])
    shutil.copy(os.path.join(other, os.path.basename(debug_file)), debug_file)
    shutil.rmtree(other)


def no_build_id(directory, tree):
    program, _ = split_files(directory, tree)
    shutil.rmtree(os.path.dirname(elf_program(program, machine=SPLIT_TREES[tree], flags=["-Wl,--build-id=none"])))


# (case, how a tree's program or debug file is made faulty, what check-dist
# must say): a row of FAULTY_DISTS for each split tree, with SHA256SUMS made
# again after the fault, so that only what the files are shows it. {tree}
# and {other} name the tree and the other one, {program} the tree's program.
CHECK_DIST_CASES = [
    ("{tree}'s debug file is {other}'s",
     lambda d, tree: shutil.copy(split_files(d, other_tree(tree))[1], split_files(d, tree)[1]),
     r"{program}\.debug is not the debug file that {program} names"),
    ("{tree}'s debug file of another build of it", debug_file_of_another_build,
     r"{program}\.debug belongs to another program"),
    ("{tree}'s debug file empty", lambda d, tree: write(split_files(d, tree)[1], ""), r"{program}\.debug is empty"),
    ("{tree}'s debug file a text", lambda d, tree: write(split_files(d, tree)[1], "the debug information\n"),
     r"{program}\.debug is no ELF file"),
    ("{tree} with its debug sections", unsplit, r"{program} holds debug sections"),
    ("{tree} with .debug_line alone of its debug sections", debug_line_kept,
     r"{program} holds debug sections \(\.debug_line\)"),
    ("{tree} naming no debug file",
     lambda d, tree: objcopy_in_place(split_files(d, tree)[0], "--remove-section=.gnu_debuglink"),
     r"{program} has no \.gnu_debuglink"),
    ("{tree}'s debug link naming another file, with its debug file's CRC", debug_link_to_another_name,
     r"{program}\.debug is not the debug file that {program} names: its \.gnu_debuglink names "
     r"refbump-another\.debug"),
    ("{tree}'s debug file with no DWARF",
     lambda d, tree: objcopy_in_place(split_files(d, tree)[1], "--strip-debug"),
     r"{program}\.debug holds no debug information"),
    ("{tree} with no build id", no_build_id, r"{program} has no build id"),
    ("{tree} no ELF file", lambda d, tree: write(split_files(d, tree)[0], "#!/bin/sh\nexit 2\n"),
     r"{program} is no ELF file"),
]


def other_tree(tree):
    return next(other for other in SPLIT_TREES if other != tree)


# (case, how dist/ is made faulty, what scripts/run must say)
FAULTY_DISTS = [
    ("SHA256SUMS names a file more", lambda d: append(f"{d}/SHA256SUMS", f"{'0' * 64}  refbump-extra\n"),
     r"run: .*SHA256SUMS names 'refbump-extra', which is none of the programs and debug files"),
    ("SHA256SUMS names a program twice", lambda d: append(f"{d}/SHA256SUMS", first_line(f"{d}/SHA256SUMS")),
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
    *((case.format(tree=tree, other=other_tree(tree)), then_sums(functools.partial(fault, tree=tree)),
       "check-dist: .*" + message.format(program=re.escape(PROGRAMS[tree])))
      for case, fault, message in CHECK_DIST_CASES for tree in SPLIT_TREES),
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


# (variable, the caller's value): none of them reaches the wine that
# scripts/run starts, nor its wineserver and wineboot. With a TMPDIR Debian
# 13's wine 10 does not start; the others would make another prefix, or run
# another wine.
WINE_SETTINGS_IGNORED = [
    ("TMPDIR", "{work}/TMPDIR for wine \u00fc"),
    ("WINEARCH", "win64"),
    ("WINELOADER", "/hostile/wine"),
    ("WINESERVER", "/hostile/wineserver"),
    ("WINEDLLOVERRIDES", "ucrtbase=n"),
    ("WINEDLLPATH", "/hostile/dlls"),
]


class Run(CopyTest):
    def run_script(self, dist, **settings):
        """scripts/run on dist, the stand-ins first on PATH, with an empty
        TMPDIR of its own (or the TMPDIR of settings), which it must leave
        empty: (exit status, both streams)."""
        tmpdir = settings.get("TMPDIR") or tempfile.mkdtemp(prefix="TMPDIR \u00fc & ", dir=self.workdir)
        status, output = self.copy.run([os.path.join(self.copy.root, "scripts", "run"), dist],
                                       env={"PATH": f"{self.copy.stand_ins}:{os.environ['PATH']}", "TMPDIR": tmpdir},
                                       **settings)
        left = sorted(os.listdir(tmpdir))
        self.assertFalse(left, f"scripts/run left {left} in its TMPDIR (exit status {status}):\n{output}")
        return status, output

    def test_a_run_stopped_while_wine_starts_says_so(self):
        """SIGQUIT (or another signal that stops it) to the run's group while
        wine starts its prefix: the run says that it was interrupted, not
        that wine could not start, and ends as the signal says."""
        good_dist(self.dist)
        starting = os.path.join(self.workdir, "wine is starting")
        with open(os.path.join(self.copy.stand_ins, "wineboot"), "w") as f:
            f.write(f"#!/bin/sh\n: >'{starting}'\nsleep 60\n")
        started = sessions.start([os.path.join(self.copy.root, "scripts", "run"), self.dist], cwd=self.copy.root,
                                 env={**self.copy.env, "PATH": f"{self.copy.stand_ins}:{os.environ['PATH']}"},
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 preexec_fn=lambda: signal.signal(signal.SIGQUIT, signal.SIG_DFL))
        self.addCleanup(sessions.end, started)
        deadline = time.monotonic() + 60
        while not os.path.exists(starting) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(starting), "wine never began to start")
        os.killpg(started.pid, signal.SIGQUIT)
        output = started.communicate(timeout=60)[0]
        self.assertIn("run: interrupted by SIGQUIT", output)
        self.assertNotIn("could not start wine", output)
        self.assertEqual(started.returncode, 128 + signal.SIGQUIT, output)

    def test_wine_is_given_none_of_the_callers_wine_settings(self):
        good_dist(self.dist)
        prefix = os.path.join(self.copy.root, "build", "run", "wineprefix")
        for name, value in WINE_SETTINGS_IGNORED:
            with self.subTest(name):
                value = value.format(work=self.workdir)
                if name == "TMPDIR":
                    os.makedirs(value)
                shutil.rmtree(os.path.join(self.copy.stand_ins, "wine-calls"), ignore_errors=True)
                status, output = self.run_script(self.dist, **{name: value})
                self.assertEqual(status, 0, output)
                calls = self.copy.wine_calls()
                self.assertIn("wine", [tool for tool, _ in calls], f"scripts/run started no wine:\n{output}")
                for tool, environment in calls:
                    # what the stand-in noted is the environment that run gave it
                    self.assertEqual(os.path.realpath(environment.get("WINEPREFIX", "")), os.path.realpath(prefix),
                                     f"{tool} was not given run's own prefix")
                    self.assertFalse(name in environment, f"{tool} was given the caller's {name}={value}")
                    # a HOME of the prefix's own, never the caller's
                    self.assertEqual(environment.get("HOME"), environment.get("WINEPREFIX", "") + ".home",
                                     f"{tool} was not given the prefix's own HOME")

    def test_a_wine_process_that_stop_cannot_end_fails_the_run(self):
        good_dist(self.dist)
        failing_stop(self.copy.root)
        status, output = self.run_script(self.dist)
        self.assertIn("wine-session: processes of the prefix are still running", output)
        self.assertNotEqual(status, 0, f"scripts/run passed although wine-session stop failed:\n{output}")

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
    def assertBuildFolders(self, environment):
        """TMPDIR and HOME lead to build/tmp and build/home, by paths that
        hold none of the checkout's marks (tools split them where they
        write them)."""
        with open(os.path.join(self.copy.stand_ins, "calls", environment["@call"], "folders")) as f:
            tmpdir, home = f.read().splitlines()
        self.assertEqual(tmpdir, os.path.join(os.path.realpath(self.copy.root), "build", "tmp"))
        self.assertEqual(home, os.path.join(os.path.realpath(self.copy.root), "build", "home"))
        for name in ("TMPDIR", "HOME"):
            self.assertRegex(environment[name], r"^[A-Za-z0-9/._-]+$", f"{name} holds a mark of the checkout's path")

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
                    self.assertBuildFolders(environment)
                self.assertFalse(os.path.exists(os.path.join(self.workdir, "destdir")), "cmake --install took DESTDIR")
                if make_dist_sums is None:
                    make_dist_sums = dist_sums(self.dist)
                self.assertEqual(dist_sums(self.dist), make_dist_sums)


    def setup_environment(self, settings, **env):
        """make setup with a stand-in setup that notes its environment and
        the cmake that its PATH finds: (that environment, that cmake)."""
        recorder = os.path.join(self.copy.stand_ins, "setup-recorder")
        with open(recorder, "w") as f:
            f.write('#!/bin/sh\nenv -0 >"$(dirname "$0")/setup-environment"\n'
                    'command -v cmake >"$(dirname "$0")/setup-cmake"\n')
        os.chmod(recorder, 0o755)
        status, output = self.copy.run(["make", *settings, f"SETUP={recorder}", "setup"], env=env)
        self.assertEqual(status, 0, output)
        with open(os.path.join(self.copy.stand_ins, "setup-environment"), "rb") as f:
            environment = dict(entry.decode().split("=", 1) for entry in f.read().split(b"\0") if entry)
        with open(os.path.join(self.copy.stand_ins, "setup-cmake")) as f:
            return environment, f.read().strip()

    def test_the_makefiles_own_tools_path_finds_debians_cmake(self):
        # the Makefile's TOOLS_PATH, not the tests': a cmake of the user's first on PATH
        hostile_bin = os.path.join(self.workdir, "hostile-bin")
        os.makedirs(hostile_bin)
        with open(os.path.join(hostile_bin, "cmake"), "w") as f:
            f.write("#!/bin/sh\nexit 97\n")
        os.chmod(os.path.join(hostile_bin, "cmake"), 0o755)
        settings = [setting for setting in self.copy.settings if not setting.startswith("TOOLS_PATH=")]
        environment, cmake = self.setup_environment(
            settings, PATH=f"{hostile_bin}:/usr/local/bin:/usr/local/sbin:{os.environ['PATH']}")
        self.assertEqual(environment["PATH"], DEBIAN_PATH, "the build's PATH is not Debian's folders alone")
        self.assertEqual(cmake, "/usr/bin/cmake")

    def test_setup_gets_the_users_download_settings(self):
        settings = {"REFBUMP_DEBIAN11_MIRROR": "http://mirror.example/debian 'x' &",
                    "REFBUMP_DEBIAN11_DEBS": f"{self.workdir}/debs \u00fc `q`",
                    "http_proxy": "http://proxy.example:3128", "https_proxy": "http://proxy.example:3129",
                    "no_proxy": "localhost,127.0.0.1"}
        environment, _ = self.setup_environment(self.copy.settings, **settings)
        for name, value in settings.items():
            with self.subTest(name):
                self.assertEqual(environment.get(name), value, f"setup was not given {name} as the user set it")

    def test_variables_on_makes_command_line_reach_no_tool(self):
        output = self.copy.make("dist", makefile_arguments=["CFLAGS=-O0 -g", "DESTDIR=/hostile", "WINEARCH=win64"])
        for arguments, environment in self.copy.calls():
            reached = sorted(name for name in ("CFLAGS", "DESTDIR", "WINEARCH") if name in environment)
            self.assertFalse(reached, f"cmake {' '.join(arguments)} was given make's {reached}")
            self.assertNotIn("CFLAGS=", environment.get("MAKEFLAGS", ""), "the tools' MAKEFLAGS hold make's variables")
        self.assertTrue(self.copy.calls(), output)


def moved(copy):
    """Moves the copy to another folder, as a user moves a checkout."""
    elsewhere = os.path.join(copy.workdir, "moved 'here'", "refbump")
    os.makedirs(os.path.dirname(elsewhere))
    before = os.path.realpath(copy.root)
    os.rename(copy.root, elsewhere)
    copy.root = elsewhere
    # configure names the paths that the tools see, every symlink resolved
    return (f"configure: build/linux64 was configured at {before}/build/linux64, not here "
            f"({os.path.realpath(elsewhere)}/build/linux64): configuring it afresh from its preset")


OTHERWISE = "configure: build/linux64 was configured otherwise since make configured it: configuring it afresh from its preset"
# (case, what changes after make configured the trees, what configure says):
# each must configure build/linux64 afresh (every tree, where the change
# is to a file that every tree reads).
CHANGED_SINCE_CONFIGURED = [
    ("the cache edited by hand",
     lambda copy: append(os.path.join(copy.root, "build", "linux64", "CMakeCache.txt"), "CMAKE_CXX_FLAGS:STRING=-O0\n"),
     OTHERWISE),
    ("CMakePresets.json changed", lambda copy: append(os.path.join(copy.root, "CMakePresets.json"), "\n"), OTHERWISE),
    ("a toolchain file changed",
     lambda copy: append(os.path.join(copy.root, "cmake", "linux32.cmake"), "# changed\n"), OTHERWISE),
    ("a cache with no record",
     lambda copy: os.remove(os.path.join(copy.root, "build", "linux64", ".configured")), OTHERWISE),
    ("the checkout moved", moved, None),
]


class Configure(CopyTest):
    def configured(self):
        """The stand-in cmake's configure calls since the last look."""
        calls = sorted(arguments for arguments, _ in self.copy.calls() if arguments[0] == "--preset")
        shutil.rmtree(os.path.join(self.copy.stand_ins, "calls"), ignore_errors=True)
        return calls

    def test_a_tree_configured_otherwise_is_configured_afresh(self):
        self.copy.make("build")
        first = self.configured()
        self.assertTrue(first and all("--fresh" in arguments for arguments in first),
                        f"make configured the new trees over what build/ held: {first}")
        self.copy.make("build")
        self.assertEqual(self.configured(), [["--preset", tree] for tree in sorted(("linux32", "linux64", "win32"))],
                         "make configured afresh a tree that it had configured itself")
        for case, change, message in CHANGED_SINCE_CONFIGURED:
            with self.subTest(case):
                message = change(self.copy) or message
                output = self.copy.make("build")
                self.assertIn(message, output)
                self.assertIn(["--preset", "linux64", "--fresh"], self.configured(),
                              f"{case}: build/linux64 was not configured afresh")
                # and then it is the one make left
                self.copy.make("build")
                self.assertIn(["--preset", "linux64"], self.configured())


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

    def test_the_recipes_read_makes_standard_input(self):
        """What a recipe reads (setup's sudo or apt-get asking) comes from
        make's own standard input, not from nothing."""
        result = subprocess.run(self.copy.make_command("setup"), cwd=self.copy.root, env=self.copy.env,
                                input="an answer\n", stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("setup read: an answer", result.stdout, "setup was not given make's standard input")

    def test_a_second_make_waits_for_the_first(self):
        with open(os.path.join(self.copy.root, "build", "slow-build"), "w"):
            pass
        command = self.copy.make_command("dist")
        first = sessions.start(command, cwd=self.copy.root, env=self.copy.env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(sessions.end, first)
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

    def test_an_interrupted_make_leaves_nothing_behind(self):
        build = os.path.join(self.copy.root, "build")
        with open(os.path.join(build, "interrupted-build"), "w"):
            pass
        self.addCleanup(end_processes, os.path.join(build, "left-processes"))
        # what a make that was killed left: a folder, and a compile's file
        left_by_a_killed_make = ["left by a killed make", "ccW8gQ2x.s"]
        os.makedirs(os.path.join(build, "tmp", left_by_a_killed_make[0]))
        open(os.path.join(build, "tmp", left_by_a_killed_make[1]), "w").close()
        # the checkout reached through a symlink, as a shell started there says
        link = os.path.join(self.workdir, "link")
        os.symlink(os.path.dirname(self.copy.root), link)
        reached = os.path.join(link, "refbump")
        # SIGINT as a terminal gives it: with its own action, whatever this
        # test's caller set (a background job ignores it, and its children too)
        started = sessions.start(self.copy.make_command("build"), cwd=reached, env={**self.copy.env, "PWD": reached},
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 text=True, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.addCleanup(sessions.end, started)
        deadline = time.monotonic() + 30
        while not os.path.exists(os.path.join(build, "interrupt-now")) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(os.path.join(build, "interrupt-now")), "the build never began")
        # Ctrl-C: SIGINT to make's process group
        os.killpg(started.pid, signal.SIGINT)
        try:
            # (a minute, on a busy machine: build-env gives what is left of
            # its build ten seconds, and then ends the wine processes)
            output = started.communicate(timeout=60)[0]
        except subprocess.TimeoutExpired as expired:
            left_running = {pid: command_of(pid) for pid in processes_in(self.copy.root)}
            said = expired.output.decode(errors="replace") if isinstance(expired.output, bytes) else expired.output
            self.fail(f"make did not end within 60 s of Ctrl-C; of the build, these still run: {left_running}; "
                      f"make said:\n{said}")
        self.assertNotEqual(started.returncode, 0, output)
        with open(os.path.join(build, "tmpdir-at-the-build")) as f:
            kept = [name for name in f.read().splitlines() if name in left_by_a_killed_make]
        self.assertFalse(kept, f"the build began with what a killed make left in build/tmp: {kept}")
        left = noted_processes(os.path.join(build, "left-processes"))
        self.assertEqual(len(left), 2)
        self.assertFalse([pid for pid in left if still_running(pid)],
                         f"a wine process of the checkout's is left after Ctrl-C:\n{output}")
        left_in_tmp = sorted(os.listdir(os.path.join(build, "tmp")))
        self.assertFalse(left_in_tmp, f"build/tmp holds what the make left: {left_in_tmp}")
        with open(os.path.join(build, "interrupted-tmpdir")) as f:
            self.assertFalse(os.path.exists(os.path.dirname(f.read().strip())), "the make's folder in /tmp is left")

    def test_a_signal_to_make_or_its_group_ends_the_whole_build(self):
        """SIGTERM, SIGINT, SIGHUP or SIGQUIT to make's PID alone (a process
        manager's stop, kill of make's PID: GNU make passes on SIGTERM alone),
        SIGHUP and SIGQUIT to its group (a closed terminal, Ctrl-\\), Ctrl-C
        twice (the second as the clean-up runs): make ends by that signal,
        and within seconds no process of the build runs, the lock is free,
        and nothing is left in build/tmp or /tmp."""
        build = os.path.join(self.copy.root, "build")
        # (whatever of a build that a faulty make left, this test ends)
        self.addCleanup(lambda: [end_processes_by_pid(pid) for pid in processes_in(self.copy.root)])
        hung = []  # (after a make that did not end, the others are not tried)
        cases = [("SIGTERM to make's PID", False, signal.SIGTERM),
                 ("SIGHUP to make's group", True, signal.SIGHUP),
                 ("SIGQUIT to make's group", True, signal.SIGQUIT),
                 ("SIGINT to make's PID", False, signal.SIGINT),
                 ("SIGHUP to make's PID", False, signal.SIGHUP),
                 ("SIGQUIT to make's PID", False, signal.SIGQUIT),
                 # (the second as build-env ends the wine processes)
                 ("Ctrl-C twice", True, signal.SIGINT)]
        for name, to_group, signal_number in cases:
            if hung:
                break
            with self.subTest(name):
                for left in ("interrupt-now", "interrupted-tmpdir"):
                    if os.path.exists(os.path.join(build, left)):
                        os.remove(os.path.join(build, left))
                with open(os.path.join(build, "interrupted-build"), "w"):
                    pass
                # (in the first case, a process that ignores the signal: it
                # waits out the 10 s; and one that cleans up once asked to end)
                stubborn = os.path.join(build, "stubborn-process")
                tidied = os.path.join(build, "tidied")
                if os.path.exists(tidied):
                    os.remove(tidied)
                if name != cases[0][0]:
                    if os.path.exists(stubborn):
                        os.remove(stubborn)
                else:
                    with open(stubborn, "w"):
                        pass
                self.addCleanup(end_processes, os.path.join(build, "left-processes"))
                started = sessions.start(self.copy.make_command("build"), cwd=self.copy.root, env=self.copy.env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, text=True,
                                         preexec_fn=lambda: [signal.signal(s, signal.SIG_DFL) for s in (
                                             signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGTERM)])
                self.addCleanup(sessions.end, started)
                deadline = time.monotonic() + 60
                while not os.path.exists(os.path.join(build, "interrupt-now")) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertTrue(os.path.exists(os.path.join(build, "interrupt-now")), "the build never began")
                stopping = os.path.join(self.copy.stand_ins, "stopping")
                if name == "Ctrl-C twice":
                    with open(os.path.join(self.copy.stand_ins, "slow-stop"), "w"):
                        pass
                (os.killpg if to_group else os.kill)(started.pid, signal_number)
                if name == "Ctrl-C twice":
                    deadline = time.monotonic() + 30
                    while not os.path.exists(stopping) and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertTrue(os.path.exists(stopping), "build-env never began to end the wine processes")
                    os.killpg(started.pid, signal_number)
                try:
                    output = started.communicate(timeout=30)[0]
                except subprocess.TimeoutExpired:
                    # (the build, in a session of its own, too: it holds make's output)
                    for kill, pid in [(os.killpg, started.pid),
                                      *((os.kill, pid) for pid in processes_in(self.copy.root))]:
                        try:
                            kill(pid, signal.SIGKILL)
                        except ProcessLookupError:
                            pass  # (ended meanwhile)
                    started.wait()
                    started.stdout.close()
                    # (and the folder in /tmp of the make so killed)
                    with open(os.path.join(build, "interrupted-tmpdir")) as f:
                        shutil.rmtree(os.path.dirname(f.read().strip()), ignore_errors=True)
                    hung.append(name)
                    self.fail(f"make did not end within 30 s of {name}")
                # (make ends by SIGTERM and SIGHUP themselves; for SIGQUIT it
                # names its recipe's status, which build-env gave as the signal's)
                self.assertTrue(started.returncode == -signal_number or
                                f"build-env] Error {128 + signal_number}" in output,
                                f"make did not end by the signal (status {started.returncode}):\n{output}")
                # what of the build runs: a process at work in the copy
                deadline = time.monotonic() + 10
                while processes_in(self.copy.root) and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(processes_in(self.copy.root), [], f"the build still runs 10 s after {name}:\n{output}")
                if name == cases[0][0]:
                    self.assertTrue(os.path.exists(tidied), "a process of the build was killed before it could "
                                                            "clean up after itself, with no SIGTERM first")
                lock = subprocess.run(["flock", "-n", os.path.join(build, ".lock"), "true"], timeout=30)
                self.assertEqual(lock.returncode, 0, "the lock is still held")
                self.assertFalse([pid for pid in noted_processes(os.path.join(build, "left-processes"))
                                  if still_running(pid)], f"a wine process of the checkout's is left:\n{output}")
                left_in_tmp = sorted(os.listdir(os.path.join(build, "tmp")))
                self.assertFalse(left_in_tmp, f"build/tmp holds what the make left: {left_in_tmp}")
                with open(os.path.join(build, "interrupted-tmpdir")) as f:
                    self.assertFalse(os.path.exists(os.path.dirname(f.read().strip())),
                                     "the make's folder in /tmp is left")

    def test_sigterm_to_make_during_make_run(self):
        """SIGTERM to make's PID as make run's wine starts: the run says that
        it was interrupted, make ends by the signal, no process of the build
        runs within seconds, the lock is free and make's /tmp folder gone."""
        starting = os.path.join(self.workdir, "wine is starting")
        with open(os.path.join(self.copy.stand_ins, "wineboot"), "w") as f:
            f.write(f"#!/bin/sh\n: >'{starting}'\nsleep 60\n")
        self.addCleanup(lambda: [end_processes_by_pid(pid) for pid in processes_in(self.copy.root)])
        started = sessions.start(self.copy.make_command("run"), cwd=self.copy.root, env=self.copy.env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 preexec_fn=lambda: signal.signal(signal.SIGTERM, signal.SIG_DFL))
        self.addCleanup(sessions.end, started)
        deadline = time.monotonic() + 60
        while not os.path.exists(starting) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(starting), "make run never began to start wine")
        made_folders = {folder for folder in glob.glob("/tmp/refbump.*")
                        if os.path.realpath(os.path.join(folder, "home")).startswith(os.path.realpath(self.copy.root))}
        self.assertTrue(made_folders, "make has no folder in /tmp")
        os.kill(started.pid, signal.SIGTERM)
        try:
            output = started.communicate(timeout=30)[0]
        except subprocess.TimeoutExpired:
            self.fail("make did not end within 30 s of SIGTERM to its PID")
        self.assertEqual(started.returncode, -signal.SIGTERM, output)
        self.assertIn("run: interrupted by SIGTERM", output)
        deadline = time.monotonic() + 10
        while processes_in(self.copy.root) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(processes_in(self.copy.root), [], f"the build still runs 10 s after SIGTERM:\n{output}")
        lock = subprocess.run(["flock", "-n", os.path.join(self.copy.root, "build", ".lock"), "true"], timeout=30)
        self.assertEqual(lock.returncode, 0, "the lock is still held")
        self.assertFalse([folder for folder in made_folders if os.path.exists(folder)], "make's folder in /tmp is left")

    def test_what_a_killed_make_left_in_tmp_goes(self):
        """The /tmp folders that killed makes of this checkout left (their
        home leads into its build/: its own, a test's copy's) are removed
        by the next make; another checkout's (one beside it whose name
        begins with its own among them), one that is no folder of a make,
        and (as root) another user's, are kept."""
        build = os.path.realpath(os.path.join(self.copy.root, "build"))
        cases = [("own", f"{build}/home", True), ("copy's", f"{build}/tmp/a copy/refbump/build/home", True),
                 ("another checkout's", f"{os.path.realpath(self.workdir)}/other/refbump/build/home", False),
                 ("the checkout's beside it", f"{os.path.dirname(build)}-old/build/home", False),
                 ("no make's", None, False)]
        if os.geteuid() == 0:
            cases.append(("another user's", f"{build}/home", False))
        folders = {}
        for name, home, removed in cases:
            folder = tempfile.mkdtemp(prefix="refbump.", dir="/tmp")
            self.addCleanup(shutil.rmtree, folder, True)
            if home:
                os.symlink(home, os.path.join(folder, "home"))
            if name == "another user's":
                os.lchown(os.path.join(folder, "home"), 65534, 65534)
                os.chown(folder, 65534, 65534)
            folders[name] = folder
        # and the folder of the server of a test's prefix that such a make
        # left in build/tmp, which that make's clean-up would have removed
        server = server_folder(os.path.join(self.copy.root, "build", "tmp", "a test", "wineprefix"))
        self.addCleanup(shutil.rmtree, server, True)
        self.copy.make("build")
        left = {name: os.path.exists(folder) for name, folder in folders.items()}
        self.assertEqual(left, {name: not removed for name, _, removed in cases})
        self.assertFalse(os.path.exists(server), f"the wine server's folder {server} of a prefix in build/tmp is left")

    def test_a_wine_process_that_cannot_be_ended_fails_make(self):
        failing_stop(self.copy.root)
        status, output = self.copy.run(self.copy.make_command("build"))
        self.assertIn("wine-session: processes of the prefix are still running", output)
        self.assertNotEqual(status, 0, f"make passed although a wine process of the checkout's was left:\n{output}")

    def test_a_process_left_by_make_holds_no_lock(self):
        with open(os.path.join(self.copy.root, "build", "leave-a-process"), "w"):
            pass
        self.addCleanup(end_processes, os.path.join(self.copy.root, "build", "left-process"))
        self.copy.make("build")
        os.remove(os.path.join(self.copy.root, "build", "leave-a-process"))
        left = noted_processes(os.path.join(self.copy.root, "build", "left-process"))
        self.assertTrue(left and all(map(still_running, left)), "the first make left no process")
        try:
            status, output = sessions.run(self.copy.make_command("build"), timeout=60, cwd=self.copy.root,
                                          env=self.copy.env, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            self.fail("a process that make left holds the lock: the second make still waited after 60 s")
        self.assertEqual(status, 0, output)
        self.assertNotIn("another make is running", output, "a process that make left holds the lock")
        # (it outlives any make: only one that waited for it would see it end)
        self.assertTrue(all(map(still_running, left)),
                        "the second make waited for the processes that the first left to end")


def failing_stop(root):
    """The copy's scripts/wine-session as a stand-in whose stop and
    stop-under fail, as when a process of the prefix cannot be ended; start
    succeeds."""
    with open(os.path.join(root, "scripts", "wine-session"), "w") as f:
        f.write('#!/bin/sh\ncase "$1" in\nstart) exit 0 ;;\n'
                '*) echo "wine-session: processes of the prefix are still running: 4242" >&2; exit 1 ;;\nesac\n')


def end_processes_by_pid(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def processes_in(folder):
    """The PIDs of the processes (zombies aside) whose working folder is
    folder or one inside it."""
    real = os.path.realpath(folder)
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                cwd = os.readlink(f"/proc/{entry}/cwd")
            except OSError:
                continue
            if (cwd == real or cwd.startswith(real + "/")) and running(int(entry)):
                found.append(int(entry))
    return found


def command_of(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "(ended)"


def running(pid):
    """Whether the process runs (a zombie, ended but not reaped, does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def noted_processes(pid_file):
    """The processes that the stand-in build noted in pid_file, "PID:START"
    a word (START its start time as /proc gives it: once a process has
    ended, its PID may be another's), or none if it is not there."""
    if not os.path.exists(pid_file):
        return []
    with open(pid_file) as f:
        return [tuple(int(part) for part in word.split(":")) for word in f.read().split()]


def still_running(noted):
    """Whether the noted process (PID, START) runs: that PID, started then."""
    pid, start = noted
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return False
    return fields[0] != "Z" and int(fields[19]) == start


def end_processes(pid_file):
    """Ends the processes that pid_file notes, if it is there and they run."""
    for noted in noted_processes(pid_file):
        if still_running(noted):
            try:
                os.kill(noted[0], signal.SIGKILL)
            except ProcessLookupError:
                pass


# (case, the last folder of the checkout's path, what make must name)
REFUSED_PATHS = [
    ("semicolon", "a;b", r"a ';', which CMake takes as a list separator"),
    ("dollar", "a$b", r"a '\$', which CMake cannot pass to the compiler and linker"),
    ("double quote", 'a"b', "a '\"'"), ("backslash", "a\\b", r"a '\\'"), ("colon", "a:b", "a ':'"),
    ("bracket", "a[b", r"a '\['"), ("closing bracket", "a]b", r"a '\]'"), ("hash", "a#b", "a '#'"),
    ("star", "a*b", r"a '\*'"), ("question mark", "a?b", r"a '\?'"), ("equals", "a=b", "a '='"),
    ("tab", "a\tb", r"a control character \(0x09\)"), ("newline", "a\nb", r"a control character \(0x0a\)"),
    ("less than", "a<b", "a '<'"), ("greater than", "a>b", "a '>'"), ("caret", "a^b", r"a '\^'"),
    ("brace", "a{b", r"a '\{'"), ("closing brace", "a}b", r"a '\}'"), ("bar", "a|b", r"a '\|'"),
    ("too long", "l" * 200, r"is \d+ characters long: at most 200 fit"),
]
# (case, the folder that the user's path names, the folder it leads to,
# what make must name): a checkout reached through a symlink, refused when
# either path holds a character that the build cannot take.
REFUSED_THROUGH_A_SYMLINK = [
    ("real folder with a dollar", "link", "a$b", r"the checkout's real path \(its symlinks resolved\) has a '\$'"),
    ("real folder with a semicolon", "link", "a;b", r"the checkout's real path \(its symlinks resolved\) has a ';'"),
    ("symlink with a dollar", "a$b", "plain", r"the checkout's path has a '\$'"),
]


class Refusals(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="refbump-make-")
        self.addCleanup(shutil.rmtree, self.workdir, True)

    def assertRefusedBeforeAnything(self, copy, message, *arguments, cwd=None, **env):
        status, output = copy.run([*copy.make_command("run"), *arguments], cwd=cwd, env=env)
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
                self.assertIn(os.path.realpath(copy.root) if "\n" not in folder else "refbump", output)
                self.assertEqual(os.listdir(os.path.join(copy.root, "build")), ["sysroot"], "make made something")

    def test_a_path_through_a_symlink(self):
        for case, link, real, message in REFUSED_THROUGH_A_SYMLINK:
            with self.subTest(case):
                copy = ProjectCopy(os.path.join(self.workdir, case), parent=real)
                os.symlink(real, os.path.join(self.workdir, case, link))
                reached = os.path.join(self.workdir, case, link, "refbump")
                # as a shell started there says where it is
                self.assertRefusedBeforeAnything(copy, message, cwd=reached, PWD=reached)

    def test_the_longest_path_is_taken_and_one_more_is_refused(self):
        # the length of the real path, which the tools work in, also when a
        # short symlink leads there
        for length, through_a_symlink, refused in ((200, False, False), (201, False, True), (201, True, True)):
            with self.subTest(length=length, through_a_symlink=through_a_symlink):
                parent = os.path.join(os.path.realpath(self.workdir), f"{length}{'s' if through_a_symlink else ''}")
                folder = "l" * (length - len(parent) - len("//refbump"))
                copy = ProjectCopy(parent, parent=folder)
                self.assertEqual(len(os.path.realpath(copy.root)), length)
                reached = {}
                if through_a_symlink:
                    link = os.path.join(parent, "s")
                    os.symlink(folder, link)
                    reached = {"cwd": os.path.join(link, "refbump"), "PWD": os.path.join(link, "refbump")}
                if refused:
                    self.assertRefusedBeforeAnything(copy, f"is {length} characters long: at most 200 fit", **reached)
                else:
                    copy.make("setup")

    def test_a_checkout_with_windows_line_endings(self):
        copy = ProjectCopy(os.path.join(self.workdir, "crlf"))
        for folder, _, names in os.walk(copy.root):
            for name in names:
                path = os.path.join(folder, name)
                if not os.path.islink(path) and "build" not in os.path.relpath(path, copy.root).split(os.sep):
                    with open(path, "rb") as f:
                        text = f.read()
                    with open(path, "wb") as f:
                        f.write(text.replace(b"\n", b"\r\n"))
        output = self.assertRefusedBeforeAnything(copy, r"the checkout's files have Windows line endings \(CR LF\)")
        self.assertIn("git config core.autocrlf false", output)
        self.assertNotIn("invalid option", output)

    def test_one_script_with_windows_line_endings(self):
        copy = ProjectCopy(os.path.join(self.workdir, "crlf-one"))
        path = os.path.join(copy.root, "scripts", "configure")
        with open(path, "rb") as f:
            text = f.read()
        with open(path, "wb") as f:
            f.write(text.replace(b"\n", b"\r\n"))
        output = self.assertRefusedBeforeAnything(copy, r"the checkout's files have Windows line endings \(CR LF\)"
                                                        r".*: scripts/configure; check them out again")
        self.assertIn("git config core.autocrlf false", output)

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
        message = f"the checkout is on {re.escape(os.path.realpath(mount))}, which is mounted noexec"
        elsewhere = os.path.join(self.workdir, "elsewhere")
        os.makedirs(elsewhere)
        for way, cwd, arguments in (("in the checkout", None, ()),
                                    ("make -f from another folder", elsewhere,
                                     ("-f", os.path.join(copy.root, "Makefile")))):
            with self.subTest(way):
                self.assertRefusedBeforeAnything(copy, message, *arguments, cwd=cwd)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("mkfs.exfat") and shutil.which("mount.exfat-fuse"),
                         "needs root, mkfs.exfat and mount.exfat-fuse: mounts an exfat file system")
    def test_a_checkout_on_a_file_system_without_symlinks(self):
        image = os.path.join(self.workdir, "exfat.img")
        with open(image, "wb") as f:
            f.truncate(64 << 20)
        subprocess.run(["mkfs.exfat", image], check=True, capture_output=True, timeout=30)
        device = subprocess.run(["losetup", "--find", "--show", image], check=True, capture_output=True,
                                text=True, timeout=30).stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", device], timeout=30)
        mount = os.path.join(self.workdir, "exfat")
        os.makedirs(mount)
        subprocess.run(["mount.exfat-fuse", device, mount], check=True, capture_output=True, timeout=30)
        # (lazily: a process of the refused make may still be leaving it, on a busy machine)
        self.addCleanup(subprocess.run, ["umount", "-l", mount], timeout=30)
        copy = ProjectCopy(mount, sysroot=False)
        self.assertRefusedBeforeAnything(copy, f"the checkout is on {re.escape(os.path.realpath(mount))}, a [a-z]+ "
                                               "file system, which holds no symbolic links")

    @unittest.skipUnless(os.geteuid() == 0, "needs root: makes a user whose group is not their id")
    def test_the_owner_whose_group_is_not_their_id(self):
        # as on systems whose users share one group (100, users)
        uid, gid = 54321, 100
        # in /tmp, which any user can reach (the build's TMPDIR is its own)
        parent = tempfile.mkdtemp(prefix="refbump-make-", dir="/tmp")
        self.addCleanup(shutil.rmtree, parent, True)
        copy = ProjectCopy(parent)
        subprocess.run(["chown", "-R", f"{uid}:{gid}", parent], check=True, timeout=30)
        status, output = copy.run(["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups",
                                   *copy.make_command("setup")])
        self.assertEqual(status, 0, output)
        self.assertIn("setup-stand-in ran", output)


class FullDisk(unittest.TestCase):
    """A make that fails on a full checkout disk, as the tree is configured
    or compiled, names the checkout's file system and its free space, not
    the clock, nor the /tmp that the compiler's words name; a make that
    fails with room on the disk does not. Nearly full is named too: a
    compiler removes the output that it could not write, which leaves some
    megabytes free; and so is a disk with room for data but no inode left."""

    @unittest.skipUnless(os.geteuid() == 0, "needs root: mounts a small file system")
    def test_a_full_disk_is_named(self):
        workdir = tempfile.mkdtemp(prefix="refbump-make-")
        self.addCleanup(shutil.rmtree, workdir, True)
        # (the copy's files, and a thousand for its build's and the stand-ins')
        inodes = 1000
        for folder, folders, files in os.walk(OPTIONS.source):
            if folder == OPTIONS.source:
                folders[:] = [name for name in folders if name not in ("build", "dist", ".git")]
            inodes += len(folders) + len(files)
        # (case, the tmpfs's options, the step that fills it and how, and
        # the least KiB that must be left free as make ends: none, some
        # megabytes (a nearly full disk), more than a build's worth)
        cases = [("at configure", "size=8m", "configure", 0),
                 ("at compile", "size=8m", "compile", 0),
                 ("at compile, the output removed", "size=8m", "compile removed", 1024),
                 ("at compile, no inode left", f"size=256m,nr_inodes={inodes}", "compile inodes", 200 * 1024)]
        for case, options, filling, least_free in cases:
            with self.subTest(case):
                mount = os.path.join(workdir, f"klein {case} 'q' &")
                os.makedirs(mount)
                subprocess.run(["mount", "-t", "tmpfs", "-o", options, "refbump-full", mount], check=True, timeout=30)
                self.addCleanup(subprocess.run, ["umount", "-l", mount], timeout=30)
                copy = ProjectCopy(mount)
                with open(os.path.join(copy.root, "build", "full-disk-at"), "w") as f:
                    f.write(filling)
                status, output = copy.run(copy.make_command("build"))
                self.assertNotEqual(status, 0, output)
                self.assertIn("No space left on device", output, "the stand-in did not fill the disk")
                named = re.search(f"refbump: the checkout's file system, mounted on {re.escape(os.path.realpath(mount))}, "
                                  f"is full or nearly so: ([0-9]+) KiB and [0-9]+ inodes free, which may be why make "
                                  f"failed", output)
                self.assertTrue(named, f"a make that failed {case} does not name the checkout's file system:\n{output}")
                self.assertGreaterEqual(int(named[1]), least_free, f"the disk {case} was not left as the case needs")
        copy = ProjectCopy(workdir)
        with open(os.path.join(copy.root, "build", "failing-build"), "w") as f:
            f.write("with room\n")
        status, output = copy.run(copy.make_command("build"))
        self.assertIn("a failing build", output)
        self.assertNotEqual(status, 0, output)
        self.assertNotIn("file system", output, "a make that failed with room on the disk was said to be full")


def server_folder(prefix):
    """A folder in /tmp as Debian's wine makes it for the server of prefix
    (which it names in the prefix's file "wineserver"): its path."""
    os.makedirs(prefix)
    folder = subprocess.run(["mktemp", "-d", "/tmp/wine-XXXXXX"], check=True, capture_output=True, text=True,
                            timeout=30).stdout.strip()
    with open(os.path.join(prefix, "wineserver"), "w") as f:
        f.write(os.path.basename(folder))
    os.mkdir(os.path.join(folder, "server-fe00-1234"))
    return folder


class Clean(CopyTest):
    def test_clean_and_distclean_leave_no_wine_servers_folder_in_tmp(self):
        """The prefixes' servers' folders in /tmp go with the prefixes."""
        for goal in ("clean", "distclean"):
            with self.subTest(goal):
                folders = [server_folder(os.path.join(self.copy.root, "build", tree, "wineprefix"))
                           for tree in ("win32", "run")]
                for folder in folders:
                    self.addCleanup(shutil.rmtree, folder, True)
                self.copy.make(goal)
                left = [folder for folder in folders if os.path.exists(folder)]
                self.assertFalse(left, f"make {goal} left the wine servers' folders {left} in /tmp")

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

    def test_distclean_after_a_build_removes_dist_and_build(self):
        self.copy.make()
        self.assertEqual(set(os.listdir(self.dist)), DIST_FILES)
        self.copy.make("distclean")
        self.assertFalse(os.path.exists(self.dist), "make distclean left dist/")
        self.assertFalse(os.path.exists(os.path.join(self.copy.root, "build")), "make distclean left build/")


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
    unittest.main(argv=[sys.argv[0], *rest], testRunner=cut_off.Runner)


if __name__ == "__main__":
    main()
