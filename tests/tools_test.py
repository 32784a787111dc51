#!/usr/bin/env python3
"""What a user's own tools see in the running program.

    tools_test.py --program FILE --platform linux|windows
                  [--ltrace L --gdb G --objcopy O] [--wine W]
                  [--faulty NAME=FILE ...] [unittest args]

- The call tracer: ltrace on Linux, wine's relay trace on Windows. The
  program's calls into the C runtime are exactly one formatted-output call per
  trace line, with the trace formats and main's values, and no other output
  call at all.
- The debugger (Linux): gdb, without debug information, breaks at ref4 and ref8
  by name, writes the caller's number through the calling convention, and the
  trace lines show what it wrote.

Each check returns the properties a run fails, with a message naming each;
the faulty rebuilds (--faulty, built by CMake from refbump.cpp with one text
replaced) must fail exactly the properties listed for them in FAULTS.

On Linux, ltrace must show exactly two printf calls, with the two trace
formats and main's values (on i386 the 8-byte value is read as two stack
words), and apart from the C start-up's own calls nothing else. Under wine,
the relay trace (WINEDEBUG=+pid,+loaddll,+relay) is cut to the calls made
from the program's image, on the thread that loaded it: two
__stdio_common_vfprintf calls, each on the stream that __acrt_iob_func(1)
returned, with option word 0, a null locale and the two formats; then
exit(2), and no other output call (WINDOWS_OUTPUT_CALLS: fwrite, fputs,
puts, fputc, _write, fflush, fclose, ...).
The faulty rebuilds: split-trace writes ref4's line in two calls, flush
flushes after it, and on win32 mingw-printf includes <cstdio>, which brings
mingw's own formatter, writing each character with fputc.

gdb runs in batch mode, without debug information, breaking at *ref4 and
*ref8. At the first instruction it writes the caller's number through the
first argument ($rdi on x86-64, the first stack slot on i386): -2^31 for
ref4, 2^63 - 1 for ref8; the trace lines must show these values, after each
return the caller's number holds the next value, wrapped, and the program
still exits with 2. On a stripped copy there is nothing to break at, and
the check must name each of those properties.
"""
import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import cut_off

import pefile

# What main's run passes to each formatted-output call: the format and value.
CALLS = [("ref4: entered with %d\n", 42), ("ref8: entered with %lld\n", 12345678901234)]
EXIT_STATUS = 2

# What the faulty rebuilds must be caught at, per platform.
FAULTS = {
    "linux": {
        "split-trace": {"printf"},   # ref4's line in two printf calls
        "flush": {"other-calls"},    # ref4 flushes after its line
    },
    "windows": {
        "split-trace": {"vfprintf"},
        "flush": {"other-calls"},
        # mingw's own printf formats in the program and writes each
        # character with fputc: no runtime printf, other output calls.
        "mingw-printf": {"vfprintf", "other-calls"},
    },
}

# Filled in from the command line.
OPTIONS = argparse.Namespace()


def escaped(text):
    """A format as ltrace and wine's relay trace show a C string."""
    return text.replace("\\", "\\\\").replace("\n", "\\n").replace('"', '\\"')


# --- Linux: ltrace ----------------------------------------------------------

# printf's format, then its next two arguments as machine words: on x86-64 a
# value is one word, on i386 an 8-byte value is two words on the stack.
LTRACE_PROTOTYPES = "int printf(string, hex(ulong), hex(ulong));\n"
# The C start-up's own calls, which ltrace sees on i386.
START_UP_CALLS = {"__libc_start_main", "__cxa_finalize"}


def ltrace_calls(program, workdir):
    """The library calls that program's own code makes, as ltrace shows them:
    [(name, [argument text, ...])], and the exit status ltrace reports."""
    prototypes = os.path.join(workdir, "ltrace.conf")
    with open(prototypes, "w") as f:
        f.write(LTRACE_PROTOTYPES)
    trace = os.path.join(workdir, "ltrace.out")
    subprocess.run([OPTIONS.ltrace, "-F", prototypes, "-s", "256", "-o", trace, program],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=False, timeout=30)
    calls, status = [], None
    with open(trace) as f:
        for line in f:
            exited = re.match(r"^\+\+\+ exited \(status (\d+)\) \+\+\+$", line)
            if exited:
                status = int(exited.group(1))
            call = re.match(r'^([A-Za-z_][\w.@]*)\((.*?)(?:\) += .*| <unfinished \.\.\.>)$', line.rstrip("\n"))
            if call:
                calls.append((call.group(1), call.group(2)))
    return calls, status


