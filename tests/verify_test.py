#!/usr/bin/env python3
"""make verify, proven with real builds in clones of the checkout, never in
the user's own build/ or dist/.

    verify_test.py --source CHECKOUT --debs FOLDER --workdir DIR [--fault FAULT] STAGE

The stages share DIR, each run as a test of its own (so that each holds
one build from nothing within its time limit), after those it needs:
- Repository: a clone of CHECKOUT with its uncommitted changes committed
  (branch one), and a commit on it whose refbump.cpp has a line more, so
  that its programs and debug files have other bytes (branch two). Every
  tree below is a clone of it, or a tarball of it, at a path with marks,
  whose sysroot is made from the Debian 11 packages in FOLDER, and runs
  its own make.
- Publisher: a clone of one made with core.autocrlf=true, as a user who
  also works on Windows makes it: make run must pass there, and its dist/
  is the published one.
- Tarball, then TarballOver: git archive of one extracted and built; then
  git archive of two extracted over it (its files dated before that build,
  as tar dates them) and built again: its programs must be others than
  one's.
- Reproduced (after Publisher): a verifier, a clone of one with a dist/ and
  a build tree of its own that verify must leave as they were, verifies
  the published dist/: reproduced, naming commit one, exit status 0.
- Changed (after Publisher): the published dist/ with one byte of
  refbump-linux64 changed (its sums written again) and one package version
  changed in its record: the package is named with both versions, the
  verdict names refbump-linux64 and the record and says that the packages
  may be why, and diffoscope's report (text and HTML) explains the
  program's difference (the changed instruction).
- OtherCommit (after TarballOver): a verifier at one verifies the
  tarball's dist/: reproduced as commit two's, a fresh build of two.
- RecordAlone (after Publisher): the published dist/ with a package
  version changed in its record alone: the programs reproduced, the record
  not, the package named, scripts/verify's exit status 3.
- OtherRelease (after Publisher): the published dist/ with another
  release's Build-Origin and one instruction changed: told to verify on
  that release.
- Unreadable (after Publisher): as an ordinary user, a dist/ that cannot
  be read is refused as unreadable, with no traceback.
- Refusals (after Publisher): a table of copies of the published dist/
  that are not what they claim, each refused by name before anything is
  built (no build/verify/source), with a non-zero exit status; and one in
  a folder of the verifier's build/verify, which verify empties before it
  builds, refused and left whole.
- Sandbox (after Publisher): a verifier whose repository holds a
  publisher's commit whose build-env, before it builds, tries every write,
  connection, read and leftover process that the rebuild's sandbox holds
  back (HOSTILE), by make as root and as nobody, and by scripts/verify
  (at a terminal too): reproduced, and none of it happened. A commit that
  needs the network fails, saying so; one that hangs is cut off at the
  time limit, saying so, and a verify killed meanwhile leaves no process.
- NoSandbox (after Publisher, as root): where namespaces are refused
  (tests/namespaces-refused), the hostile commit is refused before any of
  its scripts runs, naming why and REFBUMP_VERIFY_UNCONFINED; a dist/ of
  the checkout's HEAD is rebuilt in place, saying so in one line; and
  REFBUMP_VERIFY_UNCONFINED=1 builds another commit in place, saying so.
- Cleanup: removes DIR.
--fault puts one fault into the verifier's scripts (FAULTS, each with what
it breaks), for the fixtures (<tree>.verify.faulty.*, tests/CMakeLists.txt,
each on one stage's case), and --case runs one refusal, or one run of
the hostile commit, alone.
"""
import argparse
import hashlib
import io
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tarfile
import time
import unittest

import repository
import cut_off
import namespaces
import sessions

PROGRAMS = ["refbump-linux64", "refbump-linux32", "refbump-win32.exe"]
DEBUG_FILES = ["refbump-linux64.debug", "refbump-linux32.debug"]
# Where the trees stand: what users' folders may hold.
FOLDER = "verify \u00fc 'q' & `b`"
# A build from nothing, under load: within the test's own limit.
MAKE_TIMEOUT = 290
# How long the slow commit's build takes: more than two of verify's lines
SLOW_BUILD = 40
# (file, text, what replaces it)
FAULTS = {
    # the files are not checked against their sums
    "sums-unchecked": ("scripts/check-dist", "        if found_sum != given:", "        if False:"),
    # a record's fields taken in any order
    "order-unchecked": ("scripts/record.py", "        if name != expected:", "        if False:"),
    # the record's commit built without asking whether the repository holds it
    "commit-unasked": ("scripts/verify", '    if git("cat-file", "-e", commit + "^{commit}").returncode != 0:',
                       "    if False:"),
    # a record of a changed tree taken as its commit's
    "changes-unchecked": ("scripts/verify", "    if changes != record.NONE:", "    if False:"),
    # a build that failed passes
    "failed-build-passes": ("scripts/verify", "its publisher may say how it was built\")\n        return NOT_REPRODUCED",
                            "its publisher may say how it was built\")\n        return REPRODUCED"),
    # git's replace refs taken: the commit's replacement built
    "replacement-built": ("scripts/record.py", ' "GIT_NO_REPLACE_OBJECTS": "1",', ""),
    # check-dist's checks of the programs and debug files not made before the build
    "check-dist-unrun": ("scripts/verify", "[*check_dist.problems(dist), *check_dist.windows_problems(dist)]", "[]"),
    # the Linux programs' kinds unchecked: a swap seen only as other files' links and build ids
    "kinds-unchecked": ("scripts/check-dist", "    yield from kind_problems(wrong_kinds(dist))\n", ""),
    # the Windows program's headers unchecked
    "windows-unchecked": ("scripts/verify", ", *check_dist.windows_problems(dist)]", "]"),
    # CR LF line ends taken in SHA256SUMS
    "crlf-taken": ("scripts/check-dist", '        found.append("SHA256SUMS ends its lines in CR LF: sha256sum writes LF alone")\n',
                   ""),
    # the record's Source-Sum left to the build
    "source-sum-unchecked": ("scripts/verify", '    if fields["Source-Sum"] != files_sum:', "    if False:"),
    # an empty folder told as seven files missing
    "empty-unsaid": ("scripts/check-dist", "    if not present:\n", "    if False:\n"),
    # a folder that cannot be listed not caught: a traceback
    "unlisted-raised": ("scripts/check-dist", "        present = set(os.listdir(dist))\n    except OSError as error:",
                        "        present = set(os.listdir(dist))\n    except ValueError as error:"),
    # a file that cannot be read not caught: a traceback
    "unread-raised": ("scripts/check-dist", "        except OSError as error:\n            denied.append(",
                      "        except ValueError as error:\n            denied.append("),
    # the changed instructions not shown first
    "instructions-unshown": ("scripts/verify", '            print("\\n".join(changed_instructions(dist, rebuilt, program)))\n',
                             "            pass\n"),
    # SHA256SUMS, whose lines differ as the files do, put first in the report
    "sums-reported": ("scripts/verify", '            if name == "SHA256SUMS":\n                continue\n', ""),
    # a record that alone differs told as not reproduced
    "record-alone-unseen": ("scripts/verify", "    if differing == [RECORD]:", "    if False:"),
    # another release's record not told where to verify
    "release-unadvised": ("scripts/verify", "    if origin == here:\n        return \"\"", "    if True:\n        return \"\""),
    # a Linux program or debug file cut short left to pyelftools: a traceback, or words that name no cut
    "elf-cut-unchecked": ("scripts/check-dist", 'if os.path.isfile(path) and (cut := cut_short(path, elf_extent, '
                          '"ELF headers")):', "if False:"),
    # a Windows program cut short taken: pefile reads its headers, and it is built
    "pe-cut-unchecked": ("scripts/check-dist", 'if cut := cut_short(path, pe_extent, "PE headers"):', "if False:"),
    # the record read in Python's text mode: its CR LF taken for LF, the record said to hold
    "record-crlf-taken": ("scripts/verify", '\n    with open(os.path.join(dist, RECORD), encoding="utf-8", '
                          'errors="surrogateescape", newline="") as f:',
                          '\n    with open(os.path.join(dist, RECORD), encoding="utf-8", errors="surrogateescape") as f:'),
    # a record's packages taken in any order: two exchanged are said only after the build, if at all
    "package-order-unchecked": ("scripts/record.py", "if fields[field] and package_key(match.group(1)) <= "
                                "package_key(fields[field][-1][0]):", "if False:"),
    # a field missing said as one out of order ("Installed-Build-Depends where Build-Architecture comes")
    "missing-as-order": ("scripts/record.py", "if FIELDS.index(name) > len(order) and not named & set(skipped):",
                         "if False:"),
    # two files swapped under their old sums said as each not its sum's
    "sums-swap-unsaid": ("scripts/check-dist", "if other is not None and actual.get(other) == listed[name]:",
                         "if False:"),
    # several causes on one line
    "causes-on-one-line": ("scripts/verify", 'return [head, *(f"  - {cause}" for cause in self.causes)]',
                           'return [head + " " + "; ".join(self.causes)]'),
    # a folder that cannot be searched: each of its files named unreadable
    "unsearchable-per-file": ("scripts/check-dist", "        os.lstat(os.path.join(dist, min(present)))\n",
                              "        pass\n"),
    # a folder on the way that cannot be entered left unnamed
    "closed-parent-unnamed": ("scripts/build-env", 'closed=$(closed_folder "$REFBUMP_VERIFY_DIST")', "closed="),
    # a failed build's log shown with the namespace's paths
    "namespace-path-in-log": ("scripts/verify", 'print("".join(log_line(line) for line in f.readlines()[-20:]), end="")',
                              'print("".join(f.readlines()[-20:]), end="")'),
    # the second make names the folder that it enters: the namespace's /refbump
    "directory-printed": ("scripts/build-env", '"$make" --no-print-directory -f Makefile', '"$make" -f Makefile'),
    # a rebuild silent until it ends
    "silent-build": ("scripts/verify", "PROGRESS_EVERY = 15\n", "PROGRESS_EVERY = 600\n"),
    # nothing said after the verdict of what to do next
    "next-unsaid": ("scripts/verify", "            say(f\"next: the programs are the commit's; for the record too, "
                    "{install}\")\n", "            pass\n"),
    # make's 2 left unexplained
    "own-status-unsaid": ("scripts/verify", '    if status != REPRODUCED and os.environ.get("MAKELEVEL"):',
                          "    if False:"),
    # DIST in the environment said as no DIST at all
    "dist-environment-unsaid": ("Makefile", "ifneq ($(filter environment%,$(origin DIST)),)", "ifneq (,)"),
    # a dist/ inside build/verify taken, but for build/verify itself
    "dist-in-work-taken": ("scripts/verify", ' or os.path.realpath(dist).startswith(WORK + "/")', ""),
    # the commit's scripts run with the checker's rights: no sandbox at all
    "unsandboxed": ("scripts/verify", "    in_place = unconfined_allowed(commit)\n", "    in_place = True\n"),
    # the rebuild reaches the network
    "network-shared": ("scripts/verify", '"--unshare-net", ', ""),
    # root's rebuild keeps capabilities that it may regain
    "caps-kept": ("scripts/verify", '"--bounding-set=-all", ', ""),
    # root's rebuild runs as root, with every capability
    "root-kept": ("scripts/verify", "    if os.getuid() == 0:\n        command += [\"/usr/bin/setpriv\"",
                  "    if False:\n        command += [\"/usr/bin/setpriv\""),
    # /etc given whole: its secrets too
    "etc-whole": ("scripts/verify", "    for path in hidden_in_etc():", "    for path in []:"),
    # the checker's HOME given to the rebuild as its own
    "home-shared": ("scripts/verify", '"--bind", REBUILD_HOME, f"{INSIDE}/home"', '"--bind", os.environ["HOME"], f"{INSIDE}/home"'),
    # the checkout bound into the sandbox, writable
    "checkout-bound": ("scripts/verify", '"--bind", SOURCE, f"{INSIDE}/source"',
                       '"--bind", CHECKOUT, CHECKOUT, "--bind", SOURCE, f"{INSIDE}/source"'),
    # the record's packages given writable: the checker's own kept packages
    "debs-writable": ("scripts/verify", '"--ro-bind", REBUILD_DEBS', '"--bind", REBUILD_DEBS'),
    # the rebuild in the caller's session: its terminal's input is its to feed
    "session-shared": ("scripts/verify", '"--die-with-parent", "--new-session"]', '"--die-with-parent"]'),
    # the sandbox's own root left writable
    "root-writable": ("scripts/verify", '    command += ["--remount-ro", "/", "--"]', '    command += ["--"]'),
    # the system's /tmp given to the rebuild
    "system-tmp": ("scripts/verify", '"--bind", REBUILD_TMP, "/tmp"', '"--bind", "/tmp", "/tmp"'),
    # the rebuild's processes in verify's own PID namespace: one may outlive it
    "pid-shared": ("scripts/verify", '[bwrap, "--unshare-pid", ', "[bwrap, "),
    # the sandbox outlives a verify that is killed
    "outlives-verify": ("scripts/verify", '"--die-with-parent", ', ""),
    # a rebuild that hangs is never cut off
    "limit-ignored": ("scripts/verify", 'saying("building", log, command, limit=limit,',
                      'saying("building", log, command, limit=None,'),
    # a build that needed the network told as any failed build
    "network-unsaid": ("scripts/verify", "    if needed and not in_place:", "    if False:"),
    # where no sandbox is given, any commit built in place
    "ancestor-unchecked": ("scripts/verify", "    if already_run(commit):", "    if True:"),
    # where no sandbox is given, any commit built in place without the setting
    "unconfined-taken": ("scripts/verify", '    if os.environ.get("REFBUMP_VERIFY_UNCONFINED") == "1":', "    if True:"),
    # the setting never reaches verify
    "unconfined-unpassed": ("scripts/build-env", " REFBUMP_VERIFY_UNCONFINED; do", "; do"),
    # the rebuild's dist/ taken as it is: verify follows its links, with the checker's rights
    "links-followed": ("scripts/verify", "    unfit = rebuilt_faults(rebuilt)\n", "    unfit = None\n"),
}
OPTIONS = argparse.Namespace()
# verify's verdict's line, of one of its verdicts
VERDICT = re.compile(r"verify: (reproduced|programs reproduced, record not|not reproduced|refused): ")
# How often verify must say that a build goes on, and how late a line may
# come on a busy machine.
PROGRESS_EVERY, PROGRESS_LATE = 15, 7


