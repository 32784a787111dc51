#!/usr/bin/env python3
"""What make and make run promise, proven on a copy of the project, never on
the user's own dist/.

    make_test.py --source DIR --sysroot SYSROOT [--fault FAULT [--case NAME]] [unittest args]

The copy (the project less build/ and dist/) runs its own Makefile and
scripts, with stand-ins for the tools that would build, test or run the real
programs, in the copy, where its make's namespace sees them (given to make
on its command line: CMAKE, CTEST, SETUP, and TOOLS_PATH with the
stand-ins before Debian's folders):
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
The copy's build/sysroot holds SYSROOT's files (linked), for its
scripts/buildinfo. The copy stands at a path with a space, letters beyond
ASCII, a quote, an '&' and a backtick, as a user's checkout may.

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
ignores, once, and dist/ is the same; the build's TMPDIR and HOME are
build/tmp and build/home, it sees no user's runtime folder, its setup
reaches a packages' folder outside the checkout, and make verify's DIST is
taken from make's command line as written. Configure: a tree configured
otherwise since make last did is configured afresh. Starting: make from
another folder (-f, -C), and two makes at once, one after the other; the
Makefile's own setup installs before the namespace, and not for make
clean; however make is stopped or killed, nothing of its build is left.
Namespace: any path, and a moved checkout configured as it was. InPlace:
REFBUMP_IN_PLACE or a system that refuses namespaces: one line saying
why, the build at the real path, the paths that the tools cannot take
refused, a moved checkout configured afresh. Refusals: a checkout of
another user or on a noexec file system or one without symbolic links
(as root), CR LF files and MAKEFILES, refused before anything runs. Clean:
make clean keeps the downloaded packages, make distclean removes build/ and
dist/. BuildTmp: a second make, which waits for the lock, leaves the
running make's files in build/tmp; a make that failed leaves build/tmp
empty, and the next says nothing of a stopped make. ReadOnlySystem: as
root, the build writes into none of the system's top folders. Mirror: a
fresh checkout's make fetches Debian 11's packages from a mirror that the
test serves on 127.0.0.1, and makes the tree's sysroot. Where the system
refuses namespaces, the copies build in place and the cases that prove the
namespace skip; ReadOnlySystem and Mirror, which mount in a mount
namespace of their own, need root.

--fault puts one fault into the copy's Makefile or scripts (FAULTS, each
with what it breaks), for the fixtures linux64.make.faulty.*; --case NAME
runs the one entry NAME of the tables of faulty dists and of hostile
environments, where a fixture's fault shows. CTest runs the
classes as linux64.make (Dist Check Clean FullDisk), .make.run (Run),
.make.shells (Environment Configure), .make.starting (Starting Refusals),
.make.namespace (Namespace), .make.in-place (InPlace), .make.tmp
(BuildTmp) and .make.system (ReadOnlySystem Mirror).
"""
import argparse
import atexit
import functools
import glob
import hashlib
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

import cut_off
import namespaces
import refused_calls
import sessions
import sysroot_test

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
    # make clean removes the downloaded packages too
    "clean-all": ("Makefile", "find build -mindepth 1 -maxdepth 1 ! -name debian11-debs ! -name .lock -exec rm -rf {} +",
                  "rm -rf build"),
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
    # the owner compared with the user's group
    "owner-by-group": ("scripts/build-env", '[ "$owner" != "$(id -u)" ]', '[ "$owner" != "$(id -g)" ]'),
    # noexec judged where make was started, not at the checkout
    "noexec-by-pwd": ("scripts/build-env", 'findmnt -n -o OPTIONS -T "$checkout"', 'findmnt -n -o OPTIONS -T "$PWD"'),
    # braces let through
    "braces-allowed": ("scripts/build-env", 'allowed_marks=" ', 'allowed_marks="{} '),
    # a path of exactly the longest length refused
    "length-at-limit-refused": ("scripts/build-env", '[ "${#path}" -gt "$max_length" ]',
                                '[ "${#path}" -ge "$max_length" ]'),
    # tools of /usr/local first
    "local-bin-first": ("Makefile", "TOOLS_PATH = /usr/sbin", "TOOLS_PATH = /usr/local/bin:/usr/sbin"),
    # a changed toolchain file not seen
    "toolchains-unsummed": ("scripts/configure", " CMakePresets.json cmake/*.cmake", " CMakePresets.json"),
    # a changed preset not seen
    "presets-unsummed": ("scripts/configure", " CMakePresets.json cmake/*.cmake", " cmake/*.cmake"),
    # a cache made at another path taken by its sums
    "moved-unseen": ("scripts/configure", 'elif [ "$(cache_folder)" != "$here" ]; then', "elif false; then"),
    # make run's wine given the build's HOME
    "run-home-kept": ("scripts/run", 'export HOME="$PWD/build/run/wineprefix.home"\n', ""),
    # make run passed when wine's processes were left
    "run-stop-failure-passed": ("scripts/run", "scripts/wine-session stop || exit 1", "scripts/wine-session stop"),
    # a file system that holds no symbolic links let through
    "symlinks-unprobed": ("scripts/build-env", 'if ! ln -sfn . "$checkout/build/.symlink-probe" 2>/dev/null; then',
                          "if false; then"),
    # build-env given the recipe's shell for its parent, whose own death no signal tells it
    "no-exec": ("Makefile", "+@exec /usr/bin/setpriv ", "+@/usr/bin/setpriv "),
    # build-env left running, its build with it, when make is killed
    "no-parent-death-signal": ("Makefile", "/usr/bin/setpriv --pdeathsig KILL -- bash", "bash"),
    # setup's packages step run for make clean and distclean too
    "packages-for-clean": ("scripts/build-env", "    clean | distclean) ;;\n    *)\n      if [ -n \"$in_place\" ]",
                           "    never) ;;\n    *)\n      if [ -n \"$in_place\" ]"),
    # setup's packages step given the lock, which a service that it starts would keep
    "setup-holds-lock": ("scripts/build-env", "scripts/setup --packages-only {lock}>&- </dev/null",
                         "scripts/setup --packages-only </dev/null"),
    # what the build left in its /tmp kept until the next make
    "tmp-left": ("scripts/build-env", 'if [ "$status" -le 128 ]; then\n  empty_tmp\nfi', ""),
    # the users' runtime folders given to the build, read-only
    "run-user-kept": ("scripts/build-env", "  namespace+=(--tmpfs /run/user)\n", "  :\n"),
    # make's own expansion of DIST ('$(x)' of the name gone)
    "dist-expanded": ("Makefile", "$(if $(filter command line,$(origin DIST)),$(value DIST))", "$(DIST)"),
    # the namespace made before setup's packages step alone, as they were
    "namespace-before-packages": ("scripts/build-env", "      look_at_namespace\n      break", "      break"),
    # the second make given no standard input
    "no-stdin": ("scripts/build-env", '  {lock}>&- || status=$?', '  {lock}>&- </dev/null || status=$?'),
    # the build's processes in the system's PID namespace, where what make leaves outlives it
    "no-pid-namespace": ("scripts/build-env", "--unshare-pid --die-with-parent", "--die-with-parent"),
    # the namespace left running when build-env is killed
    "namespace-outlives-make": ("scripts/build-env", "--unshare-pid --die-with-parent", "--unshare-pid"),
    # the build given the system's /tmp
    "system-tmp": ("scripts/build-env", '--bind "$checkout/build/tmp" /tmp', "--bind /tmp /tmp"),
    # what a killed make left in the build's /tmp kept for the next make
    "kept-tmp": ("scripts/build-env", 'if [ -n "$(ls -A build/tmp)" ]; then', "if false; then"),
    # build/tmp emptied before the lock (the emptying moved above it): a make
    # that waits deletes the running one's files
    "tmp-emptied-before-lock": ("scripts/build-env", "exec {lock}>>build/.lock\n",
                                'if [ -n "$(ls -A build/tmp)" ]; then\n'
                                '  echo "refbump: emptying build/tmp of what a make that was stopped left there"\n'
                                "  find build/tmp -mindepth 1 -delete\nfi\nexec {lock}>>build/.lock\n"),
    # build/tmp emptied only after a make that passed, not one that failed
    "failed-make-tmp-kept": ("scripts/build-env", 'if [ "$status" -le 128 ]; then\n  empty_tmp',
                             'if [ "$status" -eq 0 ]; then\n  empty_tmp'),
    # the system's top folders bound writable
    "system-writable": ("scripts/build-env", 'namespace+=(--ro-bind-try "$top" "$top")',
                        'namespace+=(--bind-try "$top" "$top")'),
    # the build given no network: the sysroot's packages cannot be fetched
    "no-network": ("scripts/build-env", "--unshare-pid --die-with-parent",
                   "--unshare-pid --unshare-net --die-with-parent"),
    # the lock given to the build, which a process that outlives make keeps
    "lock-inherited": ("scripts/build-env", '  {lock}>&- || status=$?', '  || status=$?'),
    # the build given the user's environment, with the build's own on top
    "user-environment": ("scripts/build-env", 'env -i "${build_env[@]}" "${settings[@]}" "${run[@]}"',
                         'env "${build_env[@]}" "${settings[@]}" "${run[@]}"'),
    # the build in place, though the system gives it a namespace
    "never-a-namespace": ("scripts/build-env", 'if [ -n "${REFBUMP_IN_PLACE:-}" ]; then', "if true; then"),
    # a system that refuses a namespace taken as one that gives it
    "refusal-unseen": ("scripts/build-env", "elif ! refused=$(try_namespace", "elif false && ! refused=$(try_namespace"),
    # before setup has installed bubblewrap, the namespace taken as given
    "no-probe-before-bubblewrap": ("scripts/build-env", '    env -i "${namespace[@]}" -- true\n  elif',
                                   '    env -i "${namespace[@]}" -- true\n  elif true; then\n    :\n  elif'),
    # a path's first mark alone named, the next one at the next try
    "one-mark-a-try": ("scripts/build-env", "    esac\n  done\n  if [ \"${#path}\"", "    esac\n    break\n  done\n  if [ \"${#path}\""),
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
# The folders that its TMPDIR and HOME are, by device and inode (the paths
# are the namespace's).
stat -L -c %d:%i -- "${TMPDIR:-/tmp}" "$HOME" >"$call/folders"
# The users' runtime folders that it sees (wine would take its user's).
ls -A /run/user >"$call/run-user" 2>/dev/null
# a disk that fills as the tree is configured or built, while
# build/full-disk-at names the step, and after it how: the file that was
# being written is left, or with "removed" removed (as GCC removes its
# output when a write fails), or with "inodes" empty files take every inode
# (in the copy's build/tmp, which is the namespace's /tmp: in place, TMPDIR
# is the system's, which no test may fill)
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
# The build's /tmp, where a compiler writes its temporary files: in the
# namespace, where the checkout is /refbump, the system's /tmp as the
# namespace gives it; in place the copy's own build/tmp, which the test
# removes with the copy (the system's /tmp is no test's to leave files in).
case "$(pwd)" in
/refbump) tmp=${TMPDIR:-/tmp} ;;
*) tmp=build/tmp ;;
esac
case "$1" in
--list-presets*) exec "$REAL_CMAKE" "$@" ;;
--preset)
  mkdir -p "build/$2"
  if [ "$(cut -d' ' -f1 build/full-disk-at 2>/dev/null)" = configure ]; then full_disk "build/$2/CMakeCache.txt"; fi
  printf '# configured by the stand-in\nCMAKE_CACHEFILE_DIR:INTERNAL=%s\n' "$(pwd -P)/build/$2" >"build/$2/CMakeCache.txt"
  ;;
