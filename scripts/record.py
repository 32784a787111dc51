#!/usr/bin/python3
"""The record of what made dist/, refbump.buildinfo: its fields, written and
read here alone, so that a field added to what is written is read too.

    record.py write SOURCE ORIGIN ARCHITECTURE PINS   (installed packages on stdin)
    record.py read RECORD

write prints the record of SOURCE (a checkout or an extracted release
tarball): first the source, from git or from what git archive wrote in;
then the toolchain, as scripts/buildinfo found it: the release (ORIGIN),
the architecture, the installed packages given on stdin ("NAME VERSION" a
line), and the Debian 11 packages that the sysroot was unpacked from (its
.pins, PINS). read checks that RECORD is a record, field by field, and
exits 1 naming what is not; it prints nothing when it is.

Run by Debian's own Python.

The source, three fields:
- Source-Commit: in a git checkout (a clone, a shallow clone, a worktree),
  git's HEAD; in a git archive, the commit that git archive wrote into
  scripts/source-commit (export-subst); elsewhere "unknown", with the reason.
- Source-Sum: the sha256 of what sha256sum prints for the source files (for
  a symbolic link, of its target's name), sorted: in a git checkout the
  files that git tracks or would add (those it does not ignore), elsewhere
  every file of the tree less the folders that .gitignore names; never
  build/ and dist/ (what make writes), nor scripts/source-commit, whose
  contents an archive changes. So a clone and an archive of one commit have
  one sum.
- Source-Changes: the files that differ from the commit's, by their bytes
  and mode ("none" if none): in a git checkout each is named; in an archive
  the files are checked against the commit's tree, whose id git archive
  wrote in too, but cannot be named. So the record of an unchanged archive
  is that of an unchanged clone, and no record says "none" that was not
  checked.
git's own objects alone decide: no replace ref and no graft stands in for
a commit.
"""
import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys

FORMAT = "1.0"
FIELDS = ("Format", "Source-Commit", "Source-Sum", "Source-Changes", "Build-Origin", "Build-Architecture",
          "Installed-Build-Depends", "Sysroot-Origin", "Sysroot-Packages")
PACKAGE_FIELDS = ("Installed-Build-Depends", "Sysroot-Packages")
SYSROOT_ORIGIN = "Debian GNU/Linux 11 (bullseye)"
NONE = "none"
COMMIT_FILE = b"scripts/source-commit"
MADE = (b"build", b"dist")  # what make writes: never source
UNKNOWN_WITHOUT_GIT = "unknown (a git checkout, but git is not installed)"
UNKNOWN_NEITHER = "unknown (no git and no archive)"
ARCHIVE_CHANGED = "some, not named (this archive's files are not those of its commit)"


class Failure(Exception):
    """What cannot be recorded, or read: the message says why."""


class NotARecord(Failure):
    pass


# --- The source ---

def made(path):
    return path.split(b"/", 1)[0] in MADE


def contents(source, path):
    """(git's mode, bytes) of the source's file at path, or None where no
    file is (a symbolic link's bytes are its target, as git keeps it)."""
    full = os.path.join(source, path)
    try:
        status = os.lstat(full)
    except FileNotFoundError:
        return None
    if stat.S_ISLNK(status.st_mode):
        return b"120000", os.readlink(full)
    if not stat.S_ISREG(status.st_mode):
        return None
    with open(full, "rb") as f:
        data = f.read()
    return b"100755" if status.st_mode & stat.S_IXUSR else b"100644", data


def object_id(algorithm, kind, data):
    """The id that git gives the object (blob, tree) with those bytes."""
    return hashlib.new(algorithm, kind + b" %d\0" % len(data) + data).digest()


def algorithm_of(object_name):
    return "sha256" if len(object_name) == 64 else "sha1"


def file_sums(source, paths):
    """{path: sha256 of its bytes} of the source files among paths."""
    sums = {}
    for path in set(paths):
        found = None if path == COMMIT_FILE or made(path) else contents(source, path)
        if found:
            sums[path] = hashlib.sha256(found[1]).hexdigest()
    return sums


