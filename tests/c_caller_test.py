#!/usr/bin/env python3
"""Runs the C caller (c_caller.c linked with the routines) and checks what it shows.

    c_caller_test.py --program FILE --platform linux|windows [--emulator 'CMD;ARG;...']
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