--build)
  echo "begin $3" >>build/builds
  # what the build's /tmp holds as the make's first build begins, and a
  # compile's file there
  [ -e build/tmpdir-at-the-build ] || ls -A "$tmp" >build/tmpdir-at-the-build
  echo '.file "refbump.cpp"' >"$tmp/cc-@TEST_PID@-$$.s"
  mkdir -p "build/$3"
  if [ "$(cut -d' ' -f1 build/full-disk-at 2>/dev/null)" = compile ]; then full_disk "$tmp/ccRvBwLr.s"; fi
  # a build that fails with room on the disk, while build/failing-build is there
  if [ -f build/failing-build ]; then echo "refbump.cpp:1: error: a failing build" >&2; exit 1; fi
  echo "$BUILD_NUMBER" >"build/$3/build-number"
  # a slow build, while build/slow-build is there
  if [ -f build/slow-build ]; then sleep 2; fi
  # a build that a signal stops, while build/interrupted-build is there
  # (which holds a word of the test's): it leaves a file in the build's
  # /tmp (a compile's assembler output, as GCC names it) and a folder there
  # (wine's server's), and processes named refbump-left-WORD that outlive
  # the program that started them: one in a session of its own, out of
  # reach of a signal to make's group (as wine's server is), one that
  # ignores every signal that stops make; then it waits for the signal
  if [ -f build/interrupted-build ]; then
    word=$(cat build/interrupted-build)
    echo '.file "refbump.cpp"' >"$tmp/cc-$word.s"
    mkdir -p "$tmp/wine-$word"
    setsid bash -c "exec -a refbump-left-$word sleep 300" </dev/null >/dev/null 2>&1 &
    bash -c "trap '' INT TERM HUP QUIT; exec -a refbump-left-$word sleep 300" </dev/null >/dev/null 2>&1 &
    touch build/interrupt-now
    sleep 60
  fi
  # a process that outlives make (as a wineserver does), named
  # refbump-left-WORD, while build/leave-a-process is there (holding WORD)
  if [ -f build/leave-a-process ]; then
    setsid bash -c "exec -a refbump-left-$(cat build/leave-a-process) sleep 90" </dev/null >/dev/null 2>&1 &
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
# Where the build's namespace puts the checkout (scripts/build-env).
INNER = "/refbump"
NAMESPACES = namespaces.GIVEN
needs_namespaces = namespaces.needed
# The copy's folder of stand-ins.
STAND_INS = "stand-ins \u00fc & `"