def summed(sums):
    """Source-Sum, of {path: sha256 of its bytes}."""
    return hashlib.sha256(b"".join(sums[path].encode() + b"  " + path + b"\n" for path in sorted(sums))).hexdigest()


def source_sum(source, paths):
    return summed(file_sums(source, paths))


def quoted(path):
    """path as git prints it: in quotes, with C escapes, if it holds a
    control character, a quote, a backslash or a byte beyond ASCII."""
    if all(0x20 <= byte < 0x7F and byte not in b'"\\' for byte in path):
        return path
    escapes = {0x07: b"\\a", 0x08: b"\\b", 0x09: b"\\t", 0x0A: b"\\n", 0x0B: b"\\v", 0x0C: b"\\f", 0x0D: b"\\r",
               0x22: b'\\"', 0x5C: b"\\\\"}
    return b'"' + b"".join(escapes.get(byte, bytes([byte]) if 0x20 <= byte < 0x7F else b"\\%03o" % byte)
                           for byte in path) + b'"'


def git_environment(above):
    """The environment that git is run in here: none of the caller's GIT_
    settings, no system or user configuration, no search above the folder
    ABOVE names, and git's own objects alone (no replace ref, no graft)."""
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C", "GIT_CONFIG_NOSYSTEM": "1",
            "GIT_CONFIG_GLOBAL": "/dev/null", "GIT_CEILING_DIRECTORIES": above, "GIT_NO_REPLACE_OBJECTS": "1",
            "GIT_GRAFT_FILE": "/dev/null"}


def git(source, *arguments, given=None):
    """git's output in the source, in the environment above; the source
    taken as safe, whoever owns it (git refuses another user's repository
    otherwise), with no file system monitor or untracked cache, which a
    repository's configuration may name (the one a command to run). Only
    commands that read: none writes the repository, so root leaves nothing
    of its own in a user's checkout (git status would rewrite the index),
    and the files' bytes are compared here, not their times and sizes.
    given: what git reads on its standard input, if anything."""
    result = subprocess.run(["git", "-c", b"safe.directory=" + source, "-c", "core.fsmonitor=false",
                             "-c", "core.untrackedCache=false", "-C", source, *arguments],
                            env=git_environment(os.path.dirname(source)), input=given or b"",
                            capture_output=True)
    if result.returncode != 0:
        raise Failure(f"git {arguments[0]} failed in {os.fsdecode(source)}, which holds a .git: "
                      f"{result.stderr.decode(errors='replace').strip()}")
    return result.stdout


def git_files(source):
    """The files that git tracks or would add in the checkout source."""
    toplevel = git(source, "rev-parse", "--show-toplevel").rstrip(b"\n")
    if toplevel != source:
        raise Failure(f"{os.fsdecode(source)} holds a .git, but git takes it as part of {os.fsdecode(toplevel)}")
    return [path for path in git(source, "ls-files", "-z", "--cached", "--others", "--exclude-standard").split(b"\0")
            if path]


def from_git(source):
    present = git_files(source)
    commit = git(source, "rev-parse", "--verify", "HEAD^{commit}").strip()
    algorithm = algorithm_of(commit)
    committed = {}
    for entry in git(source, "ls-tree", "-r", "-z", "--full-tree", "HEAD").split(b"\0"):
        if entry:
            info, path = entry.split(b"\t", 1)
            mode, kind, name = info.split(b" ")
            if kind == b"blob":
                committed[path] = (mode, bytes.fromhex(name.decode()))
    changes = []
    for path in sorted(set(committed) | set(present)):
        if made(path):
            continue
        found = contents(source, path)
        if path not in committed:
            if found:
                changes.append(b"added " + quoted(path))
        elif found is None:
            changes.append(b"deleted " + quoted(path))
        elif (found[0], object_id(algorithm, b"blob", found[1])) != committed[path]:
            changes.append(b"modified " + quoted(path))
    return commit, source_sum(source, present), changes