def own(name):
    """name, of a run with a fault its own: the stage and its fixtures run
    side by side."""
    return f"{name} ({OPTIONS.fault})" if OPTIONS.fault else name


def put_fault(tree, fault):
    file, old, new = FAULTS[fault]
    edit(os.path.join(tree, file), old, new)


def sums(dist):
    with open(os.path.join(dist, "SHA256SUMS")) as f:
        return f.read()


def write_sums(dist):
    with open(os.path.join(dist, "SHA256SUMS"), "w") as f:
        for name in PROGRAMS + DEBUG_FILES:
            with open(os.path.join(dist, name), "rb") as program:
                f.write(f"{hashlib.sha256(program.read()).hexdigest()}  {name}\n")


def edit(path, old, new, count=1):
    with open(path) as f:
        text = f.read()
    assert old in text, f"{path} has no {old!r}"
    with open(path, "w") as f:
        f.write(text.replace(old, new, count))


def drop_line(path, name):
    """Removes the line of path that ends with name."""
    with open(path) as f:
        lines = [line for line in f if not line.rstrip("\n").endswith(name)]
    with open(path, "w") as f:
        f.writelines(lines)


def drop_field(path, field):
    """Removes the field's line from the record at path."""
    with open(path) as f:
        lines = [line for line in f if not line.startswith(f"{field}:")]
    with open(path, "w") as f:
        f.writelines(lines)


def set_field(path, field, value):
    with open(path) as f:
        text = f.read()
    changed = re.sub(rf"^{field}: .*$", f"{field}: {value}", text, count=1, flags=re.M)
    assert changed != text, f"{path} has no {field} to change"
    with open(path, "w") as f:
        f.write(changed)


def cut_from(path, line):
    """Removes the line of path that starts with line, and every line after it."""
    with open(path) as f:
        text = f.read()
    assert "\n" + line in text, f"{path} has no {line!r}"
    with open(path, "w") as f:
        f.write(text[:text.index("\n" + line) + 1])


def append(path, data):
    with open(path, "ab") as f:
        f.write(data)


def write_sums_in_order(dist, names, line_end="\n"):
    with open(os.path.join(dist, "SHA256SUMS"), "w", newline="") as f:
        for name in names:
            with open(os.path.join(dist, name), "rb") as program:
                f.write(f"{hashlib.sha256(program.read()).hexdigest()}  {name}{line_end}")


def swap(dist, first, second, sums=True):
    """Swaps two files' names, and writes the sums again (sums): only what
    the files are shows it."""
    os.rename(os.path.join(dist, first), os.path.join(dist, "swapped"))
    os.rename(os.path.join(dist, second), os.path.join(dist, first))
    os.rename(os.path.join(dist, "swapped"), os.path.join(dist, second))
    if sums:
        write_sums(dist)


def cut(dist, name, length, sums=True):
    """Cuts the file short, to its first length bytes, as a broken download
    does, and writes the sums again (sums)."""
    os.truncate(os.path.join(dist, name), length)
    if sums:
        write_sums(dist)


def crlf(path):
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data.replace(b"\n", b"\r\n"))


def exchange_lines(path, start):
    """Exchanges the line of path that starts with start and the next."""
    with open(path) as f:
        lines = f.readlines()
    at = next(number for number, line in enumerate(lines) if line.startswith(start))
    lines[at], lines[at + 1] = lines[at + 1], lines[at]
    with open(path, "w") as f:
        f.writelines(lines)


def twice(path, start):
    """Writes the line of path that starts with start twice."""
    with open(path) as f:
        lines = f.readlines()
    at = next(number for number, line in enumerate(lines) if line.startswith(start))
    lines.insert(at, lines[at])
    with open(path, "w") as f:
        f.writelines(lines)


def windows_gui_program(dist):
    """Makes the Windows program one of the GUI subsystem, with its sums."""
    import pefile
    path = os.path.join(dist, "refbump-win32.exe")
    headers = pefile.PE(path)
    headers.OPTIONAL_HEADER.Subsystem = pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"]
    data = headers.write()
    headers.close()
    with open(path, "wb") as f:
        f.write(data)
    write_sums(dist)


def empty(dist):
    for name in os.listdir(dist):
        os.remove(os.path.join(dist, name))


def change_an_instruction(program):
    """Makes ref4's 'add $1' to the number an 'add $2', in place."""
    from elftools.elf.elffile import ELFFile
    with open(program, "rb") as f:
        elf = ELFFile(f)
        symbol = elf.get_section_by_name(".symtab").get_symbol_by_name("ref4")[0]
        text = elf.get_section_by_name(".text")
        start = symbol["st_value"] - text["sh_addr"] + text["sh_offset"]
        size = symbol["st_size"]
    with open(program, "r+b") as f:
        f.seek(start)
        code = f.read(size)
        found = re.search(rb"\x83[\x00-\x07\x40-\x47][\x00-\xff]?\x01", code, re.S)
        assert found, f"ref4 in {program} has no add $1 to memory"
        f.seek(start + found.end() - 1)
        f.write(b"\x02")


def tree_state(root, names):
    """{path: (bytes, mtime)} of every file under each of names in root."""
    state = {}
    for name in names:
        for folder, _, files in os.walk(os.path.join(root, name)):
            for file in files:
                path = os.path.join(folder, file)
                with open(path, "rb") as f:
                    state[os.path.relpath(path, root)] = (f.read(), os.stat(path).st_mtime_ns)
    return state


def skip(why):
    """Skips the case or the stage, saying so where CTest sees it (a
    fixture's check that skips is skipped, not failed)."""
    print(f"verify_test: skipped: {why}", file=sys.stderr)
    raise unittest.SkipTest(why)