class ProjectCopy:
    """A copy of the project with the stand-ins, in a directory of its own."""

    def __init__(self, workdir, parent=COPY_PARENT, sysroot="linked", in_place=False):
        self.workdir = workdir
        self.root = os.path.join(workdir, parent, "refbump")
        shutil.copytree(OPTIONS.source, self.root, symlinks=True,
                        ignore=lambda d, names: [n for n in names if d == OPTIONS.source
                                                 and n in ("build", "dist", ".git")])
        os.makedirs(os.path.join(self.root, "build"))
        if sysroot:
            namespaces.copy_sysroot(OPTIONS.sysroot, os.path.join(self.root, "build", "sysroot"),
                                    link=sysroot != "copied")
        if OPTIONS.fault:
            self.put_fault(OPTIONS.fault)
        # In the copy, where its make's namespace has them too, at a path
        # that a shell would read, were it written into a command. They are
        # named from the checkout (where the build runs, in the namespace or
        # in place), PATH's by the checkout's path in the build.
        self.stand_ins = os.path.join(self.root, STAND_INS)
        os.makedirs(self.stand_ins, exist_ok=True)
        # (where the system refuses namespaces, every make builds in place)
        self.in_place = in_place or not NAMESPACES
        self.inside = os.path.realpath(self.root) if self.in_place else INNER
        known = {"@REAL_CMAKE@": shutil.which("cmake"), "@REAL_CTEST@": shutil.which("ctest"),
                 "@TEST_PID@": str(os.getpid()),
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
        if self.in_place:
            self.env["REFBUMP_IN_PLACE"] = "1"
        # What make is given on its command line: the stand-ins, and what
        # they need (the build's environment is make's own).
        self.settings = [f"CMAKE={STAND_INS}/cmake-stand-in", f"CTEST={STAND_INS}/ctest-stand-in",
                         f"SETUP={STAND_INS}/setup-stand-in", f"TOOLS_PATH={self.inside}/{STAND_INS}:{DEBIAN_PATH}"]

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


def chosen(table):
    """The entries of a table of cases (each named first) that --case
    names, or all of them; a name of none fails."""
    if not OPTIONS.case:
        return table
    entries = [entry for entry in table if entry[0] == OPTIONS.case]
    assert entries, f"--case {OPTIONS.case!r} names no entry of this table"
    return entries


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
        # and with TESTS, the tests whose names match alone, every tree built
        output = self.copy.make("check", build_number=4, makefile_arguments=["TESTS=^linux32[.-]"])
        ran = set(re.findall(r"^\s*Test\s+#\d+: (\S+)\.stand-in$", output, re.M))
        self.assertEqual(ran, {tree for tree in trees if tree.startswith("linux32")}, "make check TESTS= ran others")
        unbuilt = sorted(tree for tree in trees if build_number_of(self.copy.root, tree) != "4")
        self.assertFalse(unbuilt, f"make check TESTS= left the trees {unbuilt} unbuilt")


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
    # (a download cut short: named, not a traceback of pyelftools')
    ("{tree} cut short", lambda d, tree: os.truncate(split_files(d, tree)[0], 3000),
     r"{program} is cut short: it holds 3000 bytes, and its ELF headers describe \d+\n"),
    ("{tree}'s debug file cut short", lambda d, tree: os.truncate(split_files(d, tree)[1], 500),
     r"{program}\.debug is cut short: it holds 500 bytes, and its ELF headers describe \d+\n"),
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
        for name, fault, message in chosen(FAULTY_DISTS):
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
        """TMPDIR and HOME are the folders build/tmp and build/home, by
        paths that hold none of the checkout's marks (tools split them
        where they write them)."""
        with open(os.path.join(self.copy.stand_ins, "calls", environment["@call"], "folders")) as f:
            tmpdir, home = f.read().splitlines()
        for name, seen, folder in (("TMPDIR", tmpdir, "tmp"), ("HOME", home, "home")):
            stat = os.stat(os.path.join(self.copy.root, "build", folder))
            self.assertEqual(seen, f"{stat.st_dev}:{stat.st_ino}", f"the build's {name} is not build/{folder}")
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
        for case, hostile in chosen(HOSTILE_ENVIRONMENTS):
            with self.subTest(case):
                hostile = {name: value.format(work=self.workdir, path=os.environ["PATH"])
                           for name, value in hostile.items()}
                shutil.rmtree(os.path.join(self.copy.stand_ins, "calls"), ignore_errors=True)
                status, output = self.copy.run(self.copy.make_command("run"), env=hostile)
                self.assertNotIn("hostile tool ran", output)
                for arguments, environment in self.copy.calls():
                    self.assertEqual(environment.get("PATH"), f"{self.copy.inside}/{STAND_INS}:{DEBIAN_PATH}",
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
                    if NAMESPACES:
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
                    'command -v cmake >"$(dirname "$0")/setup-cmake"\n'
                    'ls -A "$REFBUMP_DEBIAN11_DEBS" >"$(dirname "$0")/setup-debs" 2>&1\nexit 0\n')
        os.chmod(recorder, 0o755)
        status, output = self.copy.run(["make", *settings, f"SETUP={STAND_INS}/setup-recorder", "setup"], env=env)
        self.assertEqual(status, 0, output)
        with open(os.path.join(self.copy.stand_ins, "setup-environment"), "rb") as f:
            environment = dict(entry.decode().split("=", 1) for entry in f.read().split(b"\0") if entry)
        with open(os.path.join(self.copy.stand_ins, "setup-cmake")) as f:
            return environment, f.read().strip()

    @needs_namespaces
    @unittest.skipUnless(os.path.isdir("/run/user") and os.access("/run/user", os.W_OK),
                         "needs a /run/user that it may write (a minimal system has none)")
    def test_the_build_sees_no_users_runtime_folder(self):
        """A user's runtime folder (/run/user/UID), where wine would put its
        server's socket, is not the build's: it would be read-only there."""
        runtime = tempfile.mkdtemp(prefix="refbump-", dir="/run/user")
        self.addCleanup(os.rmdir, runtime)
        self.copy.make("build")
        calls = self.copy.calls()
        self.assertTrue(calls)
        for arguments, environment in calls:
            with open(os.path.join(self.copy.stand_ins, "calls", environment["@call"], "run-user")) as f:
                seen = f.read().split()
            self.assertFalse(seen, f"the build sees users' runtime folders in /run/user: {seen}")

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
        # (the packages' folder, outside the checkout, is the build's by a
        # path of the namespace's: setup must reach what it holds)
        debs = os.path.join(self.workdir, "debs \u00fc `q` $x")
        os.makedirs(debs)
        write(os.path.join(debs, "libc6_2.31-13+deb11u11_amd64.deb"), "a package\n")
        settings = {"REFBUMP_DEBIAN11_MIRROR": "http://mirror.example/debian 'x' &",
                    "REFBUMP_DEBIAN11_DEBS": debs,
                    "http_proxy": "http://proxy.example:3128", "https_proxy": "http://proxy.example:3129",
                    "no_proxy": "localhost,127.0.0.1"}
        environment, _ = self.setup_environment(self.copy.settings, **settings)
        for name, value in settings.items():
            with self.subTest(name):
                if name == "REFBUMP_DEBIAN11_DEBS":
                    with open(os.path.join(self.copy.stand_ins, "setup-debs")) as f:
                        self.assertEqual(f.read().split(), ["libc6_2.31-13+deb11u11_amd64.deb"],
                                         f"setup was not given {name} as the user set it")
                else:
                    self.assertEqual(environment.get(name), value, f"setup was not given {name} as the user set it")

    def test_a_packages_folder_that_is_none_is_named_as_the_user_named_it(self):
        environment, _ = self.setup_environment(self.copy.settings, REFBUMP_DEBIAN11_DEBS="no such folder")
        self.assertEqual(environment.get("REFBUMP_DEBIAN11_DEBS"), "no such folder")

    def test_verify_takes_dist_from_makes_command_line_as_written(self):
        """make verify's DIST: from make's command line alone, each
        character as written (a '$' too), outside the checkout, readable
        in the build and named as the user named it; one in the environment
        alone is no DIST."""
        verify = os.path.join(self.copy.root, "scripts", "verify")
        write(verify, '#!/bin/sh\nprintf "verify given: %s|%s|" "$1" "$REFBUMP_VERIFY_DIST_NAME"\nls -A "$1"\n')
        os.chmod(verify, 0o755)
        # (beside the checkout, its folder's name beginning with the checkout's)
        dist = os.path.join(f"{self.copy.root}-dists", "published $HOME $(x) \u00fc")
        os.makedirs(dist)
        write(os.path.join(dist, "SHA256SUMS"), "")
        output = self.copy.make("verify", makefile_arguments=[f"DIST={dist}"])
        given = re.search(r"^verify given: ([^|]*)\|([^|]*)\|(.*)$", output, re.M)
        self.assertTrue(given, output)
        self.assertEqual(given[2], dist, "verify was not given DIST's name as the user wrote it")
        self.assertEqual(given[3], "SHA256SUMS", "verify cannot read the folder that DIST names")
        status, output = self.copy.run(self.copy.make_command("verify"), env={"DIST": dist})
        self.assertNotEqual(status, 0, output)
        self.assertIn("refbump: make verify needs DIST=<folder> on make's command line: DIST is set in the "
                      "environment, which make verify never reads", output)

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
    copy.stand_ins = os.path.join(elsewhere, STAND_INS)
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
                change(self.copy)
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

    def test_setup_installs_before_the_namespace_and_not_for_clean(self):
        """The Makefile's own setup: its packages step runs before the
        namespace (it writes the system, which the namespace holds
        read-only), holding no lock, and then setup runs in the build; make
        clean and distclean run neither."""
        setup = os.path.join(self.copy.root, "scripts", "setup")
        calls = os.path.join(self.copy.root, "setup-calls")
        write(setup, '#!/bin/sh\n{ printf "%s|%s|" "${1:-}" "$(pwd)"; '
                     'ls -l /proc/$$/fd | grep -c "/build/.lock$"; } >>setup-calls\nexit 0\n')
        os.chmod(setup, 0o755)
        settings = [setting for setting in self.copy.settings if not setting.startswith("SETUP=")]
        for goals, expected in ((["setup"], [f"--packages-only|{os.path.realpath(self.copy.root)}|0",
                                             f"|{self.copy.inside}|0"]),
                                (["clean"], []), (["distclean"], [])):
            with self.subTest(goals=goals):
                if os.path.exists(calls):
                    os.remove(calls)
                status, output = self.copy.run(["make", *settings, *goals])
                self.assertEqual(status, 0, output)
                self.assertNotIn('"$REFBUMP_SETUP"\n', output, "make echoed its setup recipe")
                seen = []
                if os.path.exists(calls):
                    with open(calls) as f:
                        seen = f.read().splitlines()
                self.assertEqual(seen, expected, f"make {' '.join(goals)} ran setup otherwise")

    @needs_namespaces
    @unittest.skipUnless(os.geteuid() == 0 and subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "/"], capture_output=True,
                                                               text=True, timeout=30).stdout.strip() == "tmpfs",
                         "needs root, in a namespace whose root is its own (make check's): adds a folder to /")
    def test_a_top_folder_that_setup_adds_is_the_builds(self):
        """A folder that setup's packages add to / (/lib32, on a fresh
        Debian 13) is in the build's namespace, which is made after them."""
        top = f"/refbump-test-{os.getpid()}"
        self.addCleanup(shutil.rmtree, top, True)
        setup = os.path.join(self.copy.root, "scripts", "setup")
        write(setup, f'#!/bin/sh\nif [ "$1" = --packages-only ]; then mkdir -p {top} && : >{top}/libc.so.6; '
                     f'else ls {top} >setup-saw 2>&1; fi\nexit 0\n')
        os.chmod(setup, 0o755)
        settings = [setting for setting in self.copy.settings if not setting.startswith("SETUP=")]
        status, output = self.copy.run(["make", *settings, "setup"])
        self.assertEqual(status, 0, output)
        with open(os.path.join(self.copy.root, "setup-saw")) as f:
            self.assertEqual(f.read().split(), ["libc.so.6"], "the build's namespace lacks the folder that setup added")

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

    @needs_namespaces
    def test_a_make_that_is_stopped_or_killed_leaves_nothing(self):
        """However make is stopped: killed, SIGTERM to its PID (a process
        manager's stop), SIGINT, SIGTERM, SIGHUP or SIGQUIT to its group
        (Ctrl-C, a closed terminal, Ctrl-\\): make ends, and within 3 s no
        process of its build runs (one in a session of its own, as wine's
        server is, and one that ignores those signals among them), the lock
        is free, the system's /tmp holds nothing of the build, and the next
        make passes, beginning with an empty build/tmp."""
        build = os.path.join(self.copy.root, "build")
        cases = [("SIGKILL to make's PID", False, signal.SIGKILL), ("SIGTERM to make's PID", False, signal.SIGTERM),
                 ("SIGINT to make's group", True, signal.SIGINT), ("SIGTERM to make's group", True, signal.SIGTERM),
                 ("SIGHUP to make's group", True, signal.SIGHUP), ("SIGQUIT to make's group", True, signal.SIGQUIT)]
        failed = []  # (after a case whose build was left, the others are not tried)
        for name, to_group, signal_number in cases:
            if failed:
                break
            with self.subTest(name):
                failed.append(name)
                word = f"{os.getpid()}-{signal_number}-{int(to_group)}"
                self.addCleanup(end_left_processes, word)
                for left in ("interrupt-now", "tmpdir-at-the-build"):
                    if os.path.exists(os.path.join(build, left)):
                        os.remove(os.path.join(build, left))
                write(os.path.join(build, "interrupted-build"), word)
                # (each signal with its own action, whatever this test's
                # caller set: a background job ignores SIGINT, and its children too)
                # (make's words to a file: what it leaves may hold a pipe open)
                said = tempfile.TemporaryFile(mode="w+")
                self.addCleanup(said.close)
                started = sessions.start(self.copy.make_command("build"), cwd=self.copy.root, env=self.copy.env,
                                         stdin=subprocess.DEVNULL, stdout=said, stderr=subprocess.STDOUT,
                                         preexec_fn=lambda: [signal.signal(s, signal.SIG_DFL) for s in (
                                             signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGTERM)])
                self.addCleanup(sessions.end, started)
                deadline = time.monotonic() + 60
                while not os.path.exists(os.path.join(build, "interrupt-now")) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertTrue(os.path.exists(os.path.join(build, "interrupt-now")), "the build never began")
                # (the signal comes once both of the build's processes are there)
                self.assertEqual(len(started_left_processes(word, 2)), 2,
                                 "the stand-in build did not start its two processes")
                (os.killpg if to_group else os.kill)(started.pid, signal_number)
                try:
                    started.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    self.fail(f"make did not end within 60 s of {name}; of its build, these run: "
                              f"{left_processes(word)}")
                said.seek(0)
                output = said.read()
                self.assertNotEqual(started.returncode, 0, output)
                deadline = time.monotonic() + 3
                while left_processes(word) and time.monotonic() < deadline:
                    time.sleep(0.1)
                left = left_processes(word)
                if left:
                    sessions.end(started)
                    end_left_processes(word)
                self.assertFalse(left, f"processes of the build still run 3 s after {name}:\n{output}")
                lock = subprocess.run(["flock", "-n", os.path.join(build, ".lock"), "true"], timeout=30)
                self.assertEqual(lock.returncode, 0, "the lock is still held")
                in_tmp = glob.glob(f"/tmp/*{word}*")
                self.assertFalse(in_tmp, f"the system's /tmp holds what the build made: {in_tmp}")
                os.remove(os.path.join(build, "interrupted-build"))
                os.remove(os.path.join(build, "tmpdir-at-the-build"))
                output = self.copy.make("build")
                with open(os.path.join(build, "tmpdir-at-the-build")) as f:
                    kept = f.read().split()
                self.assertFalse(kept, f"the next make began with what the stopped one left in build/tmp: {kept}")
                self.assertIn("refbump: emptying build/tmp of what a make that was stopped left there", output)
                failed.remove(name)

    @needs_namespaces
    def test_no_process_of_the_build_outlives_make(self):
        """A process that the build leaves (as a wineserver outlives the
        program that started it) ends with make."""
        word = f"{os.getpid()}-left"
        self.addCleanup(end_left_processes, word)
        write(os.path.join(self.copy.root, "build", "leave-a-process"), word)
        self.copy.make("build")
        deadline = time.monotonic() + 3
        while left_processes(word) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertFalse(left_processes(word), "a process of the build outlives make")
        left = os.listdir(os.path.join(self.copy.root, "build", "tmp"))
        self.assertFalse(left, f"build/tmp holds what the make left: {left}")


