#!/usr/bin/env python3
"""Runs the C caller (c_caller.c linked with the routines) and checks what it shows.

    c_caller_test.py --program FILE --platform linux|windows [--emulator 'CMD;ARG;...']

The C caller declares ref4 and ref8 itself and is linked with the program's
own object. It is compiled with the target's defaults alone (the machine
flag, such as -m32 on the linux32 trees, and warnings), none of the
project's flags, so it proves the undecorated names and the platform's
default calling convention on every target: its standard output must be the routines' four lines
(CR LF on Windows), its standard error empty and its exit status 0.

The fixture (<tree>.c_caller.faulty.*, tests/CMakeLists.txt) links it with a
module built in another convention that still links there, and must fail:
callee-pops (-mrtd, callee-pops) on linux32, linux32-clang and win32; the
first argument in a register (regparm) on win32-clang, where Clang gives
callee-pops routines stdcall names (ref4@4) and no link succeeds; the
Microsoft x64 convention (ms_abi, ms-abi) on the x86-64 trees.
"""
import argparse
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--platform", choices=["linux", "windows"], required=True)
    parser.add_argument("--emulator", default="")
    options = parser.parse_args()
    # Windows' text-mode standard output writes each line feed as CR LF.
    newline = b"\r\n" if options.platform == "windows" else b"\n"
    expected = newline.join([b"ref4: entered with 5",
                             b"ref4: entered with 2147483647",
                             b"ref8: entered with 9223372036854775807",
                             b"ref4: no number passed!ref8: no number passed!"])
    emulator = [part for part in options.emulator.split(";") if part]
    result = subprocess.run(emulator + [options.program], stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=30)
    problems = []
    if result.stdout != expected:
        problems.append(f"standard output {result.stdout!r}, want {expected!r}")
    if result.stderr:
        problems.append(f"standard error {result.stderr!r}")
    if result.returncode != 0:
        problems.append(f"exit status {result.returncode}")
    for problem in problems:
        print(f"c_caller_test: {problem}", file=sys.stderr)
    if not problems:
        print("c_caller_test: the routines work from C")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