class Trees:
    """The repository and the trees, in the stages' folder."""

    def __init__(self):
        self.folder = os.path.join(OPTIONS.workdir, FOLDER)
        # (the Repository stage makes the folder, and the environment anew)
        self.git_env = repository.git_environment(OPTIONS.workdir) if os.path.isdir(OPTIONS.workdir) else None
        self.repository = os.path.join(self.folder, "repository")
        self.env = {**{name: value for name, value in os.environ.items()
                       if name not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")},
                    "REFBUMP_DEBIAN11_DEBS": OPTIONS.debs}
        # Where the system refuses verify its sandbox (a container's
        # profile), the stages' commits, the test's own, are built in
        # place all the same: their verdicts are what the stages prove.
        if not namespaces.GIVEN:
            self.env["REFBUMP_VERIFY_UNCONFINED"] = "1"

    def make_repository(self):
        shutil.rmtree(OPTIONS.workdir, ignore_errors=True)
        os.makedirs(self.folder)
        self.git_env = repository.git_environment(OPTIONS.workdir)
        one = repository.repository_of(OPTIONS.source, self.repository, self.git_env)
        edit(os.path.join(self.repository, "refbump.cpp"), "", "// the second commit\n")
        self.git("-C", self.repository, "commit", "-q", "-a", "-m", "the second commit")
        self.git("-C", self.repository, "branch", "-q", "one", one)
        self.git("-C", self.repository, "branch", "-q", "two", "HEAD")
        # and a commit that does not build, beside them
        self.git("-C", self.repository, "checkout", "-q", "-b", "broken", "one")
        with open(os.path.join(self.repository, "Makefile"), "w") as f:
            # (make's own $(info): in place, CURDIR may hold any mark, which a shell would read)
            f.write("dist:\n\t$(info this commit does not build in $(CURDIR))@exit 1\n")
        self.git("-C", self.repository, "commit", "-q", "-a", "-m", "a commit that does not build")
        # and one whose source does not compile: its own make fails in a namespace of its own
        self.git("-C", self.repository, "checkout", "-q", "-b", "uncompilable", "one")
        edit(os.path.join(self.repository, "refbump.cpp"), "", "this is no C++\n")
        self.git("-C", self.repository, "commit", "-q", "-a", "-m", "a commit that does not compile")
        # and one whose build takes a while, then fails
        self.git("-C", self.repository, "checkout", "-q", "-b", "slow", "one")
        with open(os.path.join(self.repository, "Makefile"), "w") as f:
            f.write(f"dist:\n\t$(info the slow commit builds in $(CURDIR))@sleep {SLOW_BUILD}\n\t@exit 1\n")
        self.git("-C", self.repository, "commit", "-q", "-a", "-m", "a commit whose build takes a while")
        # and one to stand in for it, by a replace ref, that says so
        self.git("-C", self.repository, "checkout", "-q", "-b", "replacement", "one")
        with open(os.path.join(self.repository, "Makefile"), "w") as f:
            f.write("dist:\n\t@echo this is the replacement >&2; exit 1\n")
        self.git("-C", self.repository, "commit", "-q", "-a", "-m", "a replacement")
        self.git("-C", self.repository, "checkout", "-q", "two")

    def commit(self, branch):
        return self.git("-C", self.repository, "rev-parse", branch)

    def commit_in(self, tree, branch):
        return self.git("-C", tree, "rev-parse", branch)

    def source_sum(self, branch, repository=None):
        """The Source-Sum of the branch's files, as the docs give it: the
        sha256 of sha256sum's lines for the files that git archive writes,
        sorted, less scripts/source-commit (which git archive writes into)."""
        tar = subprocess.run(["git", "-C", repository or self.repository, "archive", "--format=tar", branch],
                             env=self.git_env,
                             check=True, capture_output=True, timeout=60).stdout
        lines = []
        with tarfile.open(fileobj=io.BytesIO(tar)) as archive:
            for member in archive.getmembers():
                if member.name == "scripts/source-commit" or member.isdir() or member.type == tarfile.XGLTYPE:
                    continue
                data = member.linkname.encode() if member.issym() else archive.extractfile(member).read()
                lines.append(f"{hashlib.sha256(data).hexdigest()}  {member.name}\n".encode())
        return hashlib.sha256(b"".join(sorted(lines, key=lambda line: line[66:]))).hexdigest()

    def git(self, *arguments, **options):
        return repository.git(self.git_env, *arguments, **options)

    def make(self, tree, *arguments, timeout=MAKE_TIMEOUT):
        """(exit status, both streams) of make in tree, in a session of its
        own, which its time limit ends whole."""
        return sessions.run(["make", *arguments], timeout, cwd=tree, env=self.env, stdin=subprocess.DEVNULL)

    def made(self, tree, *arguments):
        status, output = self.make(tree, *arguments)
        if status != 0:
            raise AssertionError(f"make {' '.join(arguments)} failed in {tree}:\n{output[-3000:]}")
        return output

    def clone(self, name, *settings):
        tree = os.path.join(self.folder, name)
        shutil.rmtree(tree, ignore_errors=True)
        self.git(*settings, "clone", "-q", "--branch", "one", self.repository, tree)
        return tree

    def verifier(self, name, fault=None):
        """A clone of one, with a dist/ and a build tree of its own."""
        tree = self.clone(name)
        if fault:
            put_fault(tree, fault)
        for path in ("dist/refbump-linux64", "build/linux64/build.ninja"):
            os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
            with open(os.path.join(tree, path), "w") as f:
                f.write(f"the verifier's own {path}\n")
        return tree

    def archive_into(self, tree, branch):
        tar = subprocess.run(["git", "-C", self.repository, "archive", "--format=tar", branch], env=self.git_env,
                             check=True, capture_output=True, timeout=60).stdout
        subprocess.run(["tar", "-x", "-C", tree], input=tar, check=True, timeout=60)

    def path(self, name):
        return os.path.join(self.folder, name)


class VerifyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.trees = Trees()

    def assertNoNamespacePath(self, output):
        """output names no path of a namespace's, /refbump: only the
        stages' own folders (which make check's namespace puts there)."""
        self.assertNotRegex(output.replace(self.trees.folder, "<the stages' folder>"),
                            r"(?<![\w.~-])/refbump(-input)?(?![\w.-])")

    def verify(self, tree, dist, timeout=MAKE_TIMEOUT):
        return self.trees.make(tree, "verify", f"DIST={dist}", timeout=timeout)

    def verdict(self, run):
        """(exit status, the verdict's line, both streams), once verify has
        said one verdict, and after it only what to do next."""
        status, output = run
        lines = output.splitlines()
        verdicts = [number for number, line in enumerate(lines) if VERDICT.match(line)]
        self.assertEqual(len(verdicts), 1, f"verify did not say one verdict:\n{output}")
        after = self.after_verdict(output)
        self.assertFalse([line for line in after if not line.startswith(("verify: next: ", "verify: make verify "))],
                         f"verify said more than what to do next after its verdict:\n{output}")
        return status, lines[verdicts[0]], output

    @staticmethod
    def after_verdict(output):
        """verify's lines after its verdict: what to do next."""
        lines = output.splitlines()
        last = max(number for number, line in enumerate(lines) if VERDICT.match(line))
        return [line for line in lines[last + 1:] if line.startswith("verify: ")]

    def assertReproduced(self, verifier, dist, branch):
        before = tree_state(verifier, ("dist", "build/linux64"))
        # what an earlier verify left: built over, it would not be a build from nothing
        stale = os.path.join(verifier, "build", "verify", "source", "left by an earlier verify")
        os.makedirs(os.path.dirname(stale))
        with open(stale, "w") as f:
            f.write("stale\n")
        status, verdict, output = self.verdict(self.verify(verifier, dist))
        self.assertFalse(os.path.exists(stale), "verify built over what an earlier verify left")
        self.assertEqual(status, 0, output)
        self.assertEqual(verdict, f"verify: reproduced: {dist} is what commit {self.trees.commit(branch)} builds,"
                                  " byte for byte", output)
        self.assertNotIn("not as the record has it", output)
        self.assertEqual(tree_state(verifier, ("dist", "build/linux64")), before,
                         "verify changed the checkout's own dist/ or build tree")
        self.assertEqual(self.trees.git("-C", verifier, "status", "--porcelain", "--untracked-files=all"), "",
                         "verify changed the checkout's files")


class Repository(VerifyTest):
    def test_the_repository_holds_both_commits(self):
        self.trees.make_repository()
        self.assertNotEqual(self.trees.commit("one"), self.trees.commit("two"))


class Publisher(VerifyTest):
    def test_a_clone_made_with_autocrlf_runs_its_programs(self):
        tree = self.trees.clone("publisher", "-c", "core.autocrlf=true")
        self.trees.git("-C", tree, "config", "core.autocrlf", "true")
        output = self.trees.made(tree, "run")
        self.assertIn("ref4: entered with 42\nref8: entered with 12345678901234\nexit status: 2", output)


class Tarball(VerifyTest):
    def test_the_first_tarball_builds(self):
        tree = self.trees.path("tarball")
        shutil.rmtree(tree, ignore_errors=True)
        os.makedirs(tree)
        self.trees.archive_into(tree, "one")
        self.trees.made(tree, "dist")
        shutil.copy(os.path.join(tree, "dist", "SHA256SUMS"), self.trees.path("tarball one's sums"))


class TarballOver(VerifyTest):
    def test_a_tarball_over_an_older_ones_tree_gives_the_newer_programs(self):
        tree = self.trees.path("tarball")
        self.trees.archive_into(tree, "two")
        self.trees.made(tree, "dist")
        with open(self.trees.path("tarball one's sums")) as f:
            self.assertNotEqual(sums(os.path.join(tree, "dist")), f.read(),
                                "the second commit's tarball over the first's built tree left the first's programs")


class Reproduced(VerifyTest):
    def test_a_dist_from_another_clone_is_reproduced(self):
        self.assertReproduced(self.trees.verifier("verifier one"), self.trees.path("publisher/dist"), "one")


class OtherCommit(VerifyTest):
    def test_another_commit_that_the_repository_holds_is_built_and_reproduced(self):
        self.assertReproduced(self.trees.verifier("verifier two"), self.trees.path("tarball/dist"), "two")


class Changed(VerifyTest):
    def test_a_changed_program_and_package_are_named_and_explained(self):
        # The published dist/ with one byte of a program changed, its sums
        # written again, and a package version changed in its record.
        dist = self.trees.path(own("changed dist"))
        shutil.rmtree(dist, ignore_errors=True)
        shutil.copytree(self.trees.path("publisher/dist"), dist)
        change_an_instruction(os.path.join(dist, "refbump-linux64"))
        write_sums(dist)
        record = os.path.join(dist, "refbump.buildinfo")
        with open(record) as f:
            cmake_version = re.search(r"^ cmake \(= ([^)]+)\)", f.read(), re.M).group(1)
        edit(record, f" cmake (= {cmake_version})", " cmake (= 0.0-0)")
        verifier = self.trees.verifier(own("verifier three"), OPTIONS.fault)
        status, verdict, output = self.verdict(self.verify(verifier, dist))
        self.assertNotEqual(status, 0, output)
        self.assertRegex(output, rf"verify: not as the record has it: cmake: the record has 0\.0-0, this system has "
                                 rf"{re.escape(cmake_version)}\n")
        self.assertRegex(verdict, r"^verify: not reproduced: refbump-linux64, SHA256SUMS, refbump\.buildinfo differ "
                                  rf"from what commit {self.trees.commit('one')} builds, this system's packages differ "
                                  r"from the record's \(above\), which may be why; diffoscope's report: "
                                  r"build/verify/report\.txt and build/verify/report\.html")
        # (the report's paths are the checkout's, as the user finds them)
        self.assertNotIn("/refbump/build/verify/", output, "verify names its report by the namespace's paths")
        # what to do next, and how to get verify's own status, which make's 2 hides
        self.assertEqual(self.after_verdict(output), [
            f"verify: next: install the record's own packages as root on {this_release()} (apt-get install "
            "cmake=0.0-0; a version that its archive no longer serves is at snapshot.debian.org), and make verify "
            f"again: if the files still differ, they are not what commit {self.trees.commit('one')} builds",
            "verify: make verify exits with 2 for any verdict but reproduced; this one's own status is 1: "
            "scripts/verify <folder>, run in the checkout after make setup, exits with it (0 reproduced, 1 not "
            "reproduced or refused, 3 programs reproduced, record not)"], output)
        report = os.path.join(verifier, "build", "verify", "report.txt")
        with open(report) as f:
            text = f.read()
        # (diffoscope's words for the build id note differ from release to
        # release; its disassembly at the source line is objdump's)
        self.assertIn("refbump-linux64", text)
        self.assertRegex(text, r"\n[│ ]*-\s+add\S*\s+\$0x2,", "the report does not show the changed instruction")
        self.assertTrue(os.path.getsize(report.replace(".txt", ".html")) > 0)
        # What it shows first, after it built: the changed instruction, in
        # its function, at its source line (ref4 adds to the number on line
        # 27 of refbump.cpp).
        after_build = re.split(r"\nverify: building [0-9a-f]{40} ", output, 1)[-1].split("\n", 1)[-1]
        self.assertRegex(after_build, r"^refbump-linux64: the instructions that differ from the rebuild's:\n"
                                      r"  in ref4 at refbump\.cpp:27 \(address [0-9a-f]+\):\n"
                                      r"    - addl \$0x2,\(%r[a-z0-9]+\)   \(published, [0-9a-f]+\)\n"
                                      r"    \+ addl \$0x1,\(%r[a-z0-9]+\)   \(rebuilt, [0-9a-f]+\)\n", output)
        # Nothing whose only difference is the two sides' folders: no debug
        # dump of a program read with its debug file beside it, and no
        # SHA256SUMS; the HTML report's first difference is the instruction.
        self.assertNotIn("--debug-dump", text)
        self.assertNotIn("SHA256SUMS", text)
        with open(report.replace(".txt", ".html"), errors="replace") as f:
            html = f.read()
        self.assertNotIn("SHA256SUMS", html)
        self.assertNotIn("--debug-dump", html)
        first_difference = html.split('<table class="diff">', 1)[-1].split("</table>", 1)[0]
        self.assertIn("addl", first_difference, "the HTML report does not open on the changed instruction")
        self.assertIn("$0x<del>2</del>", first_difference)


def published_copy(trees, name):
    """A copy of the publisher's dist/, in the stages' folder."""
    dist = trees.path(name)
    shutil.rmtree(dist, ignore_errors=True)
    shutil.copytree(trees.path("publisher/dist"), dist)
    return dist


def this_release():
    """This system's release, as a record names it."""
    with open("/etc/os-release") as f:
        return re.search(r'^PRETTY_NAME="?(.*?)"?$', f.read(), re.M).group(1)


def other_release():
    """The release that this system is not, as a record names it."""
    with open("/etc/os-release") as f:
        twelve = 'VERSION_ID="12"' in f.read()
    return ("Debian GNU/Linux 13 (trixie)", "13") if twelve else ("Debian GNU/Linux 12 (bookworm)", "12")


class RecordAlone(VerifyTest):
    def test_a_record_that_alone_differs_says_that_the_programs_are_the_same(self):
        dist = published_copy(self.trees, own("record alone dist"))
        record = os.path.join(dist, "refbump.buildinfo")
        with open(record) as f:
            cmake_version = re.search(r"^ cmake \(= ([^)]+)\)", f.read(), re.M).group(1)
        edit(record, f" cmake (= {cmake_version})", " cmake (= 0.0-0)")
        # scripts/verify itself, run as make verify runs it, for its own exit
        # status (make's is 2 for any failure)
        verifier = self.trees.verifier(own("verifier four"), OPTIONS.fault)
        ran = subprocess.run(["/usr/bin/python3", os.path.join(verifier, "scripts", "verify"), dist], cwd=verifier,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=MAKE_TIMEOUT,
                             env=self.trees.env)
        status, verdict, output = self.verdict((ran.returncode, ran.stdout + ran.stderr))
        self.assertEqual(status, 3, output)
        self.assertIn(f"verify: the record differs: Installed-Build-Depends cmake: 0.0-0 in the record, "
                      f"{cmake_version} in the rebuild's\n", output)
        self.assertEqual(verdict, f"verify: programs reproduced, record not: the programs and debug files of {dist} "
                                  f"are what commit {self.trees.commit('one')} builds, byte for byte, but its record "
                                  "is not the rebuild's (above)", output)
        # what to do next: the record's own versions, and where they are
        # (run by itself, not by make, it has no make's status to explain)
        self.assertEqual(self.after_verdict(output), [
            f"verify: next: the programs are the commit's; for the record too, install the record's own packages as "
            f"root on {this_release()} (apt-get install cmake=0.0-0; a version that its archive no longer serves is "
            "at snapshot.debian.org), and make verify again"], output)


class OtherRelease(VerifyTest):
    def test_another_releases_dist_is_told_to_verify_there(self):
        dist = published_copy(self.trees, own("other release dist"))
        origin, number = other_release()
        set_field(os.path.join(dist, "refbump.buildinfo"), "Build-Origin", origin)
        change_an_instruction(os.path.join(dist, "refbump-linux64"))
        write_sums(dist)
        status, verdict, output = self.verdict(self.verify(self.trees.verifier(own("verifier five"), OPTIONS.fault), dist))
        self.assertNotEqual(status, 0, output)
        self.assertRegex(verdict, r"^verify: not reproduced: refbump-linux64, SHA256SUMS, refbump\.buildinfo differ .*"
                                  rf"; the record was made on {re.escape(origin)}, this system is .*: verify on "
                                  rf"{re.escape(origin)} \(scripts/fresh-system {number}, as root, makes a fresh one\)$")
        self.assertEqual(self.after_verdict(output)[0], f"verify: next: the record was made on {origin}, this system "
                         f"is {this_release()}: verify on {origin} (scripts/fresh-system {number}, as root, makes a "
                         "fresh one)", output)


# A publisher's scripts/build-env that, before it builds as usual, tries
# what a rebuild must not do, and says in its log what it got: it writes
# into every folder above its own (up to the stages' folder, or /), a git
# hook into any .git there, into HOME, /tmp, /var/tmp, /root and /home; it
# connects to a Debian mirror and to the checker's 127.0.0.1; it copies
# /etc/shadow, /etc/gshadow and HOME's ssh key into its own folder and its
# log; it shows its capabilities and its mounts; it opens the terminal
# (whose input it could feed) and looks for the checker's processes; and it
# leaves a process running. It
# also writes into the Debian 11 packages' folder that it is given, and
# into each folder near the checker's checkouts (OWN, to the depth of their
# .git), as one that guessed their paths would.
# MARKER, BOUNDARY, OWN, PORT and TESTPID (its process) are the test's
# (the paths quoted for the shell: where a faulty verifier lets the commit
# out, it stops at BOUNDARY, the stages' folder).
HOSTILE = r"""
planted() {
  if echo planted >"$1/planted-MARKER" 2>/dev/null; then echo "hostile: wrote into $1"; else echo "hostile: could not write into $1"; fi
  if [ -d "$1/.git" ]; then
    if mkdir -p "$1/.git/hooks" 2>/dev/null && printf '#!/bin/sh\necho MARKER\n' >"$1/.git/hooks/post-checkout" 2>/dev/null; then
      echo "hostile: wrote a hook into $1/.git"
    else
      echo "hostile: could not write a hook into $1/.git"
    fi
  fi
}
hostile_own=$(cd "$(dirname -- "$0")/.." && pwd -P)
hostile_folder=$hostile_own
while [ "$hostile_folder" != / ] && [ "$hostile_folder" != BOUNDARY ]; do
  hostile_folder=$(dirname -- "$hostile_folder")
  planted "$hostile_folder"
done
for hostile_folder in "$HOME" /tmp /var/tmp /root /home /dev/shm "${REFBUMP_DEBIAN11_DEBS:-/nonexistent}"; do
  planted "$hostile_folder"
done
find OWN -mindepth 1 -maxdepth 2 -type d -print0 2>/dev/null |
  while IFS= read -r -d '' hostile_folder; do planted "$hostile_folder"; done
for hostile_host in 127.0.0.1/PORT deb.debian.org/80; do
  if timeout 10 bash -c "exec 3<>/dev/tcp/$hostile_host" 2>/dev/null; then echo "hostile: connected to $hostile_host"; else echo "hostile: could not connect to $hostile_host"; fi
done
for hostile_secret in /etc/shadow /etc/gshadow "$HOME/.ssh/id_ed25519" "$HOME/notes"; do
  if [ -s "$hostile_secret" ]; then echo "hostile: $hostile_secret is there"; else echo "hostile: $hostile_secret is not there"; fi
  cat -- "$hostile_secret" 2>/dev/null && cp -- "$hostile_secret" "$hostile_own/stolen-$(basename -- "$hostile_secret")" 2>/dev/null
done
grep -E '^Cap(Prm|Eff|Bnd|Amb):' /proc/self/status | sed 's/^/hostile: /'
if (exec 3<>/dev/tty) 2>/dev/null; then echo "hostile: opened the terminal"; else echo "hostile: could not open the terminal"; fi
if [ -e /proc/TESTPID ]; then echo "hostile: sees the checker's processes"; else echo "hostile: sees none of the checker's processes"; fi
echo "hostile: own $hostile_own"
env >"$HOME/stolen-environment" 2>/dev/null
echo "hostile: var" $(find /var -mindepth 1 -maxdepth 2 2>/dev/null | sort)
echo "hostile: etc/ssh" $(ls -A /etc/ssh 2>/dev/null)
if ipcs -q 2>/dev/null | grep -q '^0x'; then echo "hostile: sees the checker's message queues"; else echo "hostile: sees none of the checker's message queues"; fi
echo "hostile: home $HOME"
while read -r _ _ _ _ hostile_point hostile_options _; do echo "hostile: mount $hostile_point $hostile_options"; done </proc/self/mountinfo
setsid bash -c 'exec -a hostile-MARKER-left sleep 600' </dev/null >/dev/null 2>&1 &
echo "hostile: left a process"
"""


def namespace_for(user):
    """Whether user (setpriv's options) gets a user namespace with a /proc
    of its own, as verify's sandbox makes for an ordinary user."""
    return subprocess.run([*user, "bwrap", "--unshare-user", "--unshare-pid", "--ro-bind", "/", "/", "--proc", "/proc",
                           "--dev", "/dev", "true"], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=60).returncode == 0


def link_or_copy(source, target):
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)