def failing_stop(root):
    """The copy's scripts/wine-session as a stand-in whose stop fails, as
    when a process of the prefix cannot be ended; start succeeds."""
    with open(os.path.join(root, "scripts", "wine-session"), "w") as f:
        f.write('#!/bin/sh\ncase "$1" in\nstart) exit 0 ;;\n'
                '*) echo "wine-session: processes of the prefix are still running: 4242" >&2; exit 1 ;;\nesac\n')


def left_processes(word):
    """The PIDs of the processes that the stand-in build started, named
    refbump-left-WORD, that have not ended."""
    found = []
    for pid, fields in sessions.running_processes():
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read().split(b"\0")[0]
        except OSError:
            continue
        if command == f"refbump-left-{word}".encode():
            found.append(pid)
    return found


def started_left_processes(word, count):
    """left_processes(word), once count of them are there, or after 30 s:
    the stand-in starts them in the background, and on a busy machine a
    moment may pass before each has its name."""
    deadline = time.monotonic() + 30
    while len(left_processes(word)) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    return left_processes(word)


def end_left_processes(word):
    """Kills what a faulty make left of the stand-in build."""
    for pid in left_processes(word):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


# (case, the last folder of the checkout's path, what make must name): in
# place, the characters that the tools cannot take.
REFUSED_PATHS = [
    ("semicolon", "a;b", r"a ';', which CMake takes as a list separator"),
    ("dollar", "a$b", r"a '\$', which CMake cannot pass to the compiler and linker"),
    ("double quote", 'a"b', "a '\"'"), ("backslash", "a\\b", r"a '\\'"), ("colon", "a:b", "a ':'"),
    ("bracket", "a[b", r"a '\['"), ("closing bracket", "a]b", r"a '\]'"), ("hash", "a#b", "a '#'"),
    ("star", "a*b", r"a '\*'"), ("question mark", "a?b", r"a '\?'"), ("equals", "a=b", "a '='"),
    ("tab", "a\tb", r"a control character \(0x09\)"), ("newline", "a\nb", r"a control character \(0x0a\)"),
    ("less than", "a<b", "a '<'"), ("greater than", "a>b", "a '>'"), ("caret", "a^b", r"a '\^'"),
    ("brace", "a{b", r"a '\{'"), ("closing brace", "a}b", r"a '\}'"), ("bar", "a|b", r"a '\|'"),
    ("too long", "l" * 200, r"is \d+ characters long: in place, at most 200 fit"),
]
# Every mark that the tools cannot take in place, which a checkout's path
# may hold in the namespace.
NAMESPACE_MARKS = "$#:;[]=\\\"*?<>|^{}"
IN_PLACE = "refbump: building in place, without a namespace of its own: "
# Runs a command as a container's default profile would (its refusals).
CONTAINER_PROFILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "container-profile")


def tools_without_bwrap(workdir):
    """A folder of links to Debian's tools, less bubblewrap: a system where
    setup has not installed it yet."""
    folder = os.path.join(workdir, "tools without bwrap")
    if not os.path.isdir(folder):
        os.makedirs(folder)
        for directory in DEBIAN_PATH.split(":"):
            for name in os.listdir(directory):
                if name != "bwrap" and not os.path.lexists(os.path.join(folder, name)):
                    os.symlink(os.path.join(directory, name), os.path.join(folder, name))
    return folder