def commit_source_sum(repository, commit):
    """The Source-Sum of an unchanged clone or archive of commit (bytes),
    from the repository's own objects alone: what its files hold, as git
    keeps them (a symbolic link's target)."""
    blobs = {}
    for entry in git(repository, "ls-tree", "-r", "-z", "--full-tree", commit).split(b"\0"):
        if entry:
            info, path = entry.split(b"\t", 1)
            _, kind, name = info.split(b" ")
            if kind == b"blob" and path != COMMIT_FILE and not made(path):
                blobs[path] = name
    # One git for every file: "OBJECT blob SIZE\n", its bytes and "\n" each.
    batch = git(repository, "cat-file", "--batch", given=b"".join(name + b"\n" for name in blobs.values()))
    sums, start = {}, 0
    for path in blobs:
        header_end = batch.index(b"\n", start)
        size = int(batch[start:header_end].split(b" ")[2])
        sums[path] = hashlib.sha256(batch[header_end + 1:header_end + 1 + size]).hexdigest()
        start = header_end + 1 + size + 1
    return summed(sums)


def walk(source):
    """The tree's files, less .git, build/, dist/ and the folders and names
    that .gitignore gives plainly ("__pycache__/"): those that a checkout's
    git would hold, in a tree that git does not know."""
    ignored, ignored_folders = set(), set()
    try:
        with open(os.path.join(source, b".gitignore"), "rb") as f:
            for line in f.read().splitlines():
                if re.fullmatch(rb"[^/*?\[\\!# ][^/*?\[\\]*/?", line.strip()):
                    (ignored_folders if line.strip().endswith(b"/") else ignored).add(line.strip().rstrip(b"/"))
    except FileNotFoundError:
        pass
    found = []

    def visit(folder):
        with os.scandir(os.path.join(source, folder)) as entries:
            for entry in entries:
                path = folder + b"/" + entry.name if folder else entry.name
                if entry.name in ignored or (not folder and entry.name in (b".git", *MADE)):
                    continue
                if entry.is_dir(follow_symlinks=False):
                    if entry.name not in ignored_folders:
                        visit(path)
                else:
                    found.append(path)

    visit(b"")
    return found


def tree_id(algorithm, files):
    """The id of the git tree of files ({path: (mode, bytes)})."""
    root = {}
    for path, value in files.items():
        *folders, name = path.split(b"/")
        node = root
        for folder in folders:
            node = node.setdefault(folder, {})
        node[name] = value

    def tree(node):
        entries = []
        for name, value in node.items():
            if isinstance(value, dict):
                entries.append((name + b"/", b"40000 " + name + b"\0" + tree(value)))
            else:
                entries.append((name, value[0] + b" " + name + b"\0" + object_id(algorithm, b"blob", value[1])))
        return object_id(algorithm, b"tree", b"".join(entry for _, entry in sorted(entries)))

    return tree(root)


def from_archive(source):
    """(commit, sum, changes) of a tree that git archive made, or None."""
    try:
        with open(os.path.join(source, COMMIT_FILE), "rb") as f:
            written = f.read()
    except FileNotFoundError:
        return None
    commit = re.search(rb"^commit ([0-9a-f]{40}|[0-9a-f]{64})$", written, re.M)
    tree = re.search(rb"^tree ([0-9a-f]{40}|[0-9a-f]{64})$", written, re.M)
    if not commit or not tree:
        return None
    files = walk(source)
    present = {path: contents(source, path) for path in files}
    present = {path: found for path, found in present.items() if found}
    # The file as the commit holds it, before git archive wrote in.
    present[COMMIT_FILE] = (present.get(COMMIT_FILE, (b"100644",))[0],
                            written.replace(commit.group(0), b"commit $Format:%H$", 1)
                                   .replace(tree.group(0), b"tree $Format:%T$", 1))
    algorithm = algorithm_of(commit.group(1))
    if tree_id(algorithm, present) == bytes.fromhex(tree.group(1).decode()):
        changes = NONE.encode()
    else:
        changes = ARCHIVE_CHANGED.encode()
    return commit.group(1), source_sum(source, files), changes


def is_checkout(source):
    return os.path.lexists(os.path.join(source, b".git"))


def source_files(source):
    """The files that Source-Sum sums, as paths of source (bytes)."""
    if is_checkout(source) and shutil.which("git"):
        return [path for path in git_files(source) if not made(path)]
    return walk(source)


