#!/usr/bin/env python3
"""Instructions executed by one whole run of a program (dynamic loader
included), counted by valgrind's callgrind, against a floor program's.

    instructions.py [--valgrind V] [--max-ratio R] PROGRAM FLOOR

The floor is to make the program's own output calls and nothing more, so it
must write the same standard output and exit with the same status; then both
counts, their ratio and the difference are printed. With --max-ratio, the
check fails when the ratio is above it.
"""
import argparse
import re
import subprocess
import sys


def instructions(program, valgrind="valgrind"):
    """Instructions of one run of program, its output thrown away."""
    result = subprocess.run(
        [valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null", program],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        text=True, check=False)
    counts = re.findall(r"^==\d+== Collected : (\d+)$", result.stderr, re.M)
    if len(counts) != 1:
        raise RuntimeError(f"no instruction count from callgrind for {program}:\n{result.stderr}")
    return int(counts[0])


def behaviour(program):
    """What one plain run of program writes and how it exits."""
    result = subprocess.run([program], stdin=subprocess.DEVNULL, capture_output=True, check=False)
    return result.stdout, result.stderr, result.returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--valgrind", default="valgrind")
    parser.add_argument("--max-ratio", type=float)
    parser.add_argument("program")
    parser.add_argument("floor")
    options = parser.parse_args()
    if behaviour(options.floor) != behaviour(options.program):
        print(f"instructions: the floor {options.floor} does not write and exit as {options.program} does: "
              f"{behaviour(options.floor)} against {behaviour(options.program)}", file=sys.stderr)
        return 1
    program = instructions(options.program, options.valgrind)
    floor = instructions(options.floor, options.valgrind)
    ratio = program / floor
    print(f"{options.program}: {program} instructions; floor {options.floor}: {floor}; "
          f"ratio {ratio:.4f}; added {program - floor}")
    if options.max_ratio is not None and ratio > options.max_ratio:
        print(f"instructions: ratio {ratio:.4f} is above {options.max_ratio}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