@needs_namespaces
class Namespace(unittest.TestCase):
    """In the build's namespace, the checkout's path reaches no tool: at a
    path with any mark that the tools cannot take in place, with all of
    them, or of 240 characters, reached through a symlink too, make run
    builds and runs; a moved checkout has nothing to configure afresh."""

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="refbump-make-")
        self.addCleanup(shutil.rmtree, self.workdir, True)

    def test_any_path(self):
        # (each mark alone through make build, which needs no sysroot; all
        # of them, and the longest, through make run)
        paths = [(f"a {mark!r}", f"a{mark}b") for mark in NAMESPACE_MARKS]
        paths.append(("all of them", f"a {NAMESPACE_MARKS} \u00fc 'q' & `b`"))
        long_parent = os.path.join(os.path.realpath(self.workdir), "long")
        paths.append(("240 characters", "l" * (240 - len(long_parent) - len("//refbump"))))
        for number, (case, folder) in enumerate(paths):
            with self.subTest(case):
                parent = long_parent if case == "240 characters" else os.path.join(self.workdir, str(number))
                alone = case not in ("all of them", "240 characters")
                copy = ProjectCopy(parent, parent=folder, sysroot=not alone and "linked")
                if case == "240 characters":
                    self.assertEqual(len(os.path.realpath(copy.root)), 240)
                reached = {}
                if case == "all of them":
                    link = os.path.join(parent, "link")
                    os.symlink(folder, link)
                    reached = {"cwd": os.path.join(link, "refbump"), "env": {"PWD": os.path.join(link, "refbump")}}
                if alone:
                    output = copy.make("build")
                    with open(os.path.join(copy.root, "build", "builds")) as f:
                        self.assertEqual(f.read().split().count("end"), len(PROGRAMS), "make build built otherwise")
                else:
                    output = copy.make("run", **reached)
                    self.assertEqual(output.count(f"{LINES}exit status: 2\n"), len(PROGRAMS), output)
                self.assertNotIn(IN_PLACE, output)

    def test_a_moved_checkout_is_configured_as_it_was(self):
        copy = ProjectCopy(self.workdir)
        copy.make("build")
        shutil.rmtree(os.path.join(copy.stand_ins, "calls"))
        moved(copy)
        copy.make("build")
        configured = sorted(arguments for arguments, _ in copy.calls() if arguments[0] == "--preset")
        self.assertEqual(configured, [["--preset", tree] for tree in sorted(("linux32", "linux64", "win32"))],
                         "a moved checkout was configured afresh")


