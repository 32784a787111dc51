#!/usr/bin/env python3
"""The delivered file's format, checked against what its users rely on.

    files_test.py --file FILE --format elf32|elf64|pe32 [fixture options] [unittest args]

The checkers return the properties a file fails, each with a message naming it.
The fixture tests rebuild the program with one thing wrong and expect the
checker to name exactly that property, so a checker that passes everything
fails here.

Deliverable: the file as built, read with pyelftools or pefile.
- ELF: class and machine; a PIE with its interpreter and no text
  relocations; a non-executable stack; NEEDED exactly libc.so.6; no run
  path. The symbol versions that it asks for are all of libc.so.6 and none
  above GLIBC_2.2.5 (x86-64) or GLIBC_2.1.3 (i386), the versions that its
  calls first had, so that it starts on every glibc since. ref4, ref8 and
  main are global functions of default visibility in .symtab, not in
  .dynsym; the only other global functions are the start-up's
  (START_UP_FUNCTIONS; on i386 the compiler's __x86.get_pc_thunk.*); only
  printf, __libc_start_main and the start-up's weak symbols are undefined.
- PE: PE32 i386; console subsystem 6.0; dynamic base with relocations; NX;
  no symbol table, exports, resources, debug directory or version block.
  Imports come only from the UCRT API sets, VCRUNTIME140.dll and
  KERNEL32.dll, and exactly: what the empty program linked as the contract
  says imports (--start-up, bench's floor-contract-empty), plus
  __acrt_iob_func and __stdio_common_vfprintf.
- The compiled module (--object, ELF or COFF, on every target), read with
  nm and objdump: it defines ref4, ref8 and main and nothing file-local of
  any kind (function, data, thread-local, common); it calls printf alone;
  it has no constructor, destructor or init-array section; its read-only
  data holds exactly the four message texts. It was compiled by the
  compiler that the tree is named for (--compiler): GCC's ident, or in a
  -clang tree LLVM's .llvm_addrsig table and, in ELF, "clang version 19."
  in .comment (Clang's COFF object carries no ident); the same check with
  the other compiler named must fail.
- In the GCC trees, scripts/buildinfo's record names the GCC package whose
  version the module's ident gives; the record with another version fails.
- Debian's checksec (ELF) and pesec (PE) audit the same file
  independently; a report that lacks a field that the audit reads fails by
  that field.

BrokenFiles: the fixtures, each linked as CMake links the deliverable (link
flags and options, then objects) in a folder whose name has the marks that
a checkout's path may hold, and each faulty under GNU ld and lld alike.
The relinked program as delivered must pass. ELF faults: not a PIE, an
executable stack, libm needed too, a run path, exported names (-rdynamic),
a stripped copy, the build system's C library (GLIBC_2.34: the program
test's host-libc fixture, --host-libc-program), a stack protector, C++
names, a hidden and a protected ref4, a helper function of its own and a
weak one, the file read as the other ELF class, and on i386 code compiled
without -fPIE (text relocations; x86-64 will not link it). PE faults: an
msvcrt.dll link, no dynamic base, no relocations, no NX, a GUI subsystem,
an older subsystem version, a symbol table (-Wl,-S for -s), a build id (a
debug directory), exported names, a resource (windres), and imports beyond
the start-up's: fflush called in the source, -Wl,--undefined=_fflush, atoi
from a runtime DLL that the start-up imports nothing from, and with GCC
-shared-libgcc. The module's faults, on every target: a flush, a helper of
its own, a file-local function, variable or thread-local, a constructor,
a fifth constant text, and on win32 mingw's printf (<cstdio>). The audit
must reject the program relinked without PIE, with an executable stack or
with a run path (either kind), or without a dynamic base or NX.
"""
import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

import cut_off

import pefile
from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile
from elftools.elf.gnuversions import GNUVerNeedSection

OUR_FUNCTIONS = ("ref4", "ref8", "main")

# Per ELF class; "glibc" is the newest symbol version a program may ask of
# libc.so.6: the one its calls were first given under on that machine, so
# that it starts on every glibc since.
ELF_FACTS = {
    "elf32": {"class": 32, "machine": "EM_386", "interpreter": "/lib/ld-linux.so.2", "glibc": (2, 1, 3)},
    "elf64": {"class": 64, "machine": "EM_X86_64", "interpreter": "/lib64/ld-linux-x86-64.so.2",
              "glibc": (2, 2, 5)},
}
# The functions that the start-up files define in the program: glibc's (those
# before 2.34 put __libc_csu_init and __libc_csu_fini in every program, those
# for a program that is no PIE _dl_relocate_static_pie) and,
# on i386, the compiler's helpers that load the program counter.
START_UP_FUNCTIONS = {"_start", "_init", "_fini", "__libc_csu_init", "__libc_csu_fini",
                      "_dl_relocate_static_pie"}
