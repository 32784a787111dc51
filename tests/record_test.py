#!/usr/bin/env python3
"""The record of what made dist/ (scripts/buildinfo, written by make into
dist/) names the source and a package for each part of the toolchain, and
only what they decide: no date, path or host.

    record_test.py --buildinfo SCRIPT --sysroot SYSROOT --faketime FAKETIME --source CHECKOUT
                   [--fault FAULT [--case NAME]] [unittest args]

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
Sources: on a table of sources made from CHECKOUT's repository (a clone of
it, with CHECKOUT's uncommitted changes committed there, so that the cases
test the tree as it is): a clone, a shallow clone, a worktree, a git archive
extracted, each at a path with marks; the same with the files that make and
the tests write; an archive inside another repository; a clone of another
user (as root); a clone in a shell whose git settings name another
repository; edited clones and archives; a clone and an archive made with
core.autocrlf=true (which give the clone's record, byte for byte:
.gitattributes keeps the repository's bytes); a clone whose commit a
replace ref stands in for (its own commit's files, and the changes from
them); a copy with neither git nor an archive; a clone on a system without
git (a PATH of Debian's tools less git). Each record names the commit that git names in the source (the
archive's, that of the commit archived), the sum of the files that the
case holds, computed here, and the changes that the case made, or says that
it cannot know them; the unchanged sources give one record, byte for byte,
and make's way of running the script gives it too. A CHECKOUT that is no git
checkout (a release tarball) has no repository to make these from: those
cases are skipped, saying so.
--fault runs the cases with a copy of SCRIPT whose scripts/record.py has
one fault (FAULTS, each with what it breaks), for the fixtures
(<tree>.record.faulty.*, each on the Sources case where its fault shows,
which --case names, each source's record its own; not-safe, which needs a
repository of another user, only where CMake is run as root).
"""
import argparse
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

import cut_off

import repository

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
FIELDS = ["Format", "Source-Commit", "Source-Sum", "Source-Changes", "Build-Origin", "Build-Architecture",
          "Installed-Build-Depends", "Sysroot-Origin", "Sysroot-Packages"]
SOURCE_FIELDS = ("Source-Commit", "Source-Sum", "Source-Changes")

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