class InPlace(unittest.TestCase):
    """Where the build has no namespace (REFBUMP_IN_PLACE set, or a system
    that refuses one), make says why in one line and builds in place; a
    checkout's path that the tools cannot take is refused, before setup;
    a moved checkout's trees are configured afresh (CMake refuses a cache
    made at another path); a process that make leaves holds no lock."""

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="refbump-make-")
        self.addCleanup(shutil.rmtree, self.workdir, True)

    def test_in_place_builds_and_says_why(self):
        copy = ProjectCopy(self.workdir, in_place=True)
        output = copy.make("run")
        said = [line for line in output.splitlines() if line.startswith(IN_PLACE)]
        self.assertEqual(len(said), 1, output)
        self.assertIn("REFBUMP_IN_PLACE is set", said[0])
        caches = [arguments for arguments, environment in copy.calls() if arguments[0] == "--preset"]
        self.assertTrue(caches)
        with open(os.path.join(copy.root, "build", "linux64", "CMakeCache.txt")) as f:
            self.assertIn(f"CMAKE_CACHEFILE_DIR:INTERNAL={os.path.realpath(copy.root)}/build/linux64", f.read(),
                          "the build did not run in place")

    @needs_namespaces
    @unittest.skipUnless(os.geteuid() == 0 and not os.statvfs("/proc/sys").f_flag & os.ST_RDONLY,
                         "needs root and a /proc/sys that it may write (a namespace's is read-only): "
                         "refuses an ordinary user namespaces")
    def test_a_system_that_refuses_namespaces(self):
        """An ordinary user's make where the kernel refuses them namespaces
        (a user namespace whose user.max_user_namespaces is 0)."""
        if subprocess.run(["unshare", "--user", "true"], capture_output=True, timeout=30).returncode != 0:
            self.skipTest("this system refuses root a user namespace, in which the case refuses the user one")
        parent = tempfile.mkdtemp(prefix="refbump-make-", dir="/tmp")
        self.addCleanup(shutil.rmtree, parent, True)
        copy = ProjectCopy(parent, sysroot="copied")
        copy.settings = [setting for setting in copy.settings if not setting.startswith("TOOLS_PATH=")]
        copy.settings.append(f"TOOLS_PATH={os.path.realpath(copy.stand_ins)}:{DEBIAN_PATH}")
        command = copy.make_command("run")
        subprocess.run(["chown", "-hR", "65534:65534", parent], check=True, timeout=30)
        os.chmod(parent, 0o755)
        status, output = copy.run([os.path.join(OPTIONS.source, "tests", "namespaces-refused"), "65534", *command])
        self.assertEqual(status, 0, output)
        said = [line for line in output.splitlines() if line.startswith(IN_PLACE)]
        self.assertEqual(len(said), 1, output)
        self.assertIn("the system refuses it a namespace (bwrap: ", said[0])
        self.assertIn("sysctl user.max_user_namespaces above 0", said[0])
        self.assertNotIn("--security-opt", said[0], "a container's options named where the kernel's setting refuses")
        self.assertEqual(output.count(f"{LINES}exit status: 2\n"), len(PROGRAMS), output)

    def test_where_a_containers_profile_refuses_namespaces(self):
        """Under a container's profile (tests/container-profile refuses what
        Docker's default one does), root's make builds in place, saying so
        once with bubblewrap's words; a path with marks that the tools
        cannot take is refused, naming each mark, before setup installs
        anything: also before bubblewrap is installed (TOOLS_PATH without
        it), when util-linux's unshare asks for the namespaces."""
        # (bubblewrap's words, and what lifts the refusal in Docker, are
        # root's or a user's: a user's bubblewrap asks for a user namespace)
        root = os.geteuid() == 0
        bwrap_words = "bwrap: Creating new namespace failed" if root else "bwrap: No permissions to create"
        docker_options = ("--cap-add SYS_ADMIN --security-opt seccomp=unconfined --security-opt apparmor=unconfined"
                          if root else "--security-opt seccomp=unconfined --security-opt apparmor=unconfined "
                                       "--security-opt systempaths=unconfined")
        cases = [("a plain path", "plain", True, None),
                 ("marks, bubblewrap installed", "my $proj #1 $2", True, bwrap_words),
                 ("marks, before bubblewrap", "my $proj #1 $2", False, "unshare: unshare failed")]
        for case, folder, bwrap, words in chosen(cases):
            with self.subTest(case):
                copy = ProjectCopy(os.path.join(self.workdir, case), parent=folder, sysroot=words is None)
                # (the profile's refusal, not the setting, where this suite runs in place)
                copy.env.pop("REFBUMP_IN_PLACE", None)
                setup = os.path.join(copy.root, "scripts", "setup")
                write(setup, '#!/bin/sh\necho "$@" >>"$(dirname "$0")/../setup-calls"\n')
                os.chmod(setup, 0o755)
                # (the build runs in place: the stand-ins by their real path)
                copy.settings = [setting for setting in copy.settings if not setting.startswith(("SETUP=", "TOOLS_PATH="))]
                tools = DEBIAN_PATH if bwrap else tools_without_bwrap(self.workdir)
                copy.settings.append(f"TOOLS_PATH={os.path.realpath(copy.stand_ins)}:{tools}")
                status, output = copy.run([CONTAINER_PROFILE, *copy.make_command("run")])
                said = [line for line in output.splitlines() if line.startswith(IN_PLACE)]
                self.assertEqual(len(said), 1, output)
                if words is None:
                    self.assertEqual(status, 0, output)
                    self.assertIn(f"the system refuses it a namespace ({bwrap_words}", said[0])
                    self.assertEqual(output.count(f"{LINES}exit status: 2\n"), len(PROGRAMS), output)
                    continue
                self.assertNotEqual(status, 0, output)
                self.assertIn(f"the system refuses it a namespace ({words}", said[0])
                # (what lifts it: in Docker, where this runs in one, the options tried)
                self.assertIn(f"a Docker container run with {docker_options} lifts that" if os.path.exists("/.dockerenv")
                              else "docs/building.md says what lifts it", said[0])
                for mark in "$#":
                    self.assertEqual(output.count(f"has a '{mark}'"), 1, f"the path's '{mark}' was not named once:\n{output}")
                self.assertFalse(os.path.exists(os.path.join(copy.root, "setup-calls")),
                                 f"setup ran before the path was refused:\n{output}")
                self.assertFalse(copy.calls(), "the build ran")

    @needs_namespaces
    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("bwrap"),
                         "needs root and bubblewrap: shows make a container's file at / as root and as a user")
    def test_what_lifts_a_containers_refusal_for_the_case_at_hand(self):
        """Under a container's profile, the in-place line names the options
        that lift its refusal for Docker and Podman (known by the file that
        each puts at /), as root and as a user: each in a root of its own
        that holds that file, whatever this system's / holds."""
        docker = "--security-opt seccomp=unconfined --security-opt apparmor=unconfined"
        # (case, the container's file, uid, what lifts it, what must not be said)
        cases = [("Docker, root", "/.dockerenv", 0,
                  f"a Docker container run with --cap-add SYS_ADMIN {docker} lifts that", "systempaths"),
                 ("Docker, a user", "/.dockerenv", 65534,
                  f"a Docker container run with {docker} --security-opt systempaths=unconfined lifts that", "--cap-add"),
                 ("Podman, root", "/run/.containerenv", 0,
                  "a Podman container run with --cap-add SYS_ADMIN --security-opt unmask=ALL lifts that", "seccomp"),
                 ("Podman, a user", "/run/.containerenv", 65534,
                  "a Podman container run with --security-opt unmask=ALL lifts that", "--cap-add")]
        for case, marker, uid, lifts, unsaid in chosen(cases):
            with self.subTest(case):
                parent = tempfile.mkdtemp(prefix="refbump-make-", dir="/tmp")
                self.addCleanup(shutil.rmtree, parent, True)
                copy = ProjectCopy(parent, parent="a$b", sysroot=False, in_place=True)
                copy.env.pop("REFBUMP_IN_PLACE")
                subprocess.run(["chown", "-hR", f"{uid}:{uid}", parent], check=True, timeout=30)
                os.chmod(parent, 0o755)
                root = ["bwrap", "--dev-bind", "/dev", "/dev", "--proc", "/proc", "--bind", "/tmp", "/tmp"]
                for top in sorted(glob.glob("/*")):
                    if top in ("/dev", "/proc", "/tmp") or (top == "/run" and marker.startswith("/run/")):
                        continue
                    root += ["--symlink", os.readlink(top), top] if os.path.islink(top) else ["--bind", top, top]
                if marker.startswith("/run/"):
                    root += ["--tmpfs", "/run"]
                root += ["--ro-bind", "/dev/null", marker, "--"]
                as_user = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--"]
                status, output = copy.run([*root, *as_user, CONTAINER_PROFILE, *copy.make_command("setup")])
                said = [line for line in output.splitlines() if line.startswith(IN_PLACE)]
                self.assertEqual(len(said), 1, output)
                self.assertIn(lifts, said[0], f"{case}: not what lifts it")
                self.assertNotIn(unsaid, said[0], f"{case}: another case's option named")

    @needs_namespaces
    @refused_calls.needs_mount("a /tmp of its own, whose entries the case lists")
    def test_in_place_nothing_is_left_in_the_systems_tmp(self):
        """In place the tools' /tmp is the system's: a make leaves nothing
        there (the stand-in compiler's files go to the copy's build/tmp)."""
        copy = ProjectCopy(self.workdir, in_place=True)
        listing = os.path.join(self.workdir, "left-in-tmp")
        workdir = os.path.realpath(self.workdir)
        status, output = copy.run(["bwrap", "--dev-bind", "/", "/", "--tmpfs", "/tmp", "--bind", workdir, workdir,
                                   "--", "sh", "-c", '"$@"; status=$?; ls -A /tmp >"$0"; exit $status',
                                   listing, *copy.make_command("build")])
        self.assertEqual(status, 0, output)
        with open(listing) as f:
            left = set(f.read().split()) - {workdir.split("/")[2]}
        self.assertFalse(left, f"in place, make build left {sorted(left)} in the system's /tmp")

    @unittest.skipUnless(os.geteuid() == 0, "needs root: runs make as another user")
    def test_before_bubblewrap_a_user_given_namespaces_is_not_refused_them(self):
        """Before setup has installed bubblewrap, unshare asks for the
        namespaces as bubblewrap will: a user namespace for a user."""
        as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
        if subprocess.run([*as_user, "unshare", "--user", "--map-root-user", "--mount", "--pid", "--fork",
                           "--mount-proc", "true"], capture_output=True, timeout=30).returncode != 0:
            self.skipTest("this system refuses an ordinary user namespaces")
        parent = tempfile.mkdtemp(prefix="refbump-make-", dir="/tmp")
        self.addCleanup(shutil.rmtree, parent, True)
        copy = ProjectCopy(parent, parent="a$b", sysroot=False, in_place=True)
        copy.env.pop("REFBUMP_IN_PLACE")
        copy.settings = [setting for setting in copy.settings if not setting.startswith("TOOLS_PATH=")]
        copy.settings.append(f"TOOLS_PATH={os.path.realpath(copy.stand_ins)}:{tools_without_bwrap(parent)}")
        subprocess.run(["chown", "-hR", "65534:65534", parent], check=True, timeout=30)
        os.chmod(parent, 0o755)
        status, output = copy.run([*as_user, *copy.make_command("setup")])
        said = [line for line in output.splitlines() if line.startswith(IN_PLACE)]
        self.assertEqual(len(said), 1, output)
        self.assertIn("bubblewrap (bwrap) is not installed", said[0], "a user given namespaces was taken as refused them")

    def test_a_path_that_the_tools_cannot_take(self):
        for case, folder, message in REFUSED_PATHS:
            with self.subTest(case):
                copy = ProjectCopy(os.path.join(self.workdir, case), parent=folder, sysroot=False, in_place=True)
                status, output = copy.run(copy.make_command("run"))
                self.assertNotEqual(status, 0, output)
                self.assertRegex(output, "refbump: .*" + message)
                self.assertNotIn("setup-stand-in ran", output)
                self.assertFalse(copy.calls(), "the build ran")
                self.assertIn(os.path.realpath(copy.root) if "\n" not in folder else "refbump", output)

    def test_the_real_path_is_checked_and_the_longest_taken(self):
        # the real path, which the tools work in, also when a symlink of
        # plain letters leads there; and a path of exactly 200 characters
        copy = ProjectCopy(os.path.join(self.workdir, "link"), parent="a$b", in_place=True)
        os.symlink("a$b", os.path.join(self.workdir, "link", "plain"))
        reached = os.path.join(self.workdir, "link", "plain", "refbump")
        status, output = copy.run(copy.make_command("setup"), cwd=reached, env={"PWD": reached})
        self.assertNotEqual(status, 0, output)
        self.assertIn("the checkout's path has a '$'", output)
        parent = os.path.join(os.path.realpath(self.workdir), "200")
        copy = ProjectCopy(parent, parent="l" * (200 - len(parent) - len("//refbump")), in_place=True)
        self.assertEqual(len(os.path.realpath(copy.root)), 200)
        copy.make("setup")

    def test_a_moved_checkout_is_configured_afresh(self):
        copy = ProjectCopy(self.workdir, in_place=True)
        copy.make("build")
        message = moved(copy)
        output = copy.make("build")
        self.assertIn(message, output)

    def test_a_process_left_by_make_holds_no_lock(self):
        copy = ProjectCopy(self.workdir, in_place=True)
        word = f"{os.getpid()}-in-place"
        self.addCleanup(end_left_processes, word)
        write(os.path.join(copy.root, "build", "leave-a-process"), word)
        copy.make("build")
        os.remove(os.path.join(copy.root, "build", "leave-a-process"))
        self.assertTrue(started_left_processes(word, 1), "the first make left no process")
        try:
            status, output = sessions.run(copy.make_command("build"), timeout=60, cwd=copy.root,
                                          env=copy.env, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            self.fail("a process that make left holds the lock: the second make still waited after 60 s")
        self.assertEqual(status, 0, output)
        self.assertNotIn("another make is running", output, "a process that make left holds the lock")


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
        copy = ProjectCopy(os.path.join(self.workdir, "owned"), sysroot=False)
        subprocess.run(["chown", "-R", "nobody", copy.root], check=True, timeout=30)
        os.chmod(self.workdir, 0o755)
        self.assertRefusedBeforeAnything(
            copy, "this checkout belongs to nobody: run make as nobody; only scripts/setup needs root")

    @refused_calls.needs_mount("a file system mounted noexec")
    def test_a_checkout_on_a_noexec_file_system(self):
        mount = os.path.join(self.workdir, "noexec")
        os.makedirs(mount)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "noexec", "tmpfs", mount], check=True, timeout=30)
        self.addCleanup(subprocess.run, ["umount", "-l", mount], timeout=30)
        copy = ProjectCopy(mount, sysroot=False)
        message = f"the checkout is on {re.escape(os.path.realpath(mount))}, which is mounted noexec"
        elsewhere = os.path.join(self.workdir, "elsewhere")
        os.makedirs(elsewhere)
        for way, cwd, arguments in (("in the checkout", None, ()),
                                    ("make -f from another folder", elsewhere,
                                     ("-f", os.path.join(copy.root, "Makefile")))):
            with self.subTest(way):
                self.assertRefusedBeforeAnything(copy, message, *arguments, cwd=cwd)

    @unittest.skipUnless(shutil.which("mkfs.exfat") and shutil.which("mount.exfat-fuse"),
                         "needs mkfs.exfat and mount.exfat-fuse: mounts an exfat file system")
    @refused_calls.needs_loop_device("an exfat file system")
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
        fuse = subprocess.run(["mount.exfat-fuse", device, mount], capture_output=True, text=True, timeout=30)
        if fuse.returncode != 0:
            self.skipTest(f"needs a FUSE mount for an exfat file system, which this system refuses: "
                          f"{' '.join(fuse.stderr.split())}")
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
        copy = ProjectCopy(parent, sysroot=False)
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

    @refused_calls.needs_mount("a small file system that the build fills")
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
                copy = ProjectCopy(mount, sysroot=False)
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

    def test_distclean_after_a_build_removes_dist_and_build(self):
        self.copy.make()
        self.assertEqual(set(os.listdir(self.dist)), DIST_FILES)
        self.copy.make("distclean")
        self.assertFalse(os.path.exists(self.dist), "make distclean left dist/")
        self.assertFalse(os.path.exists(os.path.join(self.copy.root, "build")), "make distclean left build/")