def source_record(source):
    """(Source-Commit, Source-Sum, Source-Changes) of the tree at source (a
    path, as bytes), as bytes: Source-Changes a list of changes, or one of
    the plain words."""
    if is_checkout(source):
        if shutil.which("git"):
            commit, total, changes = from_git(source)
            return commit, total.encode(), changes
        unknown = UNKNOWN_WITHOUT_GIT.encode()
        return unknown, source_sum(source, walk(source)).encode(), unknown
    archive = from_archive(source)
    if archive:
        commit, total, changes = archive
        return commit, total.encode(), changes
    unknown = UNKNOWN_NEITHER.encode()
    return unknown, source_sum(source, walk(source)).encode(), unknown


# --- The record, written and read ---

def written(fields):
    """The record's bytes, of {field: its value} (bytes; a package field a
    list of (name, version); Source-Changes a list of changes, "none" when
    empty, or one of the plain words, which stands on the field's line)."""
    lines = []
    for field in FIELDS:
        value = fields[field]
        if field in PACKAGE_FIELDS:
            entries = [b" %s (= %s)" % package for package in value]
            lines += [field.encode() + b":", *(b",\n".join(entries).split(b"\n") if entries else [])]
        elif field == "Source-Changes" and isinstance(value, list):
            lines += [b"Source-Changes:", *(b" " + change for change in value)] if value else [b"Source-Changes: none"]
        else:
            lines.append(field.encode() + b": " + value)
    return b"".join(line + b"\n" for line in lines)


def write(source, origin, architecture, pins, installed):
    """The record of the source at source (bytes), with the toolchain
    that scripts/buildinfo found: installed is "NAME VERSION" lines."""
    commit, total, changes = source_record(source)
    try:
        with open(pins, "rb") as f:
            sysroot = [tuple(line.split()[:2]) for line in sorted(f) if line.strip()]
    except OSError as error:
        raise Failure(f"cannot read the sysroot's packages, {os.fsdecode(pins)}: {error.strerror}") from None
    packages = [tuple(line.split()[:2]) for line in installed.splitlines() if line.strip()]
    return written({"Format": FORMAT.encode(), "Source-Commit": commit, "Source-Sum": total,
                    "Source-Changes": changes, "Build-Origin": origin, "Build-Architecture": architecture,
                    "Installed-Build-Depends": packages, "Sysroot-Origin": SYSROOT_ORIGIN.encode(),
                    "Sysroot-Packages": sysroot})


# What each field's value may be, on its line (a package field's, on each
# of its lines).
COMMIT = r"[0-9a-f]{40}|[0-9a-f]{64}"
UNKNOWN = r"unknown \([^()]+\)"
VALUES = {
    "Format": re.escape(FORMAT),
    "Source-Commit": rf"{COMMIT}|{UNKNOWN}",
    "Source-Sum": r"[0-9a-f]{64}",
    "Source-Changes": rf"{NONE}|{UNKNOWN}|some, not named \([^()]+\)",
    "Build-Origin": r"\S.*",
    "Build-Architecture": r"[a-z0-9-]+",
    "Sysroot-Origin": r"\S.*",
}
CHANGE = re.compile(r" (added|modified|deleted) \S.*")
PACKAGE = re.compile(r" ([a-z0-9][a-z0-9+.-]+(?::[a-z0-9-]+)?) \(= ([0-9][A-Za-z0-9.+~:-]*)\)(,?)")


def package_key(name):
    """A package's name, as make dist sorts them: without its architecture."""
    return name.partition(":")[0]