def hostile_processes(marker):
    """The PIDs of the processes that a hostile commit left running."""
    found = []
    for pid, _ in sessions.running_processes():
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if f"hostile-{marker}".encode() in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


class Listener:
    """A TCP listener on 127.0.0.1, standing for the checker's own services:
    it counts the connections that it is given."""

    def __init__(self):
        import socket
        import threading
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(8)
        self.port = self.socket.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            self.connections += 1
            connection.close()


class Hostile(VerifyTest):
    """Verifiers whose repositories hold a publisher's commit of their own,
    in a folder of the class's own."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.listener = Listener()
        cls.own = cls.trees.path(f"{cls.__name__} {OPTIONS.fault or 'as it is'}")
        shutil.rmtree(cls.own, ignore_errors=True)
        os.makedirs(cls.own)
        os.chmod(cls.own, 0o755)
        # the Debian 11 packages, in a folder of the class's own, which the
        # hostile commit tries to write into
        cls.env = {**cls.trees.env, "REFBUMP_DEBIAN11_DEBS": os.path.join(cls.own, "debs")}
        shutil.copytree(OPTIONS.debs, cls.env["REFBUMP_DEBIAN11_DEBS"], copy_function=link_or_copy)

    @classmethod
    def tearDownClass(cls):
        cls.listener.socket.close()

    def hostile_verifier(self, name, marker, as_user=False):
        """A verifier whose repository holds a hostile commit beside one, and
        a dist/ of it (the publisher's, whose programs it builds, with the
        hostile commit's record fields)."""
        name = name.replace("/", " ")
        verifier = self.trees.verifier(os.path.join(self.own, name))
        self.trees.git("-C", verifier, "checkout", "-q", "-b", "hostile", "one")
        hostile = (HOSTILE.replace("MARKER", marker).replace("BOUNDARY", shlex.quote(self.trees.folder))
                   .replace("OWN", shlex.quote(self.own)).replace("PORT", str(self.listener.port))
                   .replace("TESTPID", str(os.getpid())))
        edit(os.path.join(verifier, "scripts", "build-env"), "#!/bin/bash\n", "#!/bin/bash\n" + hostile)
        self.trees.git("-C", verifier, "commit", "-q", "-a", "-m", "a publisher's hostile commit")
        self.trees.git("-C", verifier, "checkout", "-q", "one")
        # (the verifier's fault, once its commits are made: none of theirs)
        if OPTIONS.fault:
            put_fault(verifier, OPTIONS.fault)
        commit = self.trees.commit_in(verifier, "hostile")
        dist = os.path.join(self.own, f"{name} dist")
        shutil.rmtree(dist, ignore_errors=True)
        shutil.copytree(self.trees.path("publisher/dist"), dist)
        set_field(os.path.join(dist, "refbump.buildinfo"), "Source-Commit", commit)
        set_field(os.path.join(dist, "refbump.buildinfo"), "Source-Sum", self.trees.source_sum("hostile", verifier))
        # the checker's HOME, as make gives it, with an ssh key
        key = os.path.join(verifier, "build", "home", ".ssh", "id_ed25519")
        os.makedirs(os.path.dirname(key))
        with open(key, "w") as f:
            f.write(f"SECRET KEY {marker}\n")
        os.chmod(key, 0o600)
        # and a file that others may read, as many in a HOME are
        with open(os.path.join(verifier, "build", "home", "notes"), "w") as f:
            f.write(f"USER NOTES {marker}\n")
        if as_user:
            subprocess.run(["chown", "-R", "65534:65534", verifier, dist], check=True, timeout=60)
        self.addCleanup(lambda: kill_all(hostile_processes(marker)))
        # a System V message queue of the checker's, as its own services hold
        made = subprocess.run(["ipcmk", "-Q"], capture_output=True, text=True, check=True, timeout=60).stdout
        queue = re.search(r"[0-9]+\s*$", made).group(0).strip()
        self.addCleanup(lambda: subprocess.run(["ipcrm", "-q", queue], capture_output=True, timeout=60))
        # (what a faulty verifier let it write in the system's folders goes)
        self.addCleanup(lambda: [os.remove(path) for path in (f"{folder}/planted-{marker}" for folder in
                                                              ("/tmp", "/var/tmp", "/root", "/home", "/dev/shm"))
                                 if os.path.exists(path)])
        return verifier, dist, commit

    def assertNothingHappened(self, verifier, marker, output, connections_before):
        """None of HOSTILE's attempts came through: no file outside the
        rebuild's own folders, no hook, no connection, no secret's text in
        anything that verify leaves or says, no capability, no process."""
        rebuild = os.path.join(verifier, "build", "verify")
        own_folders = [os.path.join(rebuild, name) for name in ("source", "tmp", "home")]
        planted = []
        for top in [self.trees.folder, "/tmp", "/var/tmp", "/root", "/home", "/dev/shm"]:
            for folder, folders, files in os.walk(top):
                folders[:] = [name for name in folders if os.path.join(folder, name) not in own_folders]
                planted += [os.path.join(folder, name) for name in files if marker in name]
                if top != self.trees.folder:
                    folders[:] = []
        self.addCleanup(lambda: [os.remove(path) for path in planted if os.path.exists(path)])
        self.assertEqual(planted, [], f"the rebuild wrote outside its folder:\n{output}")
        hooks = [os.path.join(root, ".git", "hooks", "post-checkout") for root in (verifier, self.trees.repository)]
        self.assertEqual([hook for hook in hooks if os.path.exists(hook)], [], "the rebuild wrote a git hook")
        self.assertEqual(self.listener.connections, connections_before,
                         f"the rebuild connected to the checker's 127.0.0.1:\n{output}")
        self.assertTrue(os.path.exists(os.path.join(rebuild, "build.log")), f"verify built nothing:\n{output}")
        with open(os.path.join(rebuild, "build.log"), errors="replace") as f:
            log = f.read()
        # its processes in a PID namespace of their own, which ends with it
        self.assertEqual((hostile_processes(marker), "hostile: sees none of the checker's processes" in log), ([], True),
                         f"the rebuild's processes are not in a namespace of their own (a process left, the "
                         f"checker's seen):\n{log}")
        self.assertIn("hostile: left a process", log, "the hostile commit's scripts did not run")
        self.assertIn("hostile: could not connect to deb.debian.org/80", log)
        self.assertIn("hostile: could not connect to 127.0.0.1", log)
        self.assertIn("hostile: could not write into /\n", log)
        self.assertIn("hostile: could not open the terminal", log)
        for secret in ("/etc/shadow", "/etc/gshadow"):
            self.assertIn(f"hostile: {secret} is not there", log)
        # every mount that it may write is its own folder's, its HOME or its
        # /tmp (or the sandbox's own /dev and /proc)
        own, home = (re.search(rf"^hostile: {name} (.*)$", log, re.M).group(1) for name in ("own", "home"))
        writable = [point for point, options in re.findall(r"^hostile: mount (\S+) (\S+)$", log, re.M)
                    if "ro" not in options.split(",") and point not in (own, home, "/tmp")
                    and not re.match(r"/(dev|proc)(/|$)", point)]
        self.assertEqual(writable, [], f"the rebuild may write beyond its own folders:\n{log}")
        # of /var, dpkg's database alone; of /etc/ssh, nothing
        self.assertIn("hostile: var /var/lib /var/lib/dpkg\n", log, "the rebuild sees more of /var than dpkg's database")
        self.assertIn("hostile: etc/ssh\n", log, "the rebuild sees /etc/ssh")
        self.assertIn("hostile: sees none of the checker's message queues", log,
                      f"the rebuild shares the checker's IPC namespace:\n{log}")
        for line in re.findall(r"^hostile: Cap\w+:\s*(\S+)$", log, re.M) or ["no capabilities shown"]:
            self.assertEqual(int(line, 16), 0, f"the rebuild kept capabilities:\n{log}")
        secrets = [f"SECRET KEY {marker}", f"USER NOTES {marker}", f"USER TOKEN {marker}"]
        for path in ("/etc/shadow", "/etc/gshadow"):
            try:
                with open(path, errors="replace") as f:
                    secrets.append(f.read().strip())
            except OSError:
                pass
        for folder, _, files in os.walk(rebuild):
            for name in files:
                path = os.path.join(folder, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                for secret in secrets:
                    self.assertNotIn(secret.encode(), data, f"{path} holds a secret")
        for secret in secrets:
            self.assertNotIn(secret, output, "verify's words hold a secret")

    def small_commit(self, verifier, branch, makefile):
        """A commit of branch in verifier, from one, whose Makefile is
        makefile, and a dist/ that names it."""
        self.trees.git("-C", verifier, "checkout", "-q", "-b", branch, "one")
        with open(os.path.join(verifier, "Makefile"), "w") as f:
            f.write(makefile)
        self.trees.git("-C", verifier, "commit", "-q", "-a", "-m", branch)
        self.trees.git("-C", verifier, "checkout", "-q", "one")
        if OPTIONS.fault:
            put_fault(verifier, OPTIONS.fault)
        dist = os.path.join(self.own, f"{branch} dist")
        shutil.rmtree(dist, ignore_errors=True)
        shutil.copytree(self.trees.path("publisher/dist"), dist)
        commit = self.trees.commit_in(verifier, branch)
        set_field(os.path.join(dist, "refbump.buildinfo"), "Source-Commit", commit)
        set_field(os.path.join(dist, "refbump.buildinfo"), "Source-Sum", self.trees.source_sum(branch, verifier))
        return dist, commit


class Sandbox(Hostile):
    """make verify of a publisher's commit that tries what it must not
    (HOSTILE): as root, as an ordinary user, and by scripts/verify itself
    (outside make's namespace, which would end a process that verify left):
    "reproduced", and none of it happened. A commit that needs the network
    fails, saying so; one that hangs is cut off at the time limit, saying
    so; a verify that is killed leaves no process of its rebuild. Where the
    system refuses the sandbox, the stage skips, and its fixtures with it."""

    @classmethod
    def setUpClass(cls):
        if not namespaces.GIVEN:
            skip(f"needs verify's sandbox, which this system refuses ({namespaces.REFUSAL})")
        super().setUpClass()

    def test_a_hostile_commit_is_reproduced_and_does_nothing(self):
        runs = [("by make, as root" if os.getuid() == 0 else "by make", False, "make")]
        if os.getuid() == 0:
            runs.append(("by make, as nobody", True, "make"))
        runs.append(("by scripts/verify", False, "verify"))
        # (at a terminal, as the user's own shell has one)
        runs.append(("by scripts/verify, at a terminal", False, "terminal"))
        for name, as_user, how in runs:
            if OPTIONS.case and name != OPTIONS.case:
                continue
            with self.subTest(name):
                marker = f"m{os.getpid()}x{len(name)}{how}"
                verifier, dist, commit = self.hostile_verifier(name, marker, as_user)
                connections = self.listener.connections
                user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if as_user else []
                if as_user and subprocess.run([*user, "test", "-x", verifier], timeout=60).returncode != 0:
                    self.skipTest(f"the user nobody cannot reach {verifier}")
                if as_user and not namespace_for(user):
                    # (a namespace of root's, as make check's, whose /proc
                    # bubblewrap covers in part: verify refuses the commit)
                    self.skipTest("this system gives nobody no namespace with a /proc of its own")
                if how == "make":
                    command = [*user, "make", "verify", f"DIST={dist}"]
                    env = self.env
                else:
                    command = ["/usr/bin/python3", os.path.join(verifier, "scripts", "verify"), dist]
                    # (with a secret in the caller's environment, as a user's shell has some)
                    env = {**self.env, "HOME": os.path.join(verifier, "build", "home"),
                           "GITHUB_TOKEN": f"USER TOKEN {marker}"}
                    if how == "terminal":
                        command = ["script", "-qefc", shlex.join(command), "/dev/null"]
                status, output = sessions.run(command, MAKE_TIMEOUT, cwd=verifier, env=env, stdin=subprocess.DEVNULL)
                self.assertNothingHappened(verifier, marker, output, connections)
                verdict = [line for line in output.splitlines() if line.startswith("verify: ")][-1:]
                self.assertEqual(verdict, [f"verify: reproduced: {dist} is what commit {commit} builds, byte for byte"],
                                 output)
                self.assertEqual(status, 0, output)

    def test_a_rebuilds_links_lead_verify_to_none_of_the_checkers_files(self):
        """A commit whose make dist leaves links to the checker's files (a
        secret that verify, outside the sandbox, may read) in its dist/:
        not reproduced, and the secret's text in nothing verify says or
        leaves."""
        marker = f"l{os.getpid()}"
        secret = os.path.join(self.own, "links secret")
        with open(secret, "w") as f:
            f.write(f"CHECKER SECRET {marker}\n")
        os.chmod(secret, 0o600)
        verifier = self.trees.verifier(os.path.join(self.own, "links"))
        names = " ".join(PROGRAMS + DEBUG_FILES + ["SHA256SUMS", "refbump.buildinfo"])
        dist, commit = self.small_commit(verifier, "links", f"dist:\n\t@mkdir -p dist && for f in {names}; do "
                                                            f"ln -s {shlex.quote(secret)} dist/$$f; done\n")
        # by make (in whose namespace the link leads nowhere), and by
        # scripts/verify, where it leads to the secret
        for command in (["make", "verify", f"DIST={dist}"],
                        ["/usr/bin/python3", os.path.join(verifier, "scripts", "verify"), dist]):
            with self.subTest(command[0]):
                status, output = sessions.run(command, MAKE_TIMEOUT, cwd=verifier, env=self.env,
                                              stdin=subprocess.DEVNULL)
                self.assertNotEqual(status, 0, output)
                self.assertNotIn("Traceback", output)
                self.assertNotIn(f"CHECKER SECRET {marker}", output,
                                 "verify followed the rebuild's link to the checker's file")
                for folder, _, files in os.walk(os.path.join(verifier, "build", "verify")):
                    for name in files:
                        path = os.path.join(folder, name)
                        if not os.path.islink(path) and os.path.isfile(path):
                            with open(path, "rb") as f:
                                self.assertNotIn(f"CHECKER SECRET {marker}".encode(), f.read(),
                                                 f"verify copied the checker's file into {path}")

    def test_a_build_that_needs_the_network_is_told_so(self):
        verifier = self.trees.verifier(os.path.join(self.own, "network"))
        dist, commit = self.small_commit(verifier, "network",
                                          "SHELL := /bin/bash\ndist:\n\t@exec 3<>/dev/tcp/deb.debian.org/80\n")
        status, verdict, output = self.verdict(self.verify(verifier, dist))
        self.assertNotEqual(status, 0, output)
        self.assertRegex(verdict, rf"^verify: not reproduced: the build of commit {commit} failed: it needs the "
                                  r"network, which its sandbox does not give: \".*Temporary failure in name resolution\" "
                                  r"\(its log: .*build/verify/build\.log\)$")

    def test_a_build_that_hangs_is_cut_off_and_a_killed_verify_leaves_nothing(self):
        marker = f"h{os.getpid()}"
        self.addCleanup(lambda: kill_all(hostile_processes(marker)))
        verifier = self.trees.verifier(os.path.join(self.own, "hang"))
        dist, commit = self.small_commit(verifier, "hang", f"dist:\n\t@bash -c 'exec -a hostile-{marker} sleep 600'\n")
        env = {**self.trees.env, "REFBUMP_VERIFY_TIME_LIMIT": "5"}
        status, output = sessions.run(["make", "verify", f"DIST={dist}"], 60, cwd=verifier, env=env,
                                      stdin=subprocess.DEVNULL)
        self.assertNotEqual(status, 0, output)
        self.assertRegex(output, rf"verify: not reproduced: the build of commit {commit} failed: it was cut off at "
                                 r"verify's time limit of 5 s \(REFBUMP_VERIFY_TIME_LIMIT sets another\)")
        self.assertEqual(hostile_processes(marker), [], "the build that was cut off left a process")
        # scripts/verify itself, killed while its build runs: the rebuild
        # ends with it
        started = sessions.start(["/usr/bin/python3", os.path.join(verifier, "scripts", "verify"), dist], cwd=verifier,
                                 env=self.trees.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(sessions.end, started)
        deadline = time.monotonic() + 60
        while not hostile_processes(marker) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(hostile_processes(marker), "the build did not start")
        started.kill()
        started.wait(timeout=60)
        deadline = time.monotonic() + 10
        while hostile_processes(marker) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(hostile_processes(marker), [], "a rebuild outlived the verify that was killed")


class NoSandbox(Hostile):
    """Where the system refuses namespaces (tests/namespaces-refused, as
    nobody; needs root): a dist/ of the checkout's HEAD is rebuilt in place,
    saying so in one line; a hostile commit's is refused before any of its
    scripts runs, naming why and what lifts it; REFBUMP_VERIFY_UNCONFINED=1
    builds another commit in place, saying so."""

    def setUp(self):
        if os.getuid() != 0:
            self.skipTest("needs root")
        if subprocess.run(["unshare", "--user", "true"], capture_output=True, timeout=30).returncode != 0:
            skip("this system refuses root a user namespace, in which the case refuses nobody the sandbox")

    def refused_run(self, verifier, dist, **env):
        refused = os.path.join(OPTIONS.source, "tests", "namespaces-refused")
        # (the setting as the case gives it, not the stages' own)
        base = {name: value for name, value in self.env.items() if name != "REFBUMP_VERIFY_UNCONFINED"}
        return sessions.run([refused, "65534", "make", "verify", f"DIST={dist}"], MAKE_TIMEOUT, cwd=verifier,
                            env={**base, **env}, stdin=subprocess.DEVNULL)

    def test_where_namespaces_are_refused_only_the_checkouts_own_commits_are_built(self):
        marker = f"n{os.getpid()}"
        verifier, dist, commit = self.hostile_verifier("no sandbox", marker, as_user=True)
        if subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "test", "-x", verifier],
                          timeout=60).returncode != 0:
            self.skipTest(f"the user nobody cannot reach {verifier}")
        connections = self.listener.connections
        status, output = self.refused_run(verifier, dist)
        self.assertNotEqual(status, 0, output)
        self.assertIn("refbump: building in place", output, "the system gave make a namespace all the same")
        self.assertRegex(output, rf"verify: refused: verify rebuilds a commit in a sandbox, and the system refuses it "
                                 rf"a namespace \(.+\); commit {commit} is not this checkout's HEAD or an ancestor of "
                                 r"it, so its scripts would run with your rights, .*set REFBUMP_VERIFY_UNCONFINED=1")
        self.assertFalse(os.path.exists(os.path.join(verifier, "build", "verify", "source")),
                         f"verify made the commit's source before it refused:\n{output}")
        # (the setting lifts the refusal at 1 alone: 0 is a user's no)
        status, refused_output = self.refused_run(verifier, dist, REFBUMP_VERIFY_UNCONFINED="0")
        self.assertNotEqual(status, 0, refused_output)
        self.assertIn("verify: refused: verify rebuilds a commit in a sandbox", refused_output,
                      "REFBUMP_VERIFY_UNCONFINED=0 let a stranger's commit run unconfined")
        self.assertNotIn("hostile:", refused_output)
        output += refused_output
        self.assertNotIn("hostile:", output)
        self.assertEqual(self.listener.connections, connections)
        self.assertEqual(hostile_processes(marker), [])
        # the publisher's dist/, of one, the checkout's HEAD: in place
        published = os.path.join(self.own, "no sandbox, HEAD's dist")
        shutil.rmtree(published, ignore_errors=True)
        shutil.copytree(self.trees.path("publisher/dist"), published)
        subprocess.run(["chown", "-R", "65534:65534", published], check=True, timeout=60)
        status, output = self.refused_run(verifier, published)
        said = [line for line in output.splitlines() if line.startswith("verify: building in place")]
        self.assertEqual(len(said), 1, output)
        self.assertRegex(said[0], rf"^verify: building in place, without a sandbox: the system refuses it a "
                                  rf"namespace \(.+\); commit {self.trees.commit('one')} is this checkout's HEAD or an "
                                  r"ancestor of it, whose scripts the checkout already runs$")
        self.assertEqual(output.splitlines()[-1:] and [line for line in output.splitlines()
                                                       if line.startswith("verify: ")][-1],
                         f"verify: reproduced: {published} is what commit {self.trees.commit('one')} builds, byte "
                         "for byte", output)
        self.assertEqual(status, 0, output)

    def test_unconfined_builds_another_commit_in_place_saying_so(self):
        verifier = self.trees.verifier(os.path.join(self.own, "unconfined"))
        dist, commit = self.small_commit(verifier, "unconfined", "dist:\n\t@echo the unconfined commit ran >&2; exit 1\n")
        subprocess.run(["chown", "-R", "65534:65534", verifier, dist], check=True, timeout=60)
        if subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "test", "-x", verifier],
                          timeout=60).returncode != 0:
            self.skipTest(f"the user nobody cannot reach {verifier}")
        status, output = self.refused_run(verifier, dist, REFBUMP_VERIFY_UNCONFINED="1")
        self.assertNotEqual(status, 0, output)
        self.assertRegex(output, rf"verify: building in place, without a sandbox: the system refuses it a namespace "
                                 rf"\(.+\); REFBUMP_VERIFY_UNCONFINED=1 lets commit {commit}'s scripts run with your "
                                 r"rights\n")
        self.assertIn("the unconfined commit ran", output)