START_UP_FUNCTION_PREFIX = "__x86.get_pc_thunk."
# What the program calls, and the weak references of the C start-up files.
ELF_UNDEFINED_REQUIRED = {"printf", "__libc_start_main"}
ELF_UNDEFINED_WEAK_ALLOWED = {"__cxa_finalize", "__gmon_start__",
                              "_ITM_deregisterTMCloneTable", "_ITM_registerTMCloneTable"}
DF_TEXTREL = 0x4


def elf_problems(path, elf_format):
    """{property: message} for every property of the ELF contract the file fails."""
    facts = ELF_FACTS[elf_format]
    problems = {}
    with open(path, "rb") as f:
        elf = ELFFile(f)
        if elf.elfclass != facts["class"] or elf["e_machine"] != facts["machine"]:
            problems["class"] = f"ELF{elf.elfclass} {elf['e_machine']}, want ELF{facts['class']} {facts['machine']}"

        interpreters = [seg.get_interp_name() for seg in elf.iter_segments() if seg["p_type"] == "PT_INTERP"]
        if elf["e_type"] != "ET_DYN" or interpreters != [facts["interpreter"]]:
            problems["pie"] = f"type {elf['e_type']} with PT_INTERP {interpreters}, want ET_DYN with [{facts['interpreter']!r}]"

        stacks = [seg for seg in elf.iter_segments() if seg["p_type"] == "PT_GNU_STACK"]
        if len(stacks) != 1 or stacks[0]["p_flags"] & 0x1:  # PF_X
            problems["stack"] = "no PT_GNU_STACK, or an executable one"

        dynamic = next((s for s in elf.iter_sections() if isinstance(s, DynamicSection)), None)
        tags = list(dynamic.iter_tags()) if dynamic else []
        needed = [t.needed for t in tags if t.entry.d_tag == "DT_NEEDED"]
        if needed != ["libc.so.6"]:
            problems["needed"] = f"NEEDED {needed}, want ['libc.so.6']"
        paths = [t.entry.d_tag for t in tags if t.entry.d_tag in ("DT_RPATH", "DT_RUNPATH")]
        if paths:
            problems["rpath"] = f"has {paths}"
        # Position-independent code needs no relocation of its text at load.
        flags = [t.entry.d_val for t in tags if t.entry.d_tag == "DT_FLAGS"]
        if any(t.entry.d_tag == "DT_TEXTREL" for t in tags) or any(f & DF_TEXTREL for f in flags):
            problems["textrel"] = "text relocations (DT_TEXTREL): code compiled without -fPIE"

        too_new = sorted(f"{version} ({library})" for library, version in version_needs(elf)
                         if library != "libc.so.6" or glibc_version(version) > facts["glibc"])
        if too_new:
            floor = "GLIBC_" + ".".join(map(str, facts["glibc"]))
            problems["glibc-version"] = f"asks for {too_new}, want nothing above {floor} of libc.so.6"

        symtab = elf.get_section_by_name(".symtab")
        if symtab is None:
            problems["symtab"] = "no .symtab (stripped)"
        else:
            functions = {s.name for s in symtab.iter_symbols()
                         if s["st_info"]["type"] == "STT_FUNC" and s["st_info"]["bind"] != "STB_LOCAL"
                         and s["st_shndx"] != "SHN_UNDEF"}
            foreign = sorted(name for name in functions - set(OUR_FUNCTIONS) - START_UP_FUNCTIONS
                             if not name.startswith(START_UP_FUNCTION_PREFIX))
            if foreign:
                problems["symtab:functions"] = f"global functions {foreign} beside ours and the start-up's"
            for name in OUR_FUNCTIONS:
                found = [s for s in symtab.iter_symbols() if s.name == name]
                shape = [(s["st_info"]["bind"], s["st_info"]["type"], s["st_shndx"] != "SHN_UNDEF") for s in found]
                if shape != [("STB_GLOBAL", "STT_FUNC", True)]:
                    problems[f"symtab:{name}"] = f"{name} in .symtab as {shape}, want one defined GLOBAL FUNC"
                visibility = [s["st_other"]["visibility"] for s in found]
                if len(found) == 1 and visibility != ["STV_DEFAULT"]:
                    problems[f"visibility:{name}"] = f"{name} has visibility {visibility}, want DEFAULT"

        dynsym = elf.get_section_by_name(".dynsym")
        dynamic_symbols = list(dynsym.iter_symbols()) if dynsym else []
        exported = sorted({s.name for s in dynamic_symbols} & set(OUR_FUNCTIONS))
        if exported:
            problems["dynsym"] = f"{exported} exported in .dynsym"
        undefined = {s.name: s["st_info"]["bind"] for s in dynamic_symbols
                     if s.name and s["st_shndx"] == "SHN_UNDEF"}
        unexpected = sorted(name for name, bind in undefined.items()
                            if name not in ELF_UNDEFINED_REQUIRED
                            and not (name in ELF_UNDEFINED_WEAK_ALLOWED and bind == "STB_WEAK"))
        missing = sorted(ELF_UNDEFINED_REQUIRED - set(undefined))
        if unexpected or missing:
            problems["undefined"] = f"undefined dynamic symbols: unexpected {unexpected}, missing {missing}"
    return problems