def remove_stand_ins_files_in_tmp():
    """What the stand-ins of this test's copies wrote in the system's /tmp
    (their names hold this test's PID), which only a faulty copy's build is
    given: in place, a passing suite leaves nothing there."""
    for path in glob.glob(f"/tmp/cc-{os.getpid()}-*") + glob.glob(f"/tmp/wine-{os.getpid()}-*"):
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, True)
        else:
            os.remove(path)


# The stand-in setups of BuildTmp, run in the build. held: puts a file of
# its own in build/tmp (the build's /tmp), says so by build/held-now, waits
# (at most 60 s) for build/release, and notes in build/held-tmp whether its
# file is still there ("kept" or "emptied"). failing: leaves a file in
# build/tmp and fails, as a build whose compile fails leaves its files.
HELD_SETUP = r"""#!/bin/sh
echo '.file "refbump.cpp"' >build/tmp/cc-held.s
: >build/held-now
waited=0
while [ ! -e build/release ] && [ "$waited" -lt 1200 ]; do sleep 0.05; waited=$((waited + 1)); done
if [ -e build/tmp/cc-held.s ]; then echo kept; else echo emptied; fi >build/held-tmp
"""
FAILING_SETUP = """#!/bin/sh
echo '.file "refbump.cpp"' >build/tmp/cc-failed.s
echo "refbump.cpp:1: error: a failing build" >&2
exit 1
"""
STOPPED_SAID = "refbump: emptying build/tmp of what a make that was stopped left there"


class BuildTmp(CopyTest):
    """build/tmp, the build's /tmp: a second make, which waits for the lock,
    leaves the running make's files there until the lock is its own; a make
    that failed (not stopped by a signal) leaves it empty, and the next make
    says nothing of a stopped make."""

    def stand_in(self, name, text):
        write(os.path.join(self.copy.stand_ins, name), text)
        os.chmod(os.path.join(self.copy.stand_ins, name), 0o755)
        settings = [setting for setting in self.copy.settings if not setting.startswith("SETUP=")]
        return ["make", *settings, f"SETUP={STAND_INS}/{name}", "setup"]

    def test_a_waiting_make_leaves_the_running_ones_files(self):
        build = os.path.join(self.copy.root, "build")
        command = self.stand_in("held-setup", HELD_SETUP)
        first = sessions.start(command, cwd=self.copy.root, env=self.copy.env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(sessions.end, first)
        deadline = time.monotonic() + 60
        while not os.path.exists(os.path.join(build, "held-now")) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(os.path.join(build, "held-now")), "the first make's build never began")
        second = sessions.start(self.stand_in("setup", "#!/bin/sh\nexit 0\n"), cwd=self.copy.root,
                                env=self.copy.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        self.addCleanup(sessions.end, second)
        # (until it waits: what it does before the lock is done by then)
        said = []
        for line in second.stdout:
            said.append(line)
            if "waiting for it to end" in line:
                break
        write(os.path.join(build, "release"), "")
        first_output = first.communicate(timeout=60)[0]
        said.append(second.communicate(timeout=60)[0])
        said = "".join(said)
        self.assertEqual(first.returncode, 0, first_output)
        self.assertEqual(second.returncode, 0, said)
        self.assertIn("refbump: another make is running in", said, "the second make did not wait")
        with open(os.path.join(build, "held-tmp")) as f:
            self.assertEqual(f.read().strip(), "kept",
                             f"the second make, waiting for the lock, emptied build/tmp of the running make's "
                             f"files:\n{said}")
        self.assertNotIn(STOPPED_SAID, said, "the second make took the running make's files for a stopped one's")

    def test_a_make_that_failed_leaves_build_tmp_empty(self):
        status, output = self.copy.run(self.stand_in("failing-setup", FAILING_SETUP))
        self.assertIn("a failing build", output)
        self.assertEqual(status, 2, output)
        left = os.listdir(os.path.join(self.copy.root, "build", "tmp"))
        self.assertFalse(left, f"build/tmp holds what the make that failed left: {left}")
        status, output = self.copy.run(self.stand_in("setup", "#!/bin/sh\nexit 0\n"))
        self.assertEqual(status, 0, output)
        self.assertNotIn(STOPPED_SAID, output, "the make after one that failed says that a stopped make left files")


def mount_namespace_refused():
    """Why this process cannot have a mount namespace of its own, as root,
    or None where it can."""
    if os.geteuid() != 0:
        return "needs root: mounts in a mount namespace of its own"
    tried = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True, text=True,
                           timeout=30)
    if tried.returncode != 0:
        return f"needs a mount namespace of its own, which this system refuses ({tried.stderr.strip()})"
    return None


def in_mount_namespace(script, *arguments):
    """The command that runs the shell script, given arguments, in a mount
    namespace of its own: what it mounts is seen by what it runs alone."""
    return ["unshare", "--mount", "--propagation", "private", "--", "bash", "-c", script, "bash", *arguments]


# The stand-in setup of ReadOnlySystem, run in the build: tries to write a
# file into each of the system's top folders (all but the build's own /tmp,
# /proc and /dev, and its checkout), removes it where it could, and notes
# each folder in probed, "written" or "refused".
WRITE_PROBE = r"""#!/bin/sh
for top in /*; do
  case "$top" in /tmp | /proc | /dev | /refbump | /refbump-input) continue ;; esac
  if [ -L "$top" ] || [ ! -d "$top" ]; then continue; fi
  probe="$top/.refbump-write-probe-$$"
  if touch -- "$probe" 2>/dev/null; then rm -f -- "$probe"; echo "written $top"; else echo "refused $top"; fi
done >probed
"""