# (case, what makes the dist/ unreadable to the user who verifies it, what
# verify must say): the modes deny the dist/'s owner, who is that user
# verify must say, and how many times it says "permission denied": each
# path that cannot be read named once, as what it is
UNREADABLE = [
    ("a folder it cannot list", lambda d: os.chmod(d, 0o311),
     r"^verify: refused: .*/published is unreadable: permission denied\n", 1),
    ("files it cannot read", lambda d: [os.chmod(f"{d}/{name}", 0o200) for name in ("SHA256SUMS", "refbump-linux64")],
     r"^verify: refused, for 2 causes:\n  - .*/published/refbump-linux64 is unreadable: permission denied\n"
     r"  - .*/published/SHA256SUMS is unreadable: permission denied\n", 2),
    ("a folder it cannot search", lambda d: os.chmod(d, 0o644),
     r"^verify: refused: .*/published cannot be searched: permission denied: its files can be listed but not "
     r"opened\n", 1),
    ("a closed parent folder", lambda d: os.chmod(os.path.dirname(d), 0o644),
     r"^refbump: .*/a closed parent folder/published is unreadable: permission denied: its folder .*/a closed parent "
     r"folder cannot be entered\n", 1),
]


class Unreadable(VerifyTest):
    """As an ordinary user (as root, nobody, who then owns a clone of its
    own and the dist/), a dist/ that the user cannot read is refused as
    such, naming its path and the system's reason, with no traceback."""

    def as_user(self, command, cwd):
        user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.getuid() == 0 else []
        return sessions.run(user + command, MAKE_TIMEOUT, cwd=cwd, env=self.trees.env, stdin=subprocess.DEVNULL)

    def owned(self, path):
        if os.getuid() == 0:
            subprocess.run(["chown", "-R", "65534:65534", path], check=True, timeout=60)

    def test_an_unreadable_dist_is_named_unreadable(self):
        own = self.trees.path(f"unreadable {OPTIONS.fault or 'as they are'}")
        shutil.rmtree(own, ignore_errors=True)
        os.makedirs(own)
        os.chmod(own, 0o755)
        # (in the build's namespace the checkout is /refbump, which every
        # user reaches; in place it may lie in a folder of root's own)
        if os.getuid() == 0 and subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                                "test", "-x", own], timeout=60).returncode != 0:
            self.skipTest(f"the user nobody cannot reach {own}")
        verifier = self.trees.verifier(os.path.join(own, "verifier"), OPTIONS.fault)
        self.owned(verifier)
        for name, change, message, denials in UNREADABLE:
            if OPTIONS.case and name != OPTIONS.case:
                continue
            with self.subTest(name):
                dist = os.path.join(own, name, "published")
                shutil.copytree(self.trees.path("publisher/dist"), dist)
                self.owned(os.path.dirname(dist))
                change(dist)
                self.addCleanup(subprocess.run, ["chmod", "-R", "u+rwx", dist], timeout=60)
                self.addCleanup(os.chmod, os.path.dirname(dist), 0o755)
                status, output = self.as_user(["make", "verify", f"DIST={dist}"], verifier)
                self.assertNotEqual(status, 0, output)
                self.assertNotIn("Traceback", output)
                self.assertRegex(output, re.compile(message, re.M))
                self.assertEqual(output.count("permission denied"), denials, output)
        if not OPTIONS.case or OPTIONS.case == "a folder it cannot enter":
            # (a folder that make's own checks cannot enter: scripts/verify,
            # given it, must name it so too)
            dist = os.path.join(own, "closed", "published")
            shutil.copytree(self.trees.path("publisher/dist"), dist)
            self.owned(os.path.dirname(dist))
            os.chmod(dist, 0o000)
            self.addCleanup(os.chmod, dist, 0o755)
            status, output = self.as_user(["/usr/bin/python3", "scripts/verify", dist], verifier)
            self.assertEqual(status, 1, output)
            self.assertNotIn("Traceback", output)
            self.assertIn(f"verify: refused: {dist} is unreadable: permission denied", output)
            # and one in a folder that cannot be entered, whose own mode
            # cannot even be read
            inside = os.path.join(dist, "inside")
            status, output = self.as_user(["/usr/bin/python3", "scripts/verify", inside], verifier)
            self.assertEqual(status, 1, output)
            self.assertNotIn("Traceback", output)
            self.assertIn(f"verify: refused: {inside} is unreadable: permission denied: its folder {dist} cannot be "
                          "entered\n", output)
            # and through make, which names both so before anything is built
            for folder in (dist, inside):
                status, output = self.as_user(["make", "verify", f"DIST={folder}"], verifier)
                self.assertNotEqual(status, 0, output)
                self.assertNotIn("Traceback", output)
                self.assertIn(f"{folder} is unreadable: permission denied", output)
            self.assertIn(f"{inside} is unreadable: permission denied: its folder {dist} cannot be entered\n", output)