def version_needs(elf):
    """[(library, version)] of every symbol version that the file asks for."""
    return [(needed.name, aux.name) for section in elf.iter_sections() if isinstance(section, GNUVerNeedSection)
            for needed, auxiliaries in section.iter_versions() for aux in auxiliaries]


def glibc_version(name):
    """GLIBC_2.1.3 as (2, 1, 3); any other name (GLIBC_PRIVATE) as newer than all."""
    match = re.fullmatch(r"GLIBC_(\d+(?:\.\d+)*)", name)
    return tuple(map(int, match.group(1).split("."))) if match else (float("inf"),)


def pe_imports(path):
    """{DLL in lower case: the names imported from it}."""
    pe = pefile.PE(path)
    return {entry.dll.decode().lower(): {imp.name.decode() for imp in entry.imports if imp.name}
            for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}


PE_ALLOWED_DLL = re.compile(r"^(api-ms-win-crt-[a-z0-9-]+\.dll|vcruntime140\.dll|kernel32\.dll)$", re.I)
PE_STDIO = "api-ms-win-crt-stdio-l1-1-0.dll"
PE_REQUIRED_IMPORTS = {
    PE_STDIO: {"__acrt_iob_func", "__stdio_common_vfprintf"},
    # console start-up, narrow arguments without wildcards, environment; exit
    "api-ms-win-crt-runtime-l1-1-0.dll": {"_set_app_type", "_configure_narrow_argv",
                                          "_initialize_narrow_environment", "exit"},
}
IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040
IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3


def pe_problems(path):
    """{property: message} for every property of the PE contract the file fails."""
    problems = {}
    pe = pefile.PE(path)
    header, optional = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    if optional.Magic != pefile.OPTIONAL_HEADER_MAGIC_PE or header.Machine != pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"]:
        problems["format"] = f"magic {optional.Magic:#x} machine {header.Machine:#x}, want PE32 i386"
    if optional.Subsystem != IMAGE_SUBSYSTEM_WINDOWS_CUI:
        problems["subsystem"] = f"subsystem {optional.Subsystem}, want console (3)"
    version = (optional.MajorSubsystemVersion, optional.MinorSubsystemVersion)
    if version != (6, 0):
        problems["subsystem-version"] = f"subsystem version {version}, want (6, 0)"
    if not optional.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE:
        problems["dynamic-base"] = "DYNAMIC_BASE not set"
    relocations = optional.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    if not relocations.Size or header.Characteristics & IMAGE_FILE_RELOCS_STRIPPED:
        problems["relocations"] = "no base-relocation directory"
    if not optional.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT:
        problems["nx"] = "NX_COMPAT not set"
    if header.PointerToSymbolTable or header.NumberOfSymbols:
        problems["symbols"] = f"COFF symbol table with {header.NumberOfSymbols} symbols"
    for name in ("EXPORT", "RESOURCE", "DEBUG"):
        entry = optional.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY[f"IMAGE_DIRECTORY_ENTRY_{name}"]]
        if entry.Size:
            problems[name.lower()] = f"has a {name.lower()} directory"
    if hasattr(pe, "VS_VERSIONINFO"):
        problems["version"] = "has a version block"

    imports = pe_imports(path)
    foreign = sorted(dll for dll in imports if not PE_ALLOWED_DLL.match(dll))
    if foreign:
        problems["imports"] = f"imports from {foreign}"
    for dll, names in PE_REQUIRED_IMPORTS.items():
        missing = sorted(names - imports.get(dll, set()))
        if missing:
            problems[f"imports:{dll}"] = f"{missing} not imported from {dll}"
    # Exactly: what the start-up imports (an empty program linked as the
    # contract says), and the program's own standard output and printf.
    allowed = {dll: set(names) for dll, names in START_UP_IMPORTS.items()}
    allowed.setdefault(PE_STDIO, set()).update(PE_REQUIRED_IMPORTS[PE_STDIO])
    unexpected = {dll: sorted(names - allowed.get(dll, set())) for dll, names in imports.items()}
    unexpected = {dll: names for dll, names in unexpected.items() if names}
    if unexpected:
        problems["imports:unexpected"] = f"imports beyond the start-up's and printf's: {unexpected}"
    return problems


# What the compiled module may define and call, beyond ref4, ref8 and main.
OBJECT_ALLOWED = {
    # 32-bit PIC: the compiler's helpers that load the program counter
    "elf32": {"defined_prefix": "__x86.get_pc_thunk.", "undefined": {"printf", "_GLOBAL_OFFSET_TABLE_"}},
    # (the GOT is no call: debug information names it, for a thread-local)
    "elf64": {"defined_prefix": None, "undefined": {"printf", "_GLOBAL_OFFSET_TABLE_"}},
    # g++ on Windows calls __main at the top of main, to run constructors
    "pe32": {"defined_prefix": None, "undefined": {"printf", "__main"}},
}
# The module's only static data: each routine's null message and trace format.
MESSAGE_TEXTS = {"ref4: no number passed!", "ref4: entered with %d\n",
                 "ref8: no number passed!", "ref8: entered with %lld\n"}