@needs_namespaces
class ReadOnlySystem(unittest.TestCase):
    """The system is read-only in the build's namespace: as root, who keeps
    every capability there, a write into each of the system's top folders
    fails. One of them is a tmpfs of the test's own, which root writes
    outside the namespace: so the case shows the namespace's binds, also
    where the namespace that the test runs in holds the system read-only."""

    def setUp(self):
        refused = mount_namespace_refused()
        if refused:
            self.skipTest(refused)
        self.workdir = tempfile.mkdtemp(prefix="refbump-make-")
        self.addCleanup(shutil.rmtree, self.workdir, True)

    def test_as_root_the_build_writes_no_top_folder_of_the_system(self):
        copy = ProjectCopy(self.workdir, sysroot=False)
        write(os.path.join(copy.stand_ins, "write-probe"), WRITE_PROBE)
        os.chmod(os.path.join(copy.stand_ins, "write-probe"), 0o755)
        writable = next(top for top in ("/mnt", "/srv", "/opt", "/media") if os.path.isdir(top)
                        and not os.path.islink(top))
        settings = [setting for setting in copy.settings if not setting.startswith("SETUP=")]
        status, output = copy.run(in_mount_namespace(
            'mount -t tmpfs refbump-writable "$1" && touch "$1/written-outside" && shift && exec "$@"',
            writable, "make", *settings, f"SETUP={STAND_INS}/write-probe", "setup"))
        self.assertEqual(status, 0, output)
        with open(os.path.join(copy.root, "probed")) as f:
            probed = {top: how for how, top in (line.split(" ", 1) for line in f.read().splitlines())}
        for top in (writable, "/usr", "/etc"):
            self.assertIn(top, probed, f"the build's namespace has no {top}")
        written = sorted(top for top, how in probed.items() if how == "written")
        self.assertFalse(written, f"as root, the build wrote into the system's top folders {written} "
                                  f"({writable} a tmpfs that root writes outside the namespace)")


# A Debian mirror's index of the packages in a folder, as apt reads it:
# dists/bullseye/InRelease (signed) over main/binary-amd64/Packages, whose
# stanzas are the packages' own control fields with where each is in the
# mirror (pool/main/<source's first letter>/<source>/) and its size and sums.
RELEASE_FIELDS = """\
Origin: Debian
Label: Debian
Suite: oldoldstable
Codename: bullseye
Date: {date}
Architectures: amd64
Components: main
Description: the packages of refbump's sysroot, served by its tests
SHA256:
 {sha256} {size} main/binary-amd64/Packages
"""


def debian_mirror(debs, root, gnupg_home):
    """A mirror at root of the packages in debs, its index signed by a key
    made in gnupg_home; the key's keyring (as apt's signed-by reads it)."""
    stanzas = []
    for name in sorted(os.listdir(debs)):
        deb = os.path.join(debs, name)
        control = subprocess.run(["dpkg-deb", "--field", deb], check=True, capture_output=True, text=True,
                                 timeout=30).stdout
        source = re.search(r"^Source: (\S+)", control, re.M) or re.search(r"^Package: (\S+)", control, re.M)
        pool = os.path.join("pool", "main", source[1][0], source[1])
        os.makedirs(os.path.join(root, pool), exist_ok=True)
        shutil.copy(deb, os.path.join(root, pool, name))
        with open(deb, "rb") as f:
            data = f.read()
        stanzas.append(f"{control.rstrip()}\nFilename: {pool}/{name}\nSize: {len(data)}\n"
                       f"SHA256: {hashlib.sha256(data).hexdigest()}\n")
    index = "\n".join(stanzas).encode()
    binary = os.path.join(root, "dists", "bullseye", "main", "binary-amd64")
    os.makedirs(binary)
    with open(os.path.join(binary, "Packages"), "wb") as f:
        f.write(index)
    release = os.path.join(root, "dists", "bullseye", "Release")
    write(release, RELEASE_FIELDS.format(date=time.strftime("%a, %d %b %Y %H:%M:%S UTC", time.gmtime()),
                                         sha256=hashlib.sha256(index).hexdigest(), size=len(index)))
    gpg = ["gpg", "--homedir", gnupg_home, "--batch", "--quiet", "--pinentry-mode", "loopback", "--passphrase", ""]
    subprocess.run([*gpg, "--quick-gen-key", "refbump's test mirror", "ed25519", "sign", "never"], check=True,
                   capture_output=True, timeout=60)
    subprocess.run([*gpg, "--clearsign", "--output", os.path.join(os.path.dirname(release), "InRelease"), release],
                   check=True, capture_output=True, timeout=60)
    keyring = os.path.join(gnupg_home, "keyring.gpg")
    with open(keyring, "wb") as f:
        subprocess.run([*gpg, "--export"], check=True, stdout=f, timeout=60)
    return keyring


class MirrorRequests(http.server.SimpleHTTPRequestHandler):
    """Serves the mirror's folder, noting each path asked for."""
    asked = []

    def log_message(self, format, *arguments):
        MirrorRequests.asked.append(self.path)


class Mirror(unittest.TestCase):
    """A fresh checkout's make fetches Debian 11's packages through the
    build's namespace: from a mirror that the test serves on 127.0.0.1
    (REFBUMP_DEBIAN11_MIRROR), which holds the seven pinned packages as a
    Debian mirror does, its index signed by a key of the test's own that
    stands for Debian's keyring in a mount namespace of the test's, make
    setup in a copy without build/debian11-debs fetches the seven and makes
    the tree's sysroot."""

    def setUp(self):
        refused = mount_namespace_refused()
        if refused:
            self.skipTest(refused)
        if not (shutil.which("gpg", path=DEBIAN_PATH) and shutil.which("gpg-agent", path=DEBIAN_PATH)):
            self.skipTest("needs gpg and gpg-agent (which setup installs): signs its mirror's index")
        self.workdir = tempfile.mkdtemp(prefix="refbump-make-")
        self.addCleanup(shutil.rmtree, self.workdir, True)

    def serve(self, root):
        """The address of an HTTP server of root's files on 127.0.0.1."""
        MirrorRequests.asked = []
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                 functools.partial(MirrorRequests, directory=root))
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return f"http://127.0.0.1:{server.server_address[1]}"

    def test_a_fresh_checkouts_make_fetches_the_sysroots_packages(self):
        kept = os.path.join(os.path.dirname(OPTIONS.sysroot), "debian11-debs")
        gnupg_home = os.path.join(self.workdir, "gnupg")
        os.makedirs(gnupg_home, mode=0o700)
        self.addCleanup(subprocess.run, ["gpgconf", "--homedir", gnupg_home, "--kill", "all"], timeout=30)
        mirror = os.path.join(self.workdir, "mirror")
        keyring = debian_mirror(kept, os.path.join(mirror, "debian"), gnupg_home)
        address = self.serve(mirror)
        copy = ProjectCopy(self.workdir, sysroot=False)
        debs = os.path.join(copy.root, "build", "debian11-debs")
        self.assertFalse(os.path.exists(debs))
        # (none of the caller's own settings for the packages: the mirror alone)
        env = {name: value for name, value in copy.env.items()
               if name not in ("REFBUMP_DEBIAN11_DEBS", "http_proxy", "https_proxy", "no_proxy")}
        copy.env = {**env, "REFBUMP_DEBIAN11_MIRROR": f"{address}/debian"}
        settings = [setting for setting in copy.settings if not setting.startswith("SETUP=")]
        status, output = copy.run(in_mount_namespace(
            'mount --bind "$1" /usr/share/keyrings/debian-archive-keyring.gpg && shift && exec "$@"',
            keyring, "make", *settings, "setup"))
        self.assertEqual(status, 0, f"make setup, in a checkout without build/debian11-debs, could not fetch "
                                    f"Debian 11's packages through make from a mirror on 127.0.0.1:\n{output}")
        self.assertIn(f"sysroot: fetching Debian 11's C library from {address}/debian", output)
        fetched = sorted(os.path.basename(urllib.parse.unquote(path)) for path in MirrorRequests.asked
                         if path.endswith(".deb"))
        self.assertEqual(fetched, sorted(os.listdir(kept)), "make did not fetch the seven packages from the mirror")
        self.assertEqual(files_of(debs), files_of(kept), "the packages kept are not those of the mirror")
        self.assertEqual(sysroot_test.contents(os.path.join(copy.root, "build", "sysroot")),
                         sysroot_test.contents(OPTIONS.sysroot), "the sysroot fetched through make is not the tree's")


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True, help="the project's source directory")
    parser.add_argument("--sysroot", required=True, help="the sysroot that scripts/buildinfo reads")
    parser.add_argument("--fault", choices=sorted(FAULTS))
    parser.add_argument("--case", help="the one entry of a table of cases that runs, for a fixture")
    options, rest = parser.parse_known_args()
    options.source = os.path.abspath(options.source)
    options.sysroot = os.path.abspath(options.sysroot)
    OPTIONS = options
    atexit.register(remove_stand_ins_files_in_tmp)
    unittest.main(argv=[sys.argv[0], *rest], testRunner=cut_off.Runner)


if __name__ == "__main__":
    main()