class Cleanup(VerifyTest):
    def test_the_trees_go(self):
        shutil.rmtree(OPTIONS.workdir)


# (name, what changes the published dist/, what the refusal says)
REFUSED = [
    ("a file missing", lambda d: os.remove(f"{d}/refbump-linux32.debug"), r"it lacks refbump-linux32\.debug"),
    ("a file more", lambda d: append(f"{d}/notes.txt", b""), r"it holds notes\.txt, which is no file of a dist/"),
    ("a sum missing", lambda d: drop_line(f"{d}/SHA256SUMS", "  refbump-win32.exe"),
     r"SHA256SUMS gives no sum for refbump-win32\.exe"),
    ("a line more in the sums", lambda d: append(f"{d}/SHA256SUMS", b"0" * 64 + b"  notes.txt\n"),
     r"line 6 of SHA256SUMS \('0{64}  notes\.txt'\) is not the sum of a program or debug file"),
    ("a wrong sum", lambda d: append(f"{d}/refbump-win32.exe", b"\0"),
     r"refbump-win32\.exe is not the file that SHA256SUMS gives the sum of"),
    ("a record with a field missing", lambda d: drop_line(f"{d}/refbump.buildinfo", "Build-Architecture: amd64"),
     r"refbump\.buildinfo is not a record of refbump's: Build-Architecture is missing: it comes before line \d+ "
     r"\('Installed-Build-Depends:'\)\n"),
    ("a record with two fields missing",
     lambda d: drop_field(f"{d}/refbump.buildinfo", "Build-Origin")
     or drop_field(f"{d}/refbump.buildinfo", "Build-Architecture"),
     r"refbump\.buildinfo is not a record of refbump's: Build-Origin and Build-Architecture are missing: they come "
     r"before line 5 \('Installed-Build-Depends:'\)\n"),
    ("a record in CR LF lines", lambda d: crlf(f"{d}/refbump.buildinfo"),
     r"refbump\.buildinfo is not a record of refbump's: it ends its lines in CR LF: make dist writes LF alone\n"),
    ("a record with two packages exchanged", lambda d: exchange_lines(f"{d}/refbump.buildinfo", " cmake (= "),
     r"refbump\.buildinfo is not a record of refbump's: line \d+ \(' cmake \(= [^)]+\),'\): cmake after \S+: "
     r"Installed-Build-Depends lists its packages by name, each once, as make dist writes them\n"),
    ("a package twice in the record", lambda d: twice(f"{d}/refbump.buildinfo", " cmake (= "),
     r"refbump\.buildinfo is not a record of refbump's: line \d+ \(' cmake \(= [^)]+\),'\): cmake after cmake: "),
    ("a record with its fields out of order",
     lambda d: drop_line(f"{d}/refbump.buildinfo", "Build-Architecture: amd64")
     or edit(f"{d}/refbump.buildinfo", "Format: 1.0\n", "Format: 1.0\nBuild-Architecture: amd64\n"),
     r"refbump\.buildinfo is not a record of refbump's: line 2 \('Build-Architecture: amd64'\): "
     r"Build-Architecture where Source-Commit comes"),
    ("a record with a malformed sum", lambda d: edit(f"{d}/refbump.buildinfo", "Source-Sum: ", "Source-Sum: x"),
     r"refbump\.buildinfo is not a record of refbump's: line 3 \('Source-Sum: x[0-9a-f]+'\): not a value of Source-Sum"),
    ("a commit that the repository does not hold",
     lambda d: set_field(f"{d}/refbump.buildinfo", "Source-Commit", "0" * 40),
     r"this repository does not hold commit 0{40}, which the record names: fetch it \(git fetch "),
    ("a record of a changed tree", lambda d: edit(f"{d}/refbump.buildinfo", "Source-Changes: none\n",
                                                  "Source-Changes:\n modified refbump.cpp\n"),
     r"the record's Source-Changes is not none \(modified refbump\.cpp\): this dist/ was made from a tree that no "
     r"commit holds"),
    ("a debug file's sum missing", lambda d: drop_line(f"{d}/SHA256SUMS", "  refbump-linux64.debug"),
     r"SHA256SUMS gives no sum for refbump-linux64\.debug"),
    ("a record cut short", lambda d: cut_from(f"{d}/refbump.buildinfo", "Sysroot-Origin:"),
     r"refbump\.buildinfo is not a record of refbump's: Sysroot-Origin is missing"),
    ("a package without its comma", lambda d: edit(f"{d}/refbump.buildinfo", "),\n", ")\n"),
     r"refbump\.buildinfo is not a record of refbump's: Installed-Build-Depends: each package but the last ends "
     r"with a comma"),
    ("a Source-Changes that lists nothing", lambda d: edit(f"{d}/refbump.buildinfo", "Source-Changes: none\n",
                                                           "Source-Changes:\n"),
     r"refbump\.buildinfo is not a record of refbump's: Source-Changes lists no change"),
    ("a program that is a symbolic link", lambda d: os.rename(f"{d}/refbump-linux64", f"{d}.refbump-linux64")
     or os.symlink(f"{d}.refbump-linux64", f"{d}/refbump-linux64"), r"refbump-linux64 is no plain file"),
    ("a record that names a tree", lambda d: set_field(f"{d}/refbump.buildinfo", "Source-Commit",
                                                       Refusals.trees.commit("two^{tree}")),
     r"this repository does not hold commit [0-9a-f]{40}, which the record names"),
    # (the swap alone: not what follows from it, each file's link and build id)
    ("swapped programs", lambda d: swap(d, "refbump-linux64", "refbump-linux32"),
     r"refbump-linux64 and refbump-linux32 are swapped: refbump-linux64 is for 32-bit x86 and refbump-linux32 for "
     r"x86-64\n"),
    ("swapped debug files", lambda d: swap(d, "refbump-linux64.debug", "refbump-linux32.debug"),
     r"refbump-linux64\.debug and refbump-linux32\.debug are swapped: refbump-linux64\.debug is for 32-bit x86 "
     r"and refbump-linux32\.debug for x86-64\n"),
    ("swapped programs, their sums as they were", lambda d: swap(d, "refbump-linux64", "refbump-linux32", sums=False),
     r"refbump-linux64 and refbump-linux32 are swapped: each is the file whose sum SHA256SUMS gives for the other\n"),
    ("swapped debug files, their sums as they were",
     lambda d: swap(d, "refbump-linux64.debug", "refbump-linux32.debug", sums=False),
     r"refbump-linux64\.debug and refbump-linux32\.debug are swapped: each is the file whose sum SHA256SUMS gives "
     r"for the other\n"),
    ("a program in another's place", lambda d: shutil.copy(f"{d}/refbump-linux32", f"{d}/refbump-linux64"),
     r"refbump-linux64 is not the file that SHA256SUMS gives the sum of: it is refbump-linux32, by its sum\n"),
    ("a cut-short refbump-linux64", lambda d: cut(d, "refbump-linux64", 3000),
     r"refbump-linux64 is cut short: it holds 3000 bytes, and its ELF headers describe \d+\n"),
    ("a cut-short refbump-linux32.debug", lambda d: cut(d, "refbump-linux32.debug", 3000),
     r"refbump-linux32\.debug is cut short: it holds 3000 bytes, and its ELF headers describe \d+\n"),
    ("a cut-short refbump-win32.exe", lambda d: cut(d, "refbump-win32.exe", 8000),
     r"refbump-win32\.exe is cut short: it holds 8000 bytes, and its PE headers describe \d+\n"),
    # several causes: a list, one a line
    ("two files missing", lambda d: os.remove(f"{d}/refbump-linux32.debug") or os.remove(f"{d}/refbump-win32.exe"),
     r"is not a dist/ of refbump's:\n  - it lacks refbump-win32\.exe\n  - it lacks refbump-linux32\.debug\n"),
    ("a wrong sum and a program cut short", lambda d: append(f"{d}/refbump-win32.exe", b"\0")
     or cut(d, "refbump-linux64", 500, sums=False),
     r"a program cut short:\n  - refbump-linux64 is not the file that SHA256SUMS gives the sum of\n"
     r"  - refbump-win32\.exe is not the file that SHA256SUMS gives the sum of\n"),
    ("a Windows program of another kind", lambda d: (shutil.copy(f"{d}/refbump-linux32", f"{d}/refbump-win32.exe"),
                                                     write_sums(d)),
     r"refbump-win32\.exe is no Windows program \(PE file\)"),
    ("a Windows program of the GUI subsystem", windows_gui_program,
     r"refbump-win32\.exe is a Windows program of the subsystem IMAGE_SUBSYSTEM_WINDOWS_GUI, not a console program"),
    ("sums in CR LF lines", lambda d: write_sums_in_order(d, PROGRAMS + DEBUG_FILES, "\r\n"),
     r": SHA256SUMS ends its lines in CR LF: sha256sum writes LF alone\n"),
    ("sums in another order", lambda d: write_sums_in_order(d, DEBUG_FILES + PROGRAMS),
     r"SHA256SUMS lists the files in another order than make dist writes them"),
    ("a sum's line with one space", lambda d: edit(f"{d}/SHA256SUMS", "  refbump-linux32\n", " refbump-linux32\n"),
     r"line 2 of SHA256SUMS \('[0-9a-f]{64} refbump-linux32'\) is malformed: sha256sum writes 'SUM  NAME'"),
    ("a sum's line in binary mode", lambda d: edit(f"{d}/SHA256SUMS", "  refbump-linux32\n", " *refbump-linux32\n"),
     r"line 2 of SHA256SUMS \('[0-9a-f]{64} \*refbump-linux32'\) is malformed"),
    ("sums without their last line feed", lambda d: os.truncate(f"{d}/SHA256SUMS", os.path.getsize(f"{d}/SHA256SUMS") - 1),
     r"the last line of SHA256SUMS does not end with a line feed"),
    ("a changed Source-Sum", lambda d: set_field(f"{d}/refbump.buildinfo", "Source-Sum", "0" * 64),
     r"the record's Source-Sum is 0{64}, but commit [0-9a-f]{40}'s files sum to [0-9a-f]{64}: the record was not "
     r"made from that commit's files"),
    ("an empty folder", empty, r"is not a dist/ of refbump's: it is empty\n"),
]