def ltrace_problems(program):
    """{property: message} for every way a run under ltrace departs from
    exactly the two printf calls of CALLS and nothing else."""
    with tempfile.TemporaryDirectory() as workdir:
        calls, status = ltrace_calls(program, workdir)
    problems = {}
    printfs = []
    for name, arguments in calls:
        if name != "printf":
            continue
        parsed = re.match(r'^"(.*)", (?:0x)?([0-9a-f]+), (?:0x)?([0-9a-f]+)$', arguments)
        if not parsed:
            printfs.append((arguments, None))
            continue
        fmt, low, high = parsed.group(1), int(parsed.group(2), 16), int(parsed.group(3), 16)
        printfs.append((fmt, printf_value(fmt, low, high)))
    want = [(escaped(fmt), value) for fmt, value in CALLS]
    if printfs != want:
        problems["printf"] = f"printf calls {printfs}, want {want}"
    others = [name for name, _ in calls if name != "printf" and name not in START_UP_CALLS]
    if others:
        problems["other-calls"] = f"other library calls {others}"
    if status != EXIT_STATUS:
        problems["exit"] = f"exit status {status} under ltrace, want {EXIT_STATUS}"
    return problems


def printf_value(fmt, first, second):
    """The value printf took for the one conversion in fmt, from the first two
    argument words (ulong: 64 bits on x86-64, 32 bits on i386)."""
    if fmt.endswith("%lld\\n"):
        value = first if OPTIONS.word_bits == 64 else first | second << 32
        return value - (1 << 64) if value >> 63 else value
    if fmt.endswith("%d\\n"):
        value = first & 0xFFFFFFFF
        return value - (1 << 32) if value >> 31 else value
    return None


# --- Windows: wine's relay trace --------------------------------------------

# The runtime's output calls that a program could make beside its printf.
WINDOWS_OUTPUT_CALLS = {
    "fwrite", "fputs", "puts", "fputc", "putc", "putchar", "_fputchar", "_putch",
    "fputws", "fputwc", "_putws", "_write", "fflush", "_flushall", "fclose", "_fcloseall",
    "WriteFile", "WriteConsoleA", "WriteConsoleW",
}
RELAY_LINE = re.compile(r"^([0-9a-f]+):([0-9a-f]+):(Call|Ret) +([\w.-]+)\.(\w+)\((.*)\)(?: retval=([0-9a-f]+))? "
                        r"ret=([0-9a-f]+)$")


def relay_trace(program):
    """The relay trace of one run, and its exit status."""
    env = {**os.environ, "WINEDEBUG": "+pid,+loaddll,+relay"}
    result = subprocess.run([OPTIONS.wine, program], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False, timeout=30)
    return result.stderr.decode(errors="replace").splitlines(), result.returncode


def program_thread_calls(program, lines):
    """The calls and returns that the program's own code makes, on the thread
    that loaded it: [(Call|Ret, function, arguments, retval)]. wine's helper
    processes trace too, and so do the runtime's calls into the system."""
    name = os.path.basename(program).lower()
    loaded = [re.match(r"^([0-9a-f]+:[0-9a-f]+):trace:loaddll:\w+ Loaded L\"(.*)\" at ([0-9A-F]+): native$", line)
              for line in lines]
    loaded = [m for m in loaded if m and m.group(2).lower().replace("\\\\", "\\").endswith("\\" + name)]
    if len(loaded) != 1:
        return None
    thread, base = loaded[0].group(1), int(loaded[0].group(3), 16)
    size = pefile.PE(program, fast_load=True).OPTIONAL_HEADER.SizeOfImage
    calls = []
    for line in lines:
        m = RELAY_LINE.match(line)
        if not m or f"{m.group(1)}:{m.group(2)}" != thread:
            continue
        if base <= int(m.group(8), 16) < base + size:
            calls.append((m.group(3), m.group(5), m.group(6), m.group(7)))
    return calls