# Sections whose entries the start-up or the exit runs: ELF's arrays, GCC's
# .ctors and .dtors, and the MSVC-style .CRT$X* tables.
INITIALISER_SECTION = re.compile(r"^\.(init_array|fini_array|preinit_array|ctors|dtors)(\.|$)|^\.CRT\$X")
# Read-only data: ELF's .rodata*, COFF's .rdata*, less GCC's ident string in .rdata$zzz.
READ_ONLY_SECTION = re.compile(r"^\.(rodata|rdata(?!\$zzz$))")


def object_sections(obj):
    """The section names of an object file, as objdump lists them."""
    listing = subprocess.run([BUILD.objdump, "-h", obj], check=True, capture_output=True, text=True).stdout
    return [m.group(1) for m in re.finditer(r"^ +\d+ +(\S+) ", listing, re.M)]


def object_symbols(obj, sections):
    """(defined global, file-local, undefined) names of the module's symbols,
    in every kind nm knows: functions, data, thread-locals and common alike.
    Section symbols (COFF lists them) and assembler labels (.L*) are no
    definitions of the module's own, nor is COFF's feature-flags marker."""
    listing = subprocess.run([BUILD.nm, "-P", obj], check=True, capture_output=True, text=True).stdout
    defined, local, undefined = set(), set(), set()
    for line in listing.splitlines():
        name, kind = line.split()[:2]
        if name in sections or name.startswith(".L") or (name == "@feat.00" and kind == "a"):
            continue
        if FORMAT == "pe32" and name.startswith("_"):
            name = name[1:]  # 32-bit Windows prefixes C names with an underscore
        if kind in "Uw":
            undefined.add(name)
        elif kind.isupper():
            defined.add(name)
        else:
            local.add(name)
    return defined, local, undefined


def section_texts(obj, section):
    """The NUL-separated texts in one section of an object file."""
    with tempfile.TemporaryDirectory() as tmp:
        dump = os.path.join(tmp, "section")
        # Outputs by their names, in their folder: llvm-objcopy takes a '%'
        # in an output's path as a placeholder.
        subprocess.run([BUILD.objcopy, f"--dump-section={section}=section", obj, "copy"], cwd=tmp, check=True)
        with open(dump, "rb") as f:
            return [t.decode(errors="replace") for t in f.read().split(b"\0") if t]


def read_only_texts(obj, sections):
    """The texts in the module's read-only data sections."""
    return [text for section in sections if READ_ONLY_SECTION.match(section)
            for text in section_texts(obj, section)]


# Which compiler wrote an object, from its marks: GCC's ident ("GCC: (...)",
# in ELF's .comment or COFF's .rdata$zzz), Clang's in ELF's .comment, and
# LLVM's address-significance table, which GCC never writes. Clang's COFF
# object has no ident, so there the table is the mark.
IDENT_SECTIONS = (".comment", ".rdata$zzz")
CLANG_VERSION = "clang version 19."


def compiler_problems(obj, compiler):
    """{property: message} if the object's marks are not those of compiler
    (gcc, or clang: Clang 19)."""
    sections = object_sections(obj)
    idents = [t for s in IDENT_SECTIONS if s in sections for t in section_texts(obj, s)]
    gcc = any(t.startswith("GCC: (") for t in idents)
    llvm = ".llvm_addrsig" in sections
    if compiler == "gcc":
        ok = gcc and not llvm
    else:
        ok = llvm and not gcc and (FORMAT == "pe32" or any(CLANG_VERSION in t for t in idents))
    if ok:
        return {}
    return {"object:compiler": f"the module's marks (ident {idents}, .llvm_addrsig {llvm}) are not {compiler}'s"}


# The ident of the GCC that compiled a module: Debian's GCC names its package
# version ("GCC: (Debian 12.2.0-14+deb12u1) 12.2.0"), mingw-w64's its major
# version and thread model ("GCC: (GNU) 12-posix").
LINUX_GCC_IDENT = re.compile(r"^GCC: \(Debian ([^)]+)\) ")
MINGW_GCC_IDENT = re.compile(r"^GCC: \(GNU\) (\d+)-posix$")
RECORD_PACKAGE = re.compile(r"^ ([^ :]+)(?::\S+)? \(= ([^)]+)\),?$", re.M)


def record_problems(record, obj):
    """{property: message} if the build record (scripts/buildinfo) does not
    give the GCC package whose ident the compiled module carries."""
    sections = object_sections(obj)
    idents = [t for s in IDENT_SECTIONS if s in sections for t in section_texts(obj, s)]
    packages = RECORD_PACKAGE.findall(record)
    if FORMAT == "pe32":
        majors = [m.group(1) for m in map(MINGW_GCC_IDENT.match, idents) if m]
        named = [(name, version) for name, version in packages if name == "g++-mingw-w64-i686-posix"]
        ok = len(majors) == 1 and len(named) == 1 and named[0][1].startswith(majors[0] + ".")
    else:
        versions = [m.group(1) for m in map(LINUX_GCC_IDENT.match, idents) if m]
        # Debian 12 names the compiler g++-12; Debian 13 g++-14-x86-64-linux-gnu.
        named = [(name, version) for name, version in packages
                 if re.fullmatch(r"g\+\+-\d+(-x86-64-linux-gnu)?", name)]
        ok = len(versions) == 1 and named and all(version == versions[0] for _, version in named)
    if ok:
        return {}
    return {"record:compiler": f"the build record names {named}, the module's ident is {idents}"}