def record(script, cwd=None, prefix=(), env=None, source=None):
    """What script prints, for source (by default the script's own tree)."""
    return subprocess.run([*prefix, script, OPTIONS.sysroot, *([source] if source else [])], cwd=cwd,
                          env={**os.environ, **(env or {})}, check=True, capture_output=True, text=True,
                          timeout=30).stdout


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
    # (of one source, the checkout: the sources' own table says that the
    # same source at another path gives the same record)
    base = record(script, source=OPTIONS.source)
    elsewhere = os.path.join(workdir, "elsewhere", "scripts")
    os.makedirs(elsewhere)
    moved = shutil.copy(script, elsewhere)
    shutil.copy(os.path.join(os.path.dirname(script), "record.py"), elsewhere)
    ways = {
        "another path": lambda: record(moved, cwd="/", source=OPTIONS.source),
        "another time": lambda: record(script, prefix=[OPTIONS.faketime, "2001-02-03 04:05:06"],
                                       source=OPTIONS.source),
        "another locale and time zone": lambda: record(script, env={
            **german_locale(workdir), "TZ": "Pacific/Kiritimati"}, source=OPTIONS.source),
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
        # (a date also changes with the time zone)
        cases = [("a Build-Date line", 'echo "Build-Date: $(date -R)"', ["another time"]),
                 ("a Build-Path line", 'echo "Build-Path: $(dirname "$0")"', ["another path"])]
        for name, line, expected in cases:
            with self.subTest(name):
                faulty = script_copy(os.path.join(self.workdir, name.replace(" ", "-")), appended=line + "\n")
                self.assertLessEqual(set(expected), set(changed_by(faulty, os.path.dirname(os.path.dirname(faulty)))))


# --- Sources ---
# Where the sources stand: what users' folders may hold.
SOURCES_FOLDER = "sources \u00fc 'q' & `b`"
COMMIT_FILE = "scripts/source-commit"
UNKNOWN = "unknown (no git and no archive)"
WITHOUT_GIT = "unknown (a git checkout, but git is not installed)"
ARCHIVE_CHANGED = "some, not named (this archive's files are not those of its commit)"
# A name beyond ASCII, and how a record shows it (as git does).
NOTES, NOTES_SHOWN = "notes \u00fc.txt", '"notes \\303\\274.txt"'
# The faults of the fixtures: (text of scripts/record.py, which writes the
# record's source fields, and what replaces it).
FAULTS = {
    # the commit that git archive wrote in is not read
    "archive-ignored": ("    archive = from_archive(source)\n", "    archive = None\n"),
    # a git checkout's changes are not looked for
    "changes-unlooked": ("    return commit, source_sum(source, present), changes\n",
                         "    return commit, source_sum(source, present), []\n"),
    # an archive's files are taken as its commit's, unchecked
    "archive-trusted": ("    if tree_id(algorithm, present) == bytes.fromhex(tree.group(1).decode()):\n",
                        "    if True:\n"),
    # the file that git archive writes into is summed, so an archive's sum differs from a clone's
    "commit-file-summed": ("found = None if path == COMMIT_FILE or made(path) else contents(source, path)",
                           "found = None if made(path) else contents(source, path)"),
    # git is asked whether the tree is a checkout: in another repository's folder it says yes
    "asks-git": ('return os.path.lexists(os.path.join(source, b".git"))',
                 'return subprocess.run(["git", "-C", source, "rev-parse"], capture_output=True).returncode == 0'),
    # git run without taking the checkout as safe: it refuses another user's
    "not-safe": ('"-c", b"safe.directory=" + source, ', ""),
    # git run in the caller's environment: its GIT_DIR, its configuration
    "caller-environment": ('return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),',
                           'return {**os.environ, "PATH": os.environ.get("PATH", "/usr/bin:/bin"),'),
    # a clone on a system without git recorded as unchanged
    "no-git-unchanged": ("        unknown = UNKNOWN_WITHOUT_GIT.encode()\n"
                         "        return unknown, source_sum(source, walk(source)).encode(), unknown",
                         "        unknown = UNKNOWN_WITHOUT_GIT.encode()\n"
                         "        return unknown, source_sum(source, walk(source)).encode(), b\"none\""),
    # git's replace refs taken: a commit replaced by another names the other's files as its own
    "replace-refs-taken": (' "GIT_NO_REPLACE_OBJECTS": "1",', ""),
}


def script_copy(folder, fault=None, appended=""):
    """A copy of the script, with its record module, in folder/scripts: with
    fault in the module, or a line appended to the script."""
    os.makedirs(os.path.join(folder, "scripts"))
    copies = []
    for name, source in (("buildinfo", OPTIONS.buildinfo), ("record.py", OPTIONS.record_module)):
        with open(source) as f:
            text = f.read()
        if name == "buildinfo":
            text += appended
        elif fault:
            old, new = FAULTS[fault]
            assert old in text, f"scripts/record.py has no {old!r} for the fault {fault}"
            text = text.replace(old, new)
        path = os.path.join(folder, "scripts", name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
        copies.append(path)
    return copies[0]


def files_sum(tree, paths):
    """The sha256 of what sha256sum prints for the files at paths of tree,
    sorted by their bytes."""
    lines = []
    for path in sorted(paths, key=os.fsencode):
        with open(os.path.join(tree, path), "rb") as f:
            lines.append(f"{hashlib.sha256(f.read()).hexdigest()}  {path}\n")
    return hashlib.sha256("".join(lines).encode(errors="surrogateescape")).hexdigest()


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "a") as f:
        f.write(text)


class Sources(unittest.TestCase):
    """Each case: (name, the method that makes the source, what the source
    is: git, archive or neither, the changes it makes {path: kind}, the
    method that gives the environment of the script's run)."""
    CASES = [
        ("clone", "clone", "git", {}, None),
        ("shallow clone", "shallow_clone", "git", {}, None),
        ("worktree", "worktree", "git", {}, None),
        ("archive", "archive", "archive", {}, None),
        ("clone made with core.autocrlf=true", "crlf_clone", "git", {}, None),
        ("archive made with core.autocrlf=true", "crlf_archive", "archive", {}, None),
        ("clone with what make and the tests write", "clone_with_builds", "git", {}, None),
        ("archive with what make and the tests write", "archive_with_builds", "archive", {}, None),
        ("archive inside another repository", "archive_inside_a_repository", "archive", {}, None),
        ("clone of another user", "clone_of_another_user", "git", {}, None),
        ("clone with the caller's git settings", "clone_with_notes", "git", {NOTES: "added"}, "callers_git"),
        ("clone with an edited refbump.cpp", "edited_clone", "git", {"refbump.cpp": "modified"}, None),
        ("clone with a file added, one deleted, one no longer executable", "reshaped_clone", "git",
         {"LICENSE": "deleted", NOTES: "added", "scripts/setup": "modified"}, None),
        ("clone whose commit a replace ref stands in for", "replaced_clone", "git", {"LICENSE": "modified"}, None),
        ("archive with an edited refbump.cpp", "edited_archive", "archive", {"refbump.cpp": "modified"}, None),
        ("archive with a file added", "archive_with_notes", "archive", {NOTES: "added"}, None),
        ("copy with neither git nor archive", "copy_without_git", "neither", {}, None),
        ("clone on a system without git", "clone", "without git", {}, "without_git"),
    ]

    @classmethod
    def setUpClass(cls):
        if not os.path.lexists(os.path.join(OPTIONS.source, ".git")):
            raise unittest.SkipTest(f"{OPTIONS.source} is no git checkout (a release tarball?): these sources are "
                                    "made from its repository")
        if not shutil.which("git"):
            raise unittest.SkipTest("git is not installed: these sources are made with it")
        cls.workdir = tempfile.mkdtemp(prefix="refbump-record-sources-")
        cls.folder = os.path.join(cls.workdir, SOURCES_FOLDER)
        os.makedirs(cls.folder)
        cls.git_env = repository.git_environment(cls.workdir)
        cls.repository = os.path.join(cls.folder, "repository")
        repository.repository_of(OPTIONS.source, cls.repository, cls.git_env)
        cls.git("-C", cls.repository, "branch", "-q", "-f", "record-test", "HEAD")
        cls.commit = cls.git("-C", cls.repository, "rev-parse", "HEAD")
        cls.files = [path for path in cls.git("-C", cls.repository, "ls-tree", "-r", "-z", "--name-only",
                                              "HEAD", strip=False).split("\0") if path and path != COMMIT_FILE]
        cls.records, cls.sources = {}, {}
        cls.script = OPTIONS.buildinfo
        if OPTIONS.fault:
            cls.script = script_copy(os.path.join(cls.workdir, "faulty"), fault=OPTIONS.fault)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.workdir)

    @classmethod
    def git(cls, *arguments, strip=True, **options):
        return repository.git(cls.git_env, *arguments, strip=strip, **options)

    # --- The ways of making a source at target; each gives the source's folder ---
    def clone(self, target):
        self.git("clone", "-q", "--no-hardlinks", "--branch", "record-test", self.repository, target)
        return target

    def shallow_clone(self, target):
        self.git("clone", "-q", "--depth", "1", "--branch", "record-test", "file://" + self.repository, target)
        self.assertEqual(self.git("-C", target, "rev-parse", "--is-shallow-repository"), "true")
        return target

    def worktree(self, target):
        self.git("-C", self.repository, "worktree", "add", "-q", "--detach", target, "record-test")
        return target

    def crlf_clone(self, target):
        """A clone as a user who also works on Windows makes it."""
        self.git("-c", "core.autocrlf=true", "clone", "-q", "--no-hardlinks", "--branch", "record-test",
                 self.repository, target)
        self.git("-C", target, "config", "core.autocrlf", "true")
        return target

    def crlf_archive(self, target):
        return self.archive(target, "-c", "core.autocrlf=true")

    def archive(self, target, *settings):
        os.makedirs(target)
        tar = subprocess.run(["git", *settings, "-C", self.repository, "archive", "--format=tar", "record-test"],
                             env=self.git_env, check=True, capture_output=True, timeout=30).stdout
        subprocess.run(["tar", "-x", "-C", target], input=tar, check=True, capture_output=True, timeout=30)
        return target

    @staticmethod
    def builds(source):
        """What make and the tests write into a tree."""
        for path in ("build/linux64/build.ninja", "dist/refbump.buildinfo", "tests/__pycache__/make_test.pyc"):
            write(os.path.join(source, path), "made\n")
        return source

    def clone_with_builds(self, target):
        return self.builds(self.clone(target))

    def archive_with_builds(self, target):
        return self.builds(self.archive(target))

    def archive_inside_a_repository(self, target):
        self.git("init", "-q", target)
        write(os.path.join(target, "README"), "another project\n")
        self.git("-C", target, "add", "README")
        self.git("-C", target, "commit", "-q", "-m", "another project")
        return self.archive(os.path.join(target, "refbump"))

    def clone_of_another_user(self, target):
        if os.geteuid() != 0:
            self.skipTest("needs root: makes a clone of another user")
        self.clone(target)
        subprocess.run(["chown", "-R", "nobody", target], check=True, timeout=30)
        return target

    def clone_with_notes(self, target):
        write(os.path.join(self.clone(target), NOTES), "notes\n")
        return target

    def callers_git(self, source):
        """A shell whose git settings name another repository, and ignore
        every file."""
        other = self.archive_inside_a_repository(source + " (another repository)")
        settings = os.path.join(source + " (settings)", "gitconfig")
        write(settings, f"[core]\n\texcludesFile = {settings}.ignore\n")
        write(settings + ".ignore", "*\n")
        outer = os.path.dirname(other)
        return {"GIT_DIR": os.path.join(outer, ".git"), "GIT_WORK_TREE": outer, "GIT_CONFIG_GLOBAL": settings,
                "HOME": os.path.dirname(settings)}

    def without_git(self, source):
        """A PATH of Debian's tools less git: a folder of links to each."""
        tools = os.path.join(source + " (tools without git)")
        os.makedirs(tools, exist_ok=True)
        for name in os.listdir("/usr/bin"):
            if not name.startswith("git") and not os.path.lexists(os.path.join(tools, name)):
                os.symlink(os.path.join("/usr/bin", name), os.path.join(tools, name))
        return {"PATH": tools}

    def edited_clone(self, target):
        write(os.path.join(self.clone(target), "refbump.cpp"), "// edited\n")
        return target

    def reshaped_clone(self, target):
        self.clone(target)
        os.remove(os.path.join(target, "LICENSE"))
        write(os.path.join(target, NOTES), "notes\n")
        self.git("-C", target, "add", NOTES)
        os.chmod(os.path.join(target, "scripts", "setup"), 0o644)
        return target

    def replaced_clone(self, target):
        """git replace HEAD OTHER, then git reset --hard: the files are
        OTHER's (its LICENSE has a line more), HEAD is the commit it was."""
        self.clone(target)
        write(os.path.join(target, "LICENSE"), "a line of another commit\n")
        self.git("-C", target, "commit", "-q", "-a", "-m", "another commit")
        other = self.git("-C", target, "rev-parse", "HEAD")
        self.git("-C", target, "reset", "-q", "--hard", "HEAD~1")
        self.git("-C", target, "replace", self.git("-C", target, "rev-parse", "HEAD"), other)
        self.git("-C", target, "reset", "-q", "--hard")
        with open(os.path.join(target, "LICENSE")) as f:
            self.assertIn("a line of another commit", f.read(), "the replace ref changed no file")
        return target

    def edited_archive(self, target):
        write(os.path.join(self.archive(target), "refbump.cpp"), "// edited\n")
        return target

    def archive_with_notes(self, target):
        write(os.path.join(self.archive(target), NOTES), "notes\n")
        return target

    def copy_without_git(self, target):
        shutil.rmtree(os.path.join(self.clone(target), ".git"))
        return target

    def case(self, name):
        for case in self.CASES:
            if case[0] == name:
                return case
        raise KeyError(name)

    def source(self, name):
        """The folder of the case's source, made once."""
        if name not in self.sources:
            _, make, _, _, _ = self.case(name)
            self.sources[name] = getattr(self, make)(os.path.join(self.folder, name))
        return self.sources[name]

    def record_of(self, name):
        """The record that the script prints for the case's source, made once."""
        if name not in self.records:
            source = self.source(name)
            environment = self.case(name)[4]
            env = getattr(self, environment)(source) if environment else {}
            run = subprocess.run([self.script, OPTIONS.sysroot, source], env={**os.environ, **env},
                                 capture_output=True, text=True, timeout=30)
            if run.returncode != 0:
                self.fail(f"buildinfo failed on the {name}: {run.stderr.strip()}")
            self.records[name] = run.stdout
        return self.records[name]

    def expected(self, name):
        """{field: value} of the case's source, as the test knows it."""
        _, _, kind, changes, _ = self.case(name)
        source = self.source(name)
        paths = {*self.files, *(path for path, change in changes.items() if change == "added")} - {
            path for path, change in changes.items() if change == "deleted"}
        fields = {"Source-Sum": files_sum(source, paths)}
        if kind == "git":
            fields["Source-Commit"] = self.git("-C", source, "rev-parse", "HEAD")
            shown = [f"{change} {NOTES_SHOWN if path == NOTES else path}"
                     for path, change in sorted(changes.items(), key=lambda item: os.fsencode(item[0]))]
            fields["Source-Changes"] = shown or "none"
        elif kind == "archive":
            fields["Source-Commit"] = self.commit
            fields["Source-Changes"] = ARCHIVE_CHANGED if changes else "none"
        elif kind == "without git":
            fields["Source-Commit"] = fields["Source-Changes"] = WITHOUT_GIT
        else:
            fields["Source-Commit"] = fields["Source-Changes"] = UNKNOWN
        return fields

    @staticmethod
    def source_fields(text):
        """{field: its value, or its lines} of a record's source fields."""
        fields, field = {}, None
        for line in text.splitlines():
            if not line.startswith(" "):
                field, _, value = line.partition(":")
                fields[field] = value.strip() or []
            elif isinstance(fields.get(field), list):
                fields[field].append(line[1:])
        return {field: fields.get(field) for field in SOURCE_FIELDS}

    def test_each_record_names_its_source(self):
        looked = []
        for name, *_ in self.CASES:
            if OPTIONS.case and name != OPTIONS.case:
                continue
            looked.append(name)
            with self.subTest(name):
                got, want = self.source_fields(self.record_of(name)), self.expected(name)
                wrong = [f"{field} is {got[field]!r}, want {want[field]!r}" for field in SOURCE_FIELDS
                         if got[field] != want[field]]
                self.assertFalse(wrong, f"the record of the {name}: {'; '.join(wrong)}")
        # (a check that looks at no record passes on any script)
        self.assertEqual(looked, [OPTIONS.case] if OPTIONS.case else [name for name, *_ in self.CASES],
                         "the sources' records looked at are not those asked for")

    def test_the_unchanged_sources_give_one_record(self):
        unchanged = [name for name, _, kind, changes, _ in self.CASES
                     if kind not in ("neither", "without git") and not changes]
        clone = self.record_of("clone")
        for name in unchanged:
            with self.subTest(name):
                self.assertEqual(self.record_of(name), clone, f"the record of the {name} is not the clone's")

    def test_make_runs_it_to_the_same_record(self):
        """The clone's own script, as make runs it: in the build's
        environment, in the checkout, with no arguments but the sysroot."""
        source = self.source("clone")
        home = os.path.join(source, "build", "home")
        os.makedirs(home, exist_ok=True)
        run = subprocess.run(["env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", f"HOME={home}", "LC_ALL=C.UTF-8",
                              "scripts/buildinfo", OPTIONS.sysroot], cwd=source, capture_output=True, text=True,
                             timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, self.record_of("clone"), "the record that make writes is another")


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--buildinfo", required=True)
    parser.add_argument("--sysroot", required=True)
    parser.add_argument("--faketime", required=True)
    parser.add_argument("--source", required=True, help="the project's checkout, whose repository the sources are "
                                                        "made from")
    parser.add_argument("--fault", choices=sorted(FAULTS), help="run the sources' cases with a faulty script")
    parser.add_argument("--case", choices=[case[0] for case in Sources.CASES],
                        help="the one source whose record is looked at, for a fixture")
    options, rest = parser.parse_known_args()
    options.buildinfo = os.path.abspath(options.buildinfo)
    options.record_module = os.path.join(os.path.dirname(options.buildinfo), "record.py")
    options.sysroot = os.path.abspath(options.sysroot)
    options.source = os.path.abspath(options.source)
    OPTIONS = options
    unittest.main(argv=[sys.argv[0], *rest], testRunner=cut_off.Runner)


if __name__ == "__main__":
    main()