def relay_problems(program):
    """{property: message} for every way the program's thread departs from two
    __stdio_common_vfprintf calls on standard output, then exit(2)."""
    lines, status = relay_trace(program)
    calls = program_thread_calls(program, lines)
    if calls is None:
        return {"trace": "the relay trace shows no thread that loaded the program"}
    problems = {}
    streams = {}   # __acrt_iob_func's index -> the stream it returned
    pending_index = None
    printfs, others, exits, last_call = [], collections.Counter(), [], None
    for kind, function, arguments, retval in calls:
        if function == "__acrt_iob_func":
            if kind == "Call":
                pending_index = int(arguments, 16)
            else:
                streams[pending_index] = retval
        if kind != "Call":
            continue
        last_call = function
        if function == "__stdio_common_vfprintf":
            # options (64 bits), stream, format, locale, argument list
            parsed = re.match(r'^([0-9a-f]+),([0-9a-f]+),[0-9a-f]+ "(.*)",([0-9a-f]+),[0-9a-f]+$', arguments)
            printfs.append((int(parsed.group(1), 16), parsed.group(2), parsed.group(3), int(parsed.group(4), 16))
                           if parsed else arguments)
        elif function == "exit":
            exits.append(int(arguments, 16))
        elif function in WINDOWS_OUTPUT_CALLS or "printf" in function:
            others[function] += 1
    stdout = streams.get(1)
    # The default option word and the default (null) locale.
    want = [(0, stdout, escaped(fmt), 0) for fmt, _ in CALLS]
    if stdout is None or printfs != want:
        problems["vfprintf"] = (f"__stdio_common_vfprintf calls {printfs} (options, stream, format, locale), "
                                f"want {want}, the stream that __acrt_iob_func(1) returned")
    if others:
        problems["other-calls"] = f"other output calls (with their counts) {dict(others)}"
    if exits != [EXIT_STATUS] or last_call != "exit" or status != EXIT_STATUS:
        problems["exit"] = (f"exit calls {exits}, last call {last_call}, status {status}; "
                            f"want exit({EXIT_STATUS}) last")
    return problems


def output_call_problems(program):
    return relay_problems(program) if OPTIONS.platform == "windows" else ltrace_problems(program)


class OutputCalls(unittest.TestCase):
    """One formatted-output call per message, as the call tracer sees it."""

    def test_deliverable_makes_one_call_per_line(self):
        problems = output_call_problems(OPTIONS.program)
        self.assertEqual(problems, {}, "\n".join(problems.values()))

    def test_each_faulty_rebuild_is_caught(self):
        expected = FAULTS[OPTIONS.platform]
        self.assertEqual(set(OPTIONS.faulty), set(expected), "the faulty rebuilds given")
        for fault, program in OPTIONS.faulty.items():
            with self.subTest(fault):
                problems = output_call_problems(program)
                self.assertEqual(set(problems), expected[fault], problems)


# --- Linux: gdb ---------------------------------------------------------------

# At the first instruction of each routine, the caller's number is reached
# through the first argument: the register rdi on x86-64, the first stack slot
# above the return address on i386.
FIRST_ARGUMENT = {64: "$rdi", 32: "*(void **)($esp + 4)"}
# What the debugger writes, and so what the trace lines must show.
WRITTEN = {"ref4": -2147483648, "ref8": 9223372036854775807}  # 2^63 - 1: beyond 32 bits


def gdb_script(log):
    """The session: gdb's own words go to log, so that its standard output is
    the program's alone. gdb starts the program itself, not through a shell,
    which would read the program's path (a backtick in it, say)."""
    arg = FIRST_ARGUMENT[OPTIONS.word_bits]
    return "\n".join([
        f"set logging file {log}",
        "set logging redirect on",
        "set logging enabled on",
        "set startup-with-shell off",
        "set debuginfod enabled off",
        "set confirm off",
        "break *ref4",
        "break *ref8",
        "run",
        f"set var $number4 = (int *) {arg}",
        f"set var *$number4 = {WRITTEN['ref4']}",
        "finish",
        'printf "after ref4: %d\\n", *$number4',
        "continue",
        f"set var $number8 = (long long *) {arg}",
        f"set var *$number8 = {WRITTEN['ref8']}LL",
        "finish",
        'printf "after ref8: %lld\\n", *$number8',
        "continue",
        'printf "exit code: %d\\n", $_exitcode',
    ]) + "\n"


