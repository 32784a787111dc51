#!/usr/bin/env python3
"""A Linux program and its debug file, as delivered: debugged at the source line.

    debug_test.py --program FILE --debug-file FILE --gdb GDB --source refbump.cpp
                  --build-path DIR... [unittest args]

The program holds no debug information of its own, keeps its symbol table
and its build-id note, and names its debug file, with its CRC, in a
.gnu_debuglink; the debug file (made by refbump_split_debug in the top
CMakeLists.txt) has the same build id and holds DWARF 4, and nothing newer,
on every Linux tree, GCC's too (the version that gdb, lldb and the valgrind
of the glibc-2.31 systems, 3.16, read whole), for refbump.cpp alone (the
routines' parameters and main's two numbers), with no code or data of the
program. Neither file names a build path (--build-path: the checkout, the
build tree, the sysroot), so the compilation directory and the file names
are relative.
Then gdb -batch -nx, with no setting, on the two files put side by side
under the delivered names in a folder whose name has a space, a letter
beyond ASCII, quotes, an '&' and a backtick, as a user may have them (gdb
starts the program itself, not through a shell, and writes its own words
to a log, so that its standard output is the program's): it stops at each
routine's first line in refbump.cpp (read from the source), print *number
shows 42 and 12345678901234, finish returns 1, and main's numbers after
both calls are 43 and 12345678901235.

The fixtures (<tree>.debug.faulty.*, tests/CMakeLists.txt): a debug file
from another build, the source one character apart (other-build), which gdb
does not take, so that it stops at no source line; the program built
without the prefix maps (no-prefix-map), whose debug file names the
checkout; the program with its debug sections kept (debug-kept); debug
information in DWARF 5 (dwarf-5).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import cut_off
import zlib

from elftools.elf.elffile import ELFFile

# The DWARF version that the README promises: the one that gdb, lldb and the
# valgrind of the glibc-2.31 systems (3.16, which reads no DWARF 5) read whole.
DWARF_VERSION = 4
# main's two numbers start at these values; each routine returns 1.
NUMBERS = {"ref4": 42, "ref8": 12345678901234}
AFTER_THE_CALLS = {"number4": "43", "number8": "12345678901235"}
# What the debug information must describe: each routine's parameter, and
# main's two numbers.
NAMES_DESCRIBED = {"ref4": {"number"}, "ref8": {"number"}, "main": {"number4", "number8"}}

OPTIONS = argparse.Namespace()


def build_id(elf):
    """The GNU build id of an ELF file, in hex, or None."""
    for section in elf.iter_sections():
        if section["sh_type"] == "SHT_NOTE":
            for note in section.iter_notes():
                if note["n_type"] == "NT_GNU_BUILD_ID":
                    return note["n_desc"]
    return None


def debuglink(elf):
    """(file name, CRC) that the .gnu_debuglink section names, or None."""
    section = elf.get_section_by_name(".gnu_debuglink")
    if section is None:
        return None
    data = section.data()
    name = data.split(b"\0", 1)[0].decode()
    return name, int.from_bytes(data[-4:], "little" if elf.little_endian else "big")


def described_names(dwarf):
    """{compilation unit name: {function: names of its parameters and variables}}."""
    units = {}
    for unit in dwarf.iter_CUs():
        top = unit.get_top_DIE()
        functions = {}
        for die in top.iter_children():
            if die.tag == "DW_TAG_subprogram" and "DW_AT_name" in die.attributes and die.has_children:
                functions[die.attributes["DW_AT_name"].value.decode()] = {
                    child.attributes["DW_AT_name"].value.decode() for child in die.iter_children()
                    if child.tag in ("DW_TAG_formal_parameter", "DW_TAG_variable") and "DW_AT_name" in child.attributes}
        name = top.attributes["DW_AT_name"].value.decode() if "DW_AT_name" in top.attributes else ""
        comp_dir = top.attributes["DW_AT_comp_dir"].value.decode() if "DW_AT_comp_dir" in top.attributes else ""
        units[name] = (comp_dir, functions)
    return units


def file_problems(program, debug_file):
    """{property: message} for what the pair of files fails, read as ELF."""
    problems = {}
    with open(program, "rb") as f:
        elf = ELFFile(f)
        debug_sections = [s.name for s in elf.iter_sections() if s.name.startswith(".debug")]
        if debug_sections:
            problems["program:debug-sections"] = f"the program holds debug sections {debug_sections}"
        if elf.get_section_by_name(".symtab") is None:
            problems["program:symtab"] = "the program has no symbol table"
        link = debuglink(elf)
        program_id = build_id(elf)
    with open(debug_file, "rb") as f:
        content = f.read()
    want_name = os.path.basename(program) + ".debug"
    if link is None or link[0] != want_name or link[1] != zlib.crc32(content):
        problems["program:debuglink"] = (f"the program's .gnu_debuglink names {link}, want "
                                         f"({want_name!r}, {zlib.crc32(content)}) of its debug file")
    with open(debug_file, "rb") as f:
        elf = ELFFile(f)
        debug_id = build_id(elf)
        if program_id is None or debug_id != program_id:
            problems["build-id"] = f"build id {debug_id} of the debug file is not the program's ({program_id})"
        # The program's code and data stand in the debug file as headers alone.
        contents = [s.name for s in elf.iter_sections()
                    if s["sh_flags"] & 0x2 and s["sh_type"] not in ("SHT_NOBITS", "SHT_NOTE")]  # SHF_ALLOC
        if contents:
            problems["debug-file:contents"] = f"the debug file holds the program's {contents}"
        units = described_names(elf.get_dwarf_info()) if elf.has_dwarf_info() else {}
        versions = sorted({unit["version"] for unit in elf.get_dwarf_info().iter_CUs()}) if elf.has_dwarf_info() else []
    if versions != [DWARF_VERSION]:
        problems["dwarf:version"] = f"the debug file holds DWARF {versions}, want DWARF {DWARF_VERSION} alone"
    source = os.path.basename(OPTIONS.source)
    if list(units) != [source]:
        problems["dwarf:units"] = f"the debug file describes {sorted(units)}, want [{source!r}] alone"
    else:
        comp_dir, functions = units[source]
        missing = {name: sorted(want - functions.get(name, set()))
                   for name, want in NAMES_DESCRIBED.items() if want - functions.get(name, set())}
        if missing:
            problems["dwarf:names"] = f"the debug file does not describe {missing}"
        if comp_dir.startswith("/"):
            problems["dwarf:comp-dir"] = f"the compilation directory is {comp_dir!r}, want a relative one"
    for path in (program, debug_file):
        with open(path, "rb") as f:
            data = f.read()
        for build_path in OPTIONS.build_paths:
            for form in {build_path, os.path.realpath(build_path)}:
                if form.encode() in data:
                    which = "program" if path == program else "debug file"
                    problems[f"paths:{which}"] = f"the {which} names {form} by an absolute path"
    return problems


def first_lines():
    """{routine: the line of its first statement in the source}."""
    with open(OPTIONS.source) as f:
        lines = f.read().split("\n")
    found = {}
    for routine in NUMBERS:
        start = next(i for i, line in enumerate(lines) if re.search(rf"\bint {routine}\(", line))
        found[routine] = next(i for i in range(start + 1, len(lines)) if lines[i].strip() not in ("", "{")) + 1
    return found


# gdb's own words go to a log, its standard output (the program's) nowhere;
# it starts the program itself, not through a shell, which would read the
# program's path.
GDB_COMMANDS = [
    "set logging redirect on",
    "set logging enabled on",
    "set startup-with-shell off",
    "set debuginfod enabled off",  # nothing looked up on the network
    "set confirm off",
    "break ref4", "break ref8",
    "run",
    "print *number", "finish",
    "continue",
    "print *number", "finish",
    "info locals",
    "continue",
]


def gdb_problems(program, debug_file):
    """{property: message} for a gdb session on the program, with the debug
    file beside it under the delivered name, that departs from what the
    source says."""
    with tempfile.TemporaryDirectory() as workdir:
        # where a user may keep them
        folder = os.path.join(workdir, "Kopie \u00dc 'q' & `")
        os.makedirs(folder)
        placed = os.path.join(folder, os.path.basename(program))
        shutil.copy2(program, placed)
        shutil.copy2(debug_file, placed + ".debug")
        log_file = os.path.join(workdir, "gdb.log")
        commands = [f"set logging file {log_file}", *GDB_COMMANDS]
        arguments = [argument for command in commands for argument in ("-ex", command)]
        env = {name: value for name, value in os.environ.items() if name != "DEBUGINFOD_URLS"}
        session = subprocess.run([OPTIONS.gdb, "-batch", "-nx", *arguments, placed], cwd=workdir, env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 text=True, timeout=30)
        log = ""
        if os.path.exists(log_file):
            with open(log_file) as f:
                log = f.read()
    log += session.stderr
    problems = {}
    lines = first_lines()
    stops = re.findall(r"^Breakpoint \d+, (\w+) \(number=(?:number@entry=)?0x[0-9a-f]+\) at (\S+):(\d+)$", log, re.M)
    # The file as the debug information names it, relative: ./refbump.cpp
    # (the compilation directory and the name) is refbump.cpp.
    stops = [(routine, os.path.normpath(file), line) for routine, file, line in stops]
    want = [(routine, os.path.basename(OPTIONS.source), str(lines[routine])) for routine in NUMBERS]
    if stops != want:
        problems["gdb:stops"] = f"gdb stopped at {stops}, want {want}:\n{log}"
    shown = re.findall(r"^\$\d+ = (-?\d+)$", log, re.M)
    if shown != [str(number) for number in NUMBERS.values()]:
        problems["gdb:numbers"] = f"print *number showed {shown}, want {list(NUMBERS.values())}"
    returned = re.findall(r"^Value returned is \$\d+ = (-?\d+)$", log, re.M)
    if returned != ["1", "1"]:
        problems["gdb:results"] = f"finish gave {returned}, want ['1', '1']"
    shown_locals = dict(re.findall(r"^(number[48]) = (-?\d+)$", log, re.M))
    if shown_locals != AFTER_THE_CALLS:
        problems["gdb:locals"] = f"main's locals after the calls {shown_locals}, want {AFTER_THE_CALLS}"
    return problems


class DebugFile(unittest.TestCase):
    def test_the_files(self):
        problems = file_problems(OPTIONS.program, OPTIONS.debug_file)
        self.assertEqual(problems, {}, "\n".join(problems.values()))

    def test_gdb_at_the_source_line(self):
        problems = gdb_problems(OPTIONS.program, OPTIONS.debug_file)
        self.assertEqual(problems, {}, "\n".join(problems.values()))


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--debug-file", required=True)
    parser.add_argument("--gdb", required=True)
    parser.add_argument("--source", required=True, help="refbump.cpp")
    parser.add_argument("--build-path", dest="build_paths", action="append", default=[],
                        help="a path of the build machine that neither file may name")
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], testRunner=cut_off.Runner)


if __name__ == "__main__":
    main()