def read(text):
    """{field: its value} of the record text (str): a package field a list
    of (name, version), Source-Changes a list of its changes or one of its
    plain words. Raises NotARecord, naming the line and what is wrong
    there, for a field missing, more, out of order or malformed, a
    package out of make dist's order, and lines that end in CR LF."""
    if not text:
        raise NotARecord("it is empty")
    # (read as it is: a CR LF that a Windows editor or git's autocrlf
    # wrote is no line end of the record's, whatever Python's text mode makes of it)
    if "\r\n" in text:
        raise NotARecord("it ends its lines in CR LF: make dist writes LF alone")
    if not text.endswith("\n"):
        raise NotARecord("its last line does not end")
    named = {line.partition(":")[0] for line in text.split("\n") if not line.startswith(" ")}
    fields, order, field = {}, [], None
    for number, line in enumerate(text[:-1].split("\n"), 1):
        where = f"line {number} ({line!r})"
        if line.startswith(" "):
            if field in PACKAGE_FIELDS:
                match = PACKAGE.fullmatch(line)
                if not match:
                    raise NotARecord(f"{where}: not a package of {field}, ' NAME (= VERSION),'")
                # make dist lists them by name (scripts/buildinfo sorts them;
                # a package's architecture, after its ':', is no part of that)
                if fields[field] and package_key(match.group(1)) <= package_key(fields[field][-1][0]):
                    raise NotARecord(f"{where}: {match.group(1)} after {fields[field][-1][0]}: {field} lists its "
                                     "packages by name, each once, as make dist writes them")
                fields[field].append(match.groups())
            elif field == "Source-Changes" and isinstance(fields[field], list):
                if not CHANGE.fullmatch(line):
                    raise NotARecord(f"{where}: not a change of Source-Changes, ' added|modified|deleted PATH'")
                fields[field].append(line[1:])
            else:
                raise NotARecord(f"{where}: a continued line, but {field or 'no field'} takes none")
            continue
        name, colon, value = line.partition(":")
        if not colon or name not in FIELDS:
            raise NotARecord(f"{where}: not one of the record's fields ({', '.join(FIELDS)})")
        if name in fields:
            raise NotARecord(f"{where}: {name} a second time")
        expected = FIELDS[len(order)]
        if name != expected:
            # (a field that the record does not hold at all is missing, not out of order)
            skipped = FIELDS[len(order):FIELDS.index(name)]
            if FIELDS.index(name) > len(order) and not named & set(skipped):
                raise NotARecord(f"{' and '.join(skipped)} {'is' if len(skipped) == 1 else 'are'} missing: "
                                 f"{'it comes' if len(skipped) == 1 else 'they come'} before {where}")
            raise NotARecord(f"{where}: {name} where {expected} comes")
        order.append(name)
        field = name
        if name in PACKAGE_FIELDS or (name == "Source-Changes" and not value):
            if value:
                raise NotARecord(f"{where}: {name} lists its packages on the lines that follow")
            fields[name] = []
        elif not value.startswith(" ") or not re.fullmatch(VALUES[name], value[1:]):
            raise NotARecord(f"{where}: not a value of {name}")
        else:
            fields[name] = value[1:]
    if len(order) < len(FIELDS):
        raise NotARecord(f"{FIELDS[len(order)]} is missing")
    for name in PACKAGE_FIELDS:
        if not fields[name]:
            raise NotARecord(f"{name} lists no package")
        commas = [comma for _, _, comma in fields[name]]
        if commas != [","] * (len(commas) - 1) + [""]:
            raise NotARecord(f"{name}: each package but the last ends with a comma")
    if fields["Source-Changes"] == []:
        raise NotARecord("Source-Changes lists no change")
    for name in PACKAGE_FIELDS:
        fields[name] = [(package, version) for package, version, _ in fields[name]]
    return fields


def main(arguments):
    try:
        if len(arguments) == 5 and arguments[0] == "write":
            source, origin, architecture, pins = (os.fsencode(argument) for argument in arguments[1:])
            sys.stdout.buffer.write(write(os.path.realpath(source), origin, architecture, pins, sys.stdin.buffer.read()))
        elif len(arguments) == 2 and arguments[0] == "read":
            try:
                with open(arguments[1], encoding="utf-8", errors="surrogateescape", newline="") as f:
                    text = f.read()
            except OSError as error:
                raise Failure(f"cannot read {arguments[1]}: {error.strerror}") from None
            try:
                read(text)
            except NotARecord as error:
                raise Failure(f"{arguments[1]} is not a record of refbump's: {error}") from None
        else:
            print("usage: record.py write SOURCE ORIGIN ARCHITECTURE PINS | record.py read RECORD", file=sys.stderr)
            return 2
    except Failure as error:
        print(f"{'buildinfo' if arguments[0] == 'write' else 'record'}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