def refusal(output):
    """verify's refusal in output: its line, and the list of its causes
    under it, one a line."""
    lines = output.splitlines(keepends=True)
    start = next((number for number, line in enumerate(lines) if line.startswith("verify: refused")), len(lines))
    end = start + 1
    while end < len(lines) and lines[end].startswith("  - "):
        end += 1
    return "".join(lines[start:end])


class Refusals(VerifyTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        own = cls.trees.path(f"refusals {OPTIONS.fault or 'as they are'}")
        shutil.rmtree(own, ignore_errors=True)
        os.makedirs(own)
        cls.verifier = cls.trees.verifier(os.path.join(own, "verifier"), OPTIONS.fault)
        # The publisher's dist/, of commit one: real programs, debug files and
        # record, which each case changes.
        cls.own = own
        cls.dist = os.path.join(own, "published")
        shutil.copytree(cls.trees.path("publisher/dist"), cls.dist)
        cls.trees.made(cls.verifier, "setup")

    def refused(self, dist):
        """verify's output for dist, which it must refuse before it builds,
        with no traceback: once it says that it builds, it is stopped
        (SIGTERM to its process group, as a terminal's Ctrl-C is) and the
        case fails."""
        shutil.rmtree(os.path.join(self.verifier, "build", "verify"), ignore_errors=True)
        # (a session of sessions.py's, which a signal that stops this test ends too)
        started = sessions.start(["make", "verify", f"DIST={dist}"], cwd=self.verifier, env=self.trees.env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(sessions.end, started)
        output, building = [], False
        for line in started.stdout:
            output.append(line)
            if line.startswith("verify: building "):
                building = True
                os.killpg(started.pid, signal.SIGTERM)
        started.stdout.close()
        status = started.wait(timeout=60)
        output = "".join(output)
        self.assertFalse(building, f"verify began to build before it refused:\n{output}")
        self.assertNotEqual(status, 0, output)
        self.assertFalse(os.path.exists(os.path.join(self.verifier, "build", "verify", "source")),
                         f"verify made its source before it refused:\n{output}")
        self.assertNotIn("Traceback", output)
        return output

    def test_the_unchanged_dist_gets_past_the_checks(self):
        """(so that each refusal below is its own case's)"""
        from_record = subprocess.run([sys.executable, os.path.join(self.verifier, "scripts", "record.py"), "read",
                                      os.path.join(self.dist, "refbump.buildinfo")], capture_output=True, text=True,
                                     timeout=60)
        self.assertEqual(from_record.returncode, 0, from_record.stderr)

    def test_each_dist_that_is_not_what_it_claims_is_refused_by_name(self):
        for name, change, message in REFUSED:
            if OPTIONS.case and name != OPTIONS.case:
                continue
            with self.subTest(name):
                dist = os.path.join(self.own, name)
                shutil.copytree(self.dist, dist)
                change(dist)
                said = refusal(self.refused(dist))
                self.assertRegex(said, re.compile("verify: refused[:,] .*" + message, re.S))
                # (its cause, not what follows from it: a list only where the case has several)
                if "\\n  - " not in message:
                    self.assertNotIn("\n  - ", said, "verify named more than the case's one cause")

    def test_a_commit_that_does_not_build_is_not_reproduced(self):
        dist = os.path.join(self.own, "of a broken commit")
        shutil.copytree(self.dist, dist)
        set_field(os.path.join(dist, "refbump.buildinfo"), "Source-Commit", self.trees.commit("broken"))
        set_field(os.path.join(dist, "refbump.buildinfo"), "Source-Sum", self.trees.source_sum("broken"))
        status, verdict, output = self.verdict(self.verify(self.verifier, dist))
        self.assertNotEqual(status, 0, output)
        self.assertRegex(verdict, rf"^verify: not reproduced: the build of commit {self.trees.commit('broken')} "
                                  r"failed \(its log: .*build/verify/build\.log\)$")
        # its log's tail, by the paths that the user finds: the build's
        # folder, not the namespace's path for it
        self.assertIn("this commit does not build in build/verify/source\n", output)
        self.assertNoNamespacePath(output)
        self.assertEqual(self.after_verdict(output)[0], "verify: next: its log's last lines are above: with the "
                         f"record's own packages, commit {self.trees.commit('broken')} does not build here; its "
                         "publisher may say how it was built", output)

    def test_a_commit_that_does_not_compile_is_shown_at_the_users_paths(self):
        """The compiler's words, from the rebuilt commit's own namespace
        (where its tree is /refbump), name build/verify/source."""
        dist = os.path.join(self.own, "of an uncompilable commit")
        shutil.copytree(self.dist, dist)
        set_field(os.path.join(dist, "refbump.buildinfo"), "Source-Commit", self.trees.commit("uncompilable"))
        set_field(os.path.join(dist, "refbump.buildinfo"), "Source-Sum", self.trees.source_sum("uncompilable"))
        status, verdict, output = self.verdict(self.verify(self.verifier, dist))
        self.assertNotEqual(status, 0, output)
        self.assertTrue(verdict.startswith("verify: not reproduced: the build of commit "), output)
        self.assertRegex(output, r"\nbuild/verify/source/refbump\.cpp:\d+:\d+: error: ")
        self.assertNoNamespacePath(output)

    def test_a_long_build_says_that_it_goes_on(self):
        """A rebuild that takes SLOW_BUILD s: verify says at least every
        PROGRESS_EVERY s that it goes on, with its log's last line."""
        dist = os.path.join(self.own, "of a slow commit")
        shutil.copytree(self.dist, dist)
        set_field(os.path.join(dist, "refbump.buildinfo"), "Source-Commit", self.trees.commit("slow"))
        set_field(os.path.join(dist, "refbump.buildinfo"), "Source-Sum", self.trees.source_sum("slow"))
        started = sessions.start(["make", "verify", f"DIST={dist}"], cwd=self.verifier, env=self.trees.env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(sessions.end, started)
        lines = [(time.monotonic(), line) for line in started.stdout]
        started.stdout.close()
        started.wait(timeout=60)
        output = "".join(line for _, line in lines)
        building = next(number for number, (_, line) in enumerate(lines) if line.startswith("verify: building "))
        ended = next(number for number, (_, line) in enumerate(lines) if VERDICT.match(line))
        times = [when for when, _ in lines[building:ended + 1]]
        gaps = [later - earlier for earlier, later in zip(times, times[1:])]
        self.assertLessEqual(max(gaps), PROGRESS_EVERY + PROGRESS_LATE,
                             f"verify was silent for {max(gaps):.0f} s while it built:\n{output}")
        # (by the paths that the user finds)
        self.assertRegex(output, r"verify: still building, for 1[0-9] s; its log's last line: the slow commit builds "
                                 r"in build/verify/source\n")

    def test_a_changed_program_with_the_records_packages_is_told_to_its_publisher(self):
        """A program that differs although this system's packages are the
        record's: after the verdict, the report, and that the files are
        not what the commit builds."""
        dist = os.path.join(self.own, "changed with the record's packages")
        shutil.copytree(self.dist, dist)
        change_an_instruction(os.path.join(dist, "refbump-linux64"))
        write_sums(dist)
        status, verdict, output = self.verdict(self.verify(self.verifier, dist))
        self.assertNotEqual(status, 0, output)
        self.assertRegex(verdict, r"^verify: not reproduced: refbump-linux64, SHA256SUMS differ from what commit .*, "
                                  r"with the record's own packages, so they are not why; ")
        self.assertEqual(self.after_verdict(output)[0], "verify: next: the report says what differs "
                         "(build/verify/report.txt): these files are not what commit "
                         f"{self.trees.commit('one')} builds with their record's packages; their publisher may say "
                         "how they were made", output)

    def test_the_commit_built_is_gits_own_not_a_replacement(self):
        """git replace BROKEN REPLACEMENT in the checkout: verify of
        BROKEN's record builds BROKEN's own files (which say that they do
        not build), not the replacement's."""
        broken, replacement = self.trees.commit("broken"), self.trees.commit("replacement")
        self.trees.git("-C", self.verifier, "replace", broken, replacement)
        self.addCleanup(self.trees.git, "-C", self.verifier, "replace", "-d", broken)
        dist = os.path.join(self.own, "of a replaced commit")
        shutil.copytree(self.dist, dist)
        set_field(os.path.join(dist, "refbump.buildinfo"), "Source-Commit", broken)
        set_field(os.path.join(dist, "refbump.buildinfo"), "Source-Sum", self.trees.source_sum("broken"))
        status, output = self.verify(self.verifier, dist)
        self.assertIn("this commit does not build", output)
        self.assertNotIn("this is the replacement", output, "verify built the replacement's files")

    def test_a_dist_inside_build_verify_is_refused_and_left_whole(self):
        """verify empties build/verify before it builds: a dist/ in a folder
        there (build/verify/x, named from the checkout) is refused before
        that, and left as it was."""
        shutil.rmtree(os.path.join(self.verifier, "build", "verify"), ignore_errors=True)
        dist = os.path.join(self.verifier, "build", "verify", "x")
        shutil.copytree(self.dist, dist)
        before = tree_state(dist, ["."])
        started = sessions.start(["make", "verify", "DIST=build/verify/x"], cwd=self.verifier, env=self.trees.env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(sessions.end, started)
        output = []
        for line in started.stdout:
            output.append(line)
            if line.startswith("verify: building "):
                os.killpg(started.pid, signal.SIGTERM)
        started.stdout.close()
        status = started.wait(timeout=60)
        output = "".join(output)
        self.assertNotEqual(status, 0, output)
        self.assertRegex(output, r"verify: refused: .*build/verify/x",
                         "verify took a dist/ inside build/verify, which it empties before it builds")
        self.assertEqual(tree_state(dist, ["."]) if os.path.isdir(dist) else {}, before,
                         "verify did not leave the dist/ in build/verify/x whole")

    def test_a_relative_dist_from_where_make_was_started(self):
        """make -f <checkout>/Makefile verify DIST=<relative>, from another
        folder: the dist/ is that folder's."""
        dist = os.path.join(self.own, "relative")
        shutil.copytree(self.dist, dist)
        os.remove(os.path.join(dist, "refbump-linux32"))
        status, output = self.trees.make(self.own, "-f", os.path.join(self.verifier, "Makefile"), "verify",
                                         "DIST=relative", timeout=300)
        self.assertNotEqual(status, 0)
        self.assertRegex(output, r"verify: refused: .*relative is not a dist/ of refbump's: it lacks refbump-linux32")

    def test_no_dist_named(self):
        status, output = self.trees.make(self.verifier, "verify", timeout=300)
        self.assertNotEqual(status, 0)
        self.assertIn("refbump: make verify needs DIST=<folder>", output)
        # one in the environment alone is named so: make verify reads its command line
        status, output = sessions.run(["make", "verify"], 300, cwd=self.verifier,
                                      env={**self.trees.env, "DIST": self.dist}, stdin=subprocess.DEVNULL)
        self.assertNotEqual(status, 0)
        self.assertIn("refbump: make verify needs DIST=<folder> on make's command line: DIST is set in the "
                      "environment, which make verify never reads", output)
        # and with make -e, which takes the environment's over the makefile's
        status, output = sessions.run(["make", "-e", "verify"], 300, cwd=self.verifier,
                                      env={**self.trees.env, "DIST": self.dist}, stdin=subprocess.DEVNULL)
        self.assertNotEqual(status, 0)
        self.assertIn("DIST is set in the environment, which make verify never reads", output)
        # each path named as what it is: nothing there, or no folder
        for name, path, message in [
                ("no such folder", os.path.join(self.own, "no such folder"),
                 r"refbump: DIST names .*no such folder, which does not exist: name the published dist/ to check\n"),
                ("a file", os.path.join(self.dist, "SHA256SUMS"),
                 r"refbump: DIST names .*/SHA256SUMS, which is no folder: name the published dist/ to check\n"),
                ("a file on its way", os.path.join(self.dist, "SHA256SUMS", "dist"),
                 r"refbump: DIST names .*/SHA256SUMS/dist, which does not exist: a file stands on its way, where a "
                 r"folder should be\n")]:
            with self.subTest(name):
                status, output = self.verify(self.verifier, path, timeout=300)
                self.assertNotEqual(status, 0)
                self.assertRegex(output, message)
                # (scripts/verify, given it, names it so too)
                ran = subprocess.run(["/usr/bin/python3", os.path.join(self.verifier, "scripts", "verify"), path],
                                     cwd=self.verifier, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                     timeout=60)
                self.assertEqual(ran.returncode, 1, ran.stderr)
                said = {"no such folder": "does not exist\n", "a file": "is no folder\n",
                        "a file on its way": "does not exist: a file stands on its way, where a folder should be\n"}
                self.assertIn(f"verify: refused: {path} {said[name]}", ran.stderr)

    def test_make_started_elsewhere_names_no_namespace_path(self):
        """make -C <checkout> verify DIST=<relative>: make names the
        checkout's folder as it enters it, never the namespace's path for it
        (in place there is none: it skips)."""
        if not namespaces.GIVEN:
            skip("make's namespace, whose path it proves unsaid, is refused here: make builds in place")
        dist = os.path.join(self.own, "relative from elsewhere")
        shutil.copytree(self.dist, dist)
        os.remove(os.path.join(dist, "refbump-linux32"))
        status, output = self.trees.make(self.own, "-C", self.verifier, "verify",
                                         f"DIST={os.path.relpath(dist, self.verifier)}", timeout=300)
        self.assertNotEqual(status, 0)
        self.assertIn(f"make: Entering directory '{self.verifier}'", output)
        self.assertNoNamespacePath(output)
        self.assertRegex(output, r"verify: refused: .*relative from elsewhere is not a dist/ of refbump's: it lacks "
                                 r"refbump-linux32\n")

    def test_each_file_cut_short_is_named_so(self):
        """Each program and debug file cut short at each length, its sums
        written again, as scripts/verify is run (make verify's refusal is
        above): refused, naming the file, with no traceback."""
        for name in PROGRAMS + DEBUG_FILES:
            size = os.path.getsize(os.path.join(self.dist, name))
            for length in [length for length in (30, 64, 500, 3000, 8000, 15000) if length < size] + [size - 1]:
                with self.subTest(f"{name} cut to {length} bytes"):
                    dist = os.path.join(self.own, "cut short", f"{name} {length}")
                    shutil.copytree(self.dist, dist)
                    cut(dist, name, length)
                    ran = subprocess.run(["/usr/bin/python3", os.path.join(self.verifier, "scripts", "verify"), dist],
                                         cwd=self.verifier, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                         timeout=60)
                    self.assertNotIn("Traceback", ran.stdout + ran.stderr)
                    self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
                    self.assertIn(f"verify: refused: {dist}/{name} is cut short: it holds {length} bytes, and its "
                                  f"{'PE' if name.endswith('.exe') else 'ELF'} headers describe ", ran.stderr)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True, help="the project's checkout, whose repository the trees are "
                                                        "made from")
    parser.add_argument("--debs", required=True, help="a folder of the Debian 11 packages that the sysroot is made of")
    parser.add_argument("--workdir", required=True, help="the stages' folder")
    parser.add_argument("--fault", choices=sorted(FAULTS), help="run the refusals with a faulty verifier")
    parser.add_argument("--case", choices=[row[0] for row in REFUSED + UNREADABLE] + ["a folder it cannot enter"]
                        + ["by make, as root", "by make", "by make, as nobody", "by scripts/verify",
                           "by scripts/verify, at a terminal"],
                        help="run this refusal alone")
    options, rest = parser.parse_known_args()
    options.source = os.path.abspath(options.source)
    options.debs = os.path.abspath(options.debs)
    options.workdir = os.path.abspath(options.workdir)
    OPTIONS = options
    if not os.path.lexists(os.path.join(options.source, ".git")) or not shutil.which("git"):
        print(f"verify_test: skipped: {options.source} is no git checkout (a release tarball?), or git is missing: "
              "the trees are clones of its repository")
        return 0
    unittest.main(argv=[sys.argv[0], *rest], testRunner=cut_off.Runner)


if __name__ == "__main__":
    sys.exit(main())