def object_problems(obj):
    """{property: message} for the compiled module: it defines the three
    functions and nothing file-local, calls printf, the runtime's, and nothing
    else, runs nothing before or after main, and holds the four texts alone."""
    sections = object_sections(obj)
    defined, local, undefined = object_symbols(obj, sections)
    allowed = OBJECT_ALLOWED[FORMAT]
    prefix = allowed["defined_prefix"]
    extra = sorted(n for n in defined - set(OUR_FUNCTIONS) if not (prefix and n.startswith(prefix)))
    problems = {}
    if extra or not set(OUR_FUNCTIONS) <= defined:
        problems["object:defines"] = f"the module defines {sorted(defined)}, want {list(OUR_FUNCTIONS)}"
    if local:
        problems["object:locals"] = f"the module defines file-local {sorted(local)}"
    if undefined - allowed["undefined"] or "printf" not in undefined:
        problems["object:calls"] = f"the module calls {sorted(undefined)}, want printf alone"
    initialisers = [s for s in sections if INITIALISER_SECTION.match(s)]
    if initialisers:
        problems["object:initialisers"] = f"the module has initialiser or finaliser sections {initialisers}"
    texts = read_only_texts(obj, sections)
    if sorted(texts) != sorted(MESSAGE_TEXTS):
        problems["object:texts"] = f"the module's read-only texts {texts}, want {sorted(MESSAGE_TEXTS)}"
    return problems


def problems_of(path):
    return pe_problems(path) if FORMAT == "pe32" else elf_problems(path, FORMAT)


# Filled in from the command line.
FILE = ""
FORMAT = ""
BUILD = argparse.Namespace()
START_UP_IMPORTS = {}  # pe32: what the empty program imports


class Deliverable(unittest.TestCase):
    def test_meets_its_contract(self):
        problems = problems_of(FILE)
        self.assertEqual(problems, {}, "\n".join(problems.values()))

    def test_module_defines_calls_and_holds_only_its_own(self):
        problems = object_problems(BUILD.object)
        self.assertEqual(problems, {}, "\n".join(problems.values()))

    def test_module_compiled_by_the_trees_compiler(self):
        problems = compiler_problems(BUILD.object, BUILD.compiler)
        self.assertEqual(problems, {}, "\n".join(problems.values()))
        other = "gcc" if BUILD.compiler == "clang" else "clang"
        self.assertIn("object:compiler", compiler_problems(BUILD.object, other), "the marks tell no compiler apart")

    def test_build_record_names_the_compiler_that_built_it(self):
        """dist/'s record of its toolchain, as scripts/buildinfo writes it,
        gives the GCC that compiled the module; with another version it fails."""
        if BUILD.compiler != "gcc":
            self.skipTest("dist/ and its record are built by GCC")
        record = subprocess.run([BUILD.buildinfo], check=True, capture_output=True, text=True).stdout
        problems = record_problems(record, BUILD.object)
        self.assertEqual(problems, {}, "\n".join(problems.values()))
        other = re.sub(r"^( g\+\+-[\w-]+ \(= )", r"\g<1>1:", record, flags=re.M)
        self.assertNotEqual(other, record, "the fixture changed nothing")
        self.assertIn("record:compiler", record_problems(other, BUILD.object))

    def test_independent_audit(self):
        """Debian's checksec (ELF) and pesec (PE) see the same protections."""
        problems = audit_problems(FILE)
        self.assertEqual(problems, {}, "\n".join(problems.values()))

    def test_audit_report_that_lacks_a_protection(self):
        """A report that does not name a protection (an auditor's release
        that names its fields otherwise) fails by that protection."""
        want = AUDIT_WANT["pe32" if FORMAT == "pe32" else "elf"]
        self.assertEqual(report_problems(dict(want), want), {})
        for key in want:
            with self.subTest(key):
                report = {other: value for other, value in want.items() if other != key}
                self.assertEqual(set(report_problems(report, want)), {f"audit:{key}"})


# What the auditors must say of each protection.
AUDIT_WANT = {
    "pe32": {"ASLR": "yes", "DEP/NX": "yes"},
    "elf": {"pie": "yes", "nx": "yes", "canary": "no", "symbols": "yes", "rpath": "no", "runpath": "no"},
}