def debugger_problems(program):
    """{property: message} for every way a gdb session on program departs
    from: stopped at ref4 and ref8, the written values printed and then
    incremented in the caller's numbers, exit status 2."""
    with tempfile.TemporaryDirectory() as workdir:
        output, log_file = os.path.join(workdir, "stdout"), os.path.join(workdir, "gdb.log")
        script = os.path.join(workdir, "script.gdb")
        with open(script, "w") as f:
            f.write(gdb_script(log_file))
        with open(output, "wb") as stdout:
            session = subprocess.run([OPTIONS.gdb, "-batch", "-nx", "-x", script, program],
                                     stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                                     text=True, timeout=30)
        with open(output, "rb") as f:
            written = f.read()
        log = ""
        if os.path.exists(log_file):
            with open(log_file) as f:
                log = f.read()
    log += session.stderr
    problems = {}
    # "0x… in ref4 ()" by the symbol table alone; "ref4 (number=…) at
    # refbump.cpp:19" where gdb finds the program's debug file beside it.
    stops = re.findall(r"^Breakpoint \d+, (?:0x[0-9a-f]+ in )?(\w+) \(.*$", log, re.M)
    if stops != ["ref4", "ref8"]:
        problems["breakpoints"] = f"stopped in {stops}, want ['ref4', 'ref8']:\n{log}"
    want = f"ref4: entered with {WRITTEN['ref4']}\nref8: entered with {WRITTEN['ref8']}\n".encode()
    if written != want:
        problems["trace-lines"] = f"the program wrote {written!r}, want {want!r}"
    after = dict(re.findall(r"^after (ref[48]): (-?\d+)$", log, re.M))
    # Each routine adds one, wrapping: the caller sees the next value.
    want_after = {"ref4": str(WRITTEN["ref4"] + 1), "ref8": str(-(1 << 63))}
    if after != want_after:
        problems["increments"] = f"the caller's numbers after the calls {after}, want {want_after}"
    if re.findall(r"^exit code: (\d+)$", log, re.M) != [str(EXIT_STATUS)]:
        problems["exit"] = f"no exit code {EXIT_STATUS} under the debugger:\n{log}"
    return problems


class Debugger(unittest.TestCase):
    def setUp(self):
        if OPTIONS.platform != "linux":
            self.skipTest("gdb debugs the Linux programs")

    def test_breaks_at_the_routines_and_writes_their_numbers(self):
        problems = debugger_problems(OPTIONS.program)
        self.assertEqual(problems, {}, "\n".join(problems.values()))

    def test_stripped_copy_has_no_routines_to_break_at(self):
        with tempfile.TemporaryDirectory() as workdir:
            stripped = os.path.join(workdir, "stripped")
            # by its name, in its folder: llvm-objcopy takes a '%' in a path as its own
            subprocess.run([OPTIONS.objcopy, "--strip-all", OPTIONS.program, "stripped"], cwd=workdir, check=True)
            shutil.copymode(OPTIONS.program, stripped)
            problems = debugger_problems(stripped)
        # No breakpoint, so the run goes through with main's own values.
        self.assertEqual(set(problems), {"breakpoints", "trace-lines", "increments", "exit"}, problems)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--platform", choices=["linux", "windows"], required=True)
    parser.add_argument("--ltrace")
    parser.add_argument("--gdb")
    parser.add_argument("--objcopy")
    parser.add_argument("--wine")
    parser.add_argument("--word-bits", type=int, choices=[32, 64], help="the Linux target's word size")
    parser.add_argument("--faulty", action="append", default=[], metavar="NAME=FILE")
    options, rest = parser.parse_known_args()
    options.program = os.path.abspath(options.program)
    options.faulty = dict(item.split("=", 1) for item in options.faulty)
    if options.platform == "linux" and not options.word_bits:
        parser.error("--word-bits is needed on linux")
    OPTIONS = options
    unittest.main(argv=[sys.argv[0], *rest], testRunner=cut_off.Runner)


if __name__ == "__main__":
    main()