def audit_problems(path):
    """{property: message} for each protection that Debian's own auditors,
    checksec (ELF) and pesec (PE), find missing or present against the contract."""
    if FORMAT == "pe32":
        report = json.loads(subprocess.run(["pesec", "-f", "json", path], check=True,
                                           capture_output=True, text=True).stdout)
    else:
        output = subprocess.run(["checksec", f"--file={path}", "--output=json"], check=True,
                                capture_output=True, text=True).stdout
        report = next(iter(json.loads(output).values()))
    return report_problems(report, AUDIT_WANT["pe32" if FORMAT == "pe32" else "elf"])


def report_problems(report, want):
    """The audit's verdict on one report: a protection it does not name (an
    auditor that names its fields otherwise) is a problem too."""
    return {f"audit:{key}": f"the audit says {key} {report[key]!r}, want {value!r}" if key in report
            else f"the audit's report has no {key!r}, want {value!r}"
            for key, value in want.items() if report.get(key) != value}


def replaced(options, old, new):
    """The option list with old swapped for new (new may be None: dropped; old None: added)."""
    if old is None:
        return options + [new]
    assert old in options, f"fixture expects {old} among the link options {options}"
    return [new if o == old else o for o in options if o != old or new is not None]


class BrokenFiles(unittest.TestCase):
    """Each fixture is the program built with one fault; the checker must name it."""

    def setUp(self):
        # in a folder with the marks that a checkout's path may hold
        top = tempfile.mkdtemp(prefix="refbump-fixture-")
        self.addCleanup(shutil.rmtree, top)
        self.dir = os.path.join(top, "Kopie \u00dc 'q' & %`")
        os.makedirs(self.dir)

    def link(self, name, link_options, objects=None, linker_flags=None, libraries=None):
        """Links as CMake links the deliverable: the toolchain's link flags and
        the link options, then the objects, then the toolchain's libraries."""
        # mingw's driver would add .exe to any other name
        out = name + (".exe" if FORMAT == "pe32" else "")
        flags = BUILD.linker_flags if linker_flags is None else linker_flags
        libraries = BUILD.libraries if libraries is None else libraries
        # The output by its name, in its folder: lld takes a '%' in an
        # output's path as a placeholder, as the build's own links never meet.
        objects = [os.path.abspath(o) for o in (objects or [BUILD.object])]
        subprocess.run([BUILD.cxx, *flags, *link_options, *objects, *libraries, "-o", out], cwd=self.dir,
                       check=True)
        return os.path.join(self.dir, out)

    def compile(self, source_text, extra_flags=(), compile_flags=None):
        # Named as the module is, so its FILE symbol reads refbump.cpp.
        source = os.path.join(self.dir, "refbump.cpp")
        with open(source, "w") as f:
            f.write(source_text)
        obj = source + ".o"
        flags = BUILD.compile_flags if compile_flags is None else compile_flags
        subprocess.run([BUILD.cxx, *flags, *extra_flags, "-c", source, "-o", obj], check=True)
        return obj

    def assertNamed(self, path, expected):
        problems = problems_of(path)
        self.assertEqual(set(problems), set(expected), problems)

    def test_relinked_as_delivered_passes(self):
        self.assertNamed(self.link("control", BUILD.link_options), [])

    def test_relinked_with_one_fault(self):
        elf = [
            ("not a PIE", "-pie", "-no-pie", ["pie"]),
            ("executable stack", "-Wl,-z,noexecstack", "-Wl,-z,execstack", ["stack"]),
            # (libstdc++ as well cannot be linked: the build system's needs a newer glibc)
            ("libm needed too", None, "-Wl,--no-as-needed,-lm,--as-needed", ["needed"]),
            ("a run path", None, "-Wl,-rpath,/opt/lib", ["rpath"]),
            ("names exported", None, "-rdynamic", ["dynsym"]),
        ]
        # Each fault shows under GNU ld and lld alike: lld without -s also
        # writes a debug directory, and its default subsystem version is 6.0.
        pe = [
            ("symbol table kept", "-s", "-Wl,-S", ["symbols"]),
            ("a build id", None, "-Wl,--build-id", ["debug"]),
            ("no dynamic base", "-Wl,--dynamicbase", "-Wl,--disable-dynamicbase", ["dynamic-base"]),
            ("no relocations", None, "-Wl,--disable-reloc-section", ["relocations", "dynamic-base"]),
            ("not NX-compatible", "-Wl,--nxcompat", "-Wl,--disable-nxcompat", ["nx"]),
            ("an older subsystem version", "-Wl,--major-subsystem-version,6", "-Wl,--major-subsystem-version,5",
             ["subsystem-version"]),
            ("a GUI program", None, "-Wl,--subsystem,windows", ["subsystem"]),
            ("names exported", None, "-Wl,--export-all-symbols", ["export"]),
            ("a runtime function more", None, "-Wl,--undefined=_fflush", ["imports:unexpected"]),
            # from a DLL that the start-up imports nothing from
            ("a function of another runtime DLL", None, "-Wl,--undefined=_atoi", ["imports:unexpected"]),
        ]
        if BUILD.compiler == "gcc":
            # libgcc as a DLL brings its own runtime imports (lld has no such option)
            pe.append(("libgcc shared", None, "-shared-libgcc", ["imports:unexpected"]))
        for name, old, new, expected in (pe if FORMAT == "pe32" else elf):
            with self.subTest(name):
                options = replaced(BUILD.link_options, old, new)
                self.assertNamed(self.link(name.replace(" ", "-"), options), expected)

    def test_build_systems_c_library(self):
        """The program linked against the build system's C library in place
        of the old one (built beside the deliverable): its start-up asks for
        GLIBC_2.34."""
        if FORMAT == "pe32":
            self.skipTest("the C library's versions are ELF's")
        self.assertNamed(BUILD.host_libc_program, ["glibc-version"])

    def test_audit_rejects_a_faulty_link(self):
        """The independent audit, on programs linked with one protection off."""
        if FORMAT == "pe32":
            cases = [("no dynamic base", "-Wl,--dynamicbase", "-Wl,--disable-dynamicbase", ["audit:ASLR"]),
                     ("not NX-compatible", "-Wl,--nxcompat", "-Wl,--disable-nxcompat", ["audit:DEP/NX"])]
        else:
            cases = [("not a PIE", "-pie", "-no-pie", ["audit:pie"]),
                     ("executable stack", "-Wl,-z,noexecstack", "-Wl,-z,execstack", ["audit:nx"]),
                     ("a run path", None, "-Wl,--enable-new-dtags,-rpath,/opt/lib", ["audit:runpath"]),
                     ("an old-style run path", None, "-Wl,--disable-new-dtags,-rpath,/opt/lib", ["audit:rpath"])]
        for name, old, new, expected in cases:
            with self.subTest(name):
                linked = self.link("audit-" + name.replace(" ", "-"), replaced(BUILD.link_options, old, new))
                self.assertEqual(set(audit_problems(linked)), set(expected))

    def test_other_machine(self):
        """The machine the tree is for is held: the file read as the other
        ELF class fails on its class and its interpreter."""
        if FORMAT == "pe32":
            self.skipTest("no other PE machine is built here")
        other = "elf32" if FORMAT == "elf64" else "elf64"
        # x86-64's oldest printf is newer than i386's floor
        expected = {"class", "pie"} | ({"glibc-version"} if other == "elf32" else set())
        self.assertEqual(set(elf_problems(FILE, other)), expected)

    def test_resource(self):
        if FORMAT != "pe32":
            self.skipTest("resources are a PE directory")
        script = os.path.join(self.dir, "resource.rc")
        with open(script, "w") as f:
            f.write('1 RCDATA { "refbump" }\n')
        resource = os.path.join(self.dir, "resource.o")
        # By their names, in their folder: windres hands its input to the
        # preprocessor through a shell, which would read the folder's path.
        subprocess.run([BUILD.windres, "-O", "coff", "resource.rc", "-o", "resource.o"], cwd=self.dir, check=True)
        self.assertNamed(self.link("resource", BUILD.link_options, [BUILD.object, resource]), ["resource"])

    def test_stripped_copy(self):
        if FORMAT == "pe32":
            self.skipTest("the PE file has no symbol table to strip")
        stripped = os.path.join(self.dir, "stripped")
        subprocess.run([BUILD.objcopy, "--strip-all", FILE, "stripped"], cwd=self.dir, check=True)
        self.assertNamed(stripped, ["symtab"])

    def test_module_with_one_fault(self):
        with open(BUILD.source) as f:
            source = f.read()
        cases = [
            ("a flush of its own", source.replace("    return 1;\n", "    fflush(stdout);\n    return 1;\n", 1),
             ["object:calls"]),
            ("a helper of its own", source + '\nextern "C" void helper() {}\n', ["object:defines"]),
            ("a file-local function", source + "\n[[gnu::used]] static void helper() {}\n", ["object:locals"]),
            ("a file-local variable", source + "\n[[gnu::used]] static int calls = 0;\n", ["object:locals"]),
            ("a thread-local counter", source + '\n[[gnu::used, gnu::tls_model("initial-exec")]] '
             "static thread_local int calls = 0;\n", ["object:locals"]),
            ("a constructor", source + "\n[[gnu::constructor]] static void early() { ref4(nullptr); }\n",
             ["object:locals", "object:initialisers"]),
            ("a fifth constant text", source.replace('printf("ref4: no number passed!");',
                                                     'printf("%s", "ref4: no number passed!");', 1),
             ["object:texts"]),
        ]
        if FORMAT == "pe32":
            # libstdc++'s <cstdio> brings mingw's own printf: an inline
            # definition that calls __mingw_vfprintf.
            cases.append(("mingw's printf", source.replace("#include <stdio.h>", "#include <cstdio>", 1),
                          ["object:defines", "object:calls"]))
        for name, text, expected in cases:
            with self.subTest(name):
                self.assertNotEqual(text, source, "the fixture changed nothing")
                problems = object_problems(self.compile(text))
                self.assertEqual(set(problems), set(expected), problems)

    def test_recompiled_with_one_fault(self):
        with open(BUILD.source) as f:
            source = f.read()
        if FORMAT == "pe32":
            # Without the UCRT's defines, specs or -lucrt: mingw's default msvcrt.dll.
            obj = self.compile(source, compile_flags=[f for f in BUILD.compile_flags if "MSVCRT" not in f])
            linked = self.link("msvcrt", BUILD.link_options, [obj],
                               [f for f in BUILD.linker_flags if not f.startswith("-specs=")],
                               [f for f in BUILD.libraries if f != "-lucrt"])
            problems = problems_of(linked)
            self.assertIn("imports", problems)
            self.assertIn("msvcrt.dll", problems["imports"])
            flushing = source.replace("    return 1;\n", "    fflush(stdout);\n    return 1;\n", 1)
            obj = self.compile(flushing)
            self.assertNamed(self.link("flush", BUILD.link_options, [obj]), ["imports:unexpected"])
            return
        def ref4_visibility(visibility):
            return source.replace("[[gnu::noinline]] int ref4",
                                  f'[[gnu::noinline, gnu::visibility("{visibility}")]] int ref4', 1)
        cases = [
            # __stack_chk_fail is also newer than the floor (GLIBC_2.4); GCC
            # on i386 calls it through __stack_chk_fail_local, linked in.
            ("stack protector", source, ["-fstack-protector-all"], ["undefined", "glibc-version"]
             + (["symtab:functions"] if FORMAT == "elf32" and BUILD.compiler == "gcc" else [])),
            ("a C++ name", source.replace('extern "C" {', "namespace refbump {", 1).replace(
                "\nint main", "\nusing namespace refbump;\nint main", 1), [],
             ["symtab:ref4", "symtab:ref8", "symtab:functions"]),
            # On x86-64 the linker makes a hidden name file-local (of default
            # visibility), on i386 it keeps it global and hidden; a protected
            # one stays global.
            ("a hidden ref4", ref4_visibility("hidden"), [],
             ["visibility:ref4"] if FORMAT == "elf32" else ["symtab:ref4"]),
            ("a protected ref4", ref4_visibility("protected"), [], ["visibility:ref4"]),
            ("a helper of its own", source + '\nextern "C" void helper() {}\n', [], ["symtab:functions"]),
            ("a weak helper of its own", source + '\nextern "C" [[gnu::weak]] void helper() {}\n', [],
             ["symtab:functions"]),
        ]
        if FORMAT == "elf32":
            # x86-64 refuses to link such code into a PIE at all.
            cases.append(("code not position-independent", source, ["-fno-pie"], ["textrel"]))
        for name, text, flags, expected in cases:
            with self.subTest(name):
                obj = self.compile(text, flags)
                self.assertNamed(self.link(name.replace(" ", "-"), BUILD.link_options, [obj]), expected)


def main():
    global FILE, FORMAT, BUILD
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--file", required=True, help="the deliverable")
    parser.add_argument("--format", required=True, choices=["elf32", "elf64", "pe32"])
    parser.add_argument("--cxx", required=True, help="the C++ compiler that built it")
    parser.add_argument("--objcopy", required=True)
    parser.add_argument("--nm", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--compiler", required=True, choices=["gcc", "clang"],
                        help="the compiler the tree is named for")
    parser.add_argument("--buildinfo", required=True, help="scripts/buildinfo, which writes dist/'s build record")
    parser.add_argument("--start-up", help="pe32: the empty program, linked as the contract says")
    parser.add_argument("--windres", help="pe32: windres, for a fixture with a resource")
    parser.add_argument("--source", required=True, help="refbump.cpp")
    parser.add_argument("--object", required=True, help="the compiled refbump.cpp")
    parser.add_argument("--compile-flags", default="", help="flags for a fixture's compile, ';'-separated")
    parser.add_argument("--linker-flags", default="", help="the toolchain's link flags")
    parser.add_argument("--libraries", default="", help="the toolchain's standard libraries")
    parser.add_argument("--link-options", default="", help="the deliverable's link options, ';'-separated")
    parser.add_argument("--host-libc-program",
                        help="Linux: the program linked against the build system's C library")
    options, rest = parser.parse_known_args()
    FILE, FORMAT = options.file, options.format
    BUILD = argparse.Namespace(
        cxx=options.cxx, objcopy=options.objcopy, nm=options.nm, objdump=options.objdump, compiler=options.compiler, buildinfo=options.buildinfo, windres=options.windres, source=options.source, object=options.object,
        compile_flags=[o for o in options.compile_flags.split(";") if o],
        linker_flags=shlex.split(options.linker_flags),
        libraries=shlex.split(options.libraries),
        link_options=[o for o in options.link_options.split(";") if o],
        host_libc_program=options.host_libc_program)
    if FORMAT == "pe32":
        if not options.start_up or not options.windres:
            parser.error("pe32 needs --start-up and --windres")
        START_UP_IMPORTS.update(pe_imports(options.start_up))
    elif not options.host_libc_program:
        parser.error("elf32 and elf64 need --host-libc-program")
    unittest.main(argv=[sys.argv[0], *rest], testRunner=cut_off.Runner)


if __name__ == "__main__":
    main()
