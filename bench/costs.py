#!/usr/bin/env python3
"""What one run of a program costs against a floor program's, by a measure
that is the same in every run, so that a check can hold it.

    costs.py --measure instructions|peak-memory|file-size [--max-ratio R]
             [--valgrind V] [--peak-rss P] [--emulator 'CMD;ARG;...'] PROGRAM FLOOR

- instructions: every instruction of one whole run, the dynamic loader
  included, counted by valgrind's callgrind;
- peak-memory: the peak resident memory of a run, in KiB, measured by
  peak_rss (built beside the programs) with address randomisation off, so
  that the layout, and with it the count, is the same in every run (where
  the system refuses that, the check says so and skips);
- file-size: the program file's bytes.

The floor is to make the program's own output calls and nothing more, so it
must first write the same standard output and exit with the same status; and
a Linux floor must be linked against the same C library as the program: it
may ask glibc for no symbol version newer than the newest the program asks
for (a floor linked against the build system's glibc asks for its
start-up's, GLIBC_2.34).
Then both figures, their ratio and the difference are printed; with
--max-ratio the check fails when the ratio is above it.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys


# One run takes seconds at most, under valgrind or wine too.
RUN_TIMEOUT = 30


def instructions(program, valgrind="valgrind"):
    """Instructions of one run of program, its output thrown away."""
    result = subprocess.run(
        [valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null", program],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        text=True, check=False, timeout=RUN_TIMEOUT)
    counts = re.findall(r"^==\d+== Collected : (\d+)$", result.stderr, re.M)
    if len(counts) != 1:
        raise RuntimeError(f"no instruction count from callgrind for {program}:\n{result.stderr}")
    return int(counts[0])


# peak_rss's status where the system refuses to turn address randomisation
# off (Docker's default seccomp profile): with the layout random, the count
# wanders by some per cent from run to run, and no ratio of two such counts
# holds a limit of one per cent.
PEAK_RSS_REFUSED = 3


class Refused(Exception):
    """A measure that this system cannot take, in the system's words."""


def peak_rss_kib(program, peak_rss, runs=5):
    """Median peak resident memory of a run of program, in KiB (peak_rss.c)."""
    counts = []
    for _ in range(runs):
        result = subprocess.run([peak_rss, program], capture_output=True, text=True, timeout=RUN_TIMEOUT)
        if result.returncode == PEAK_RSS_REFUSED:
            raise Refused(result.stderr.strip())
        if result.returncode != 0:
            raise RuntimeError(f"{peak_rss} {program} exited with {result.returncode}: {result.stderr.strip()}")
        counts.append(int(result.stdout))
    return statistics.median(counts)


def newest_glibc_version(path):
    """The newest GLIBC_x.y version an ELF file asks for, as a tuple, or None
    for a file that is not ELF or asks for none."""
    with open(path, "rb") as f:
        if f.read(4) != b"\x7fELF":
            return None
    from elftools.elf.elffile import ELFFile  # the tests' interpreter has it; bench.py never gets here
    from elftools.elf.gnuversions import GNUVerNeedSection
    with open(path, "rb") as f:
        elf = ELFFile(f)
        versions = [tuple(map(int, aux.name[len("GLIBC_"):].split(".")))
                    for section in elf.iter_sections() if isinstance(section, GNUVerNeedSection)
                    for _, auxiliaries in section.iter_versions() for aux in auxiliaries
                    if re.fullmatch(r"GLIBC_\d+(\.\d+)*", aux.name)]
    return max(versions, default=None)


def glibc_name(version):
    return "GLIBC_" + ".".join(map(str, version)) if version else "none"


def behaviour(program, emulator=()):
    """What one plain run of program writes and how it exits."""
    result = subprocess.run([*emulator, program], stdin=subprocess.DEVNULL, capture_output=True, check=False,
                            timeout=RUN_TIMEOUT)
    return result.stdout, result.stderr, result.returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--measure", required=True, choices=["instructions", "peak-memory", "file-size"])
    parser.add_argument("--max-ratio", type=float)
    parser.add_argument("--valgrind", default="valgrind")
    parser.add_argument("--peak-rss", help="the peak_rss program, for peak-memory")
    parser.add_argument("--emulator", default="", help="command that runs the programs, ';'-separated")
    parser.add_argument("program")
    parser.add_argument("floor")
    options = parser.parse_args()
    emulator = [part for part in options.emulator.split(";") if part]
    floor_run, program_run = behaviour(options.floor, emulator), behaviour(options.program, emulator)
    if floor_run != program_run:
        print(f"costs: the floor {options.floor} does not write and exit as {options.program} does: "
              f"{floor_run} against {program_run}", file=sys.stderr)
        return 1
    floor_glibc, program_glibc = newest_glibc_version(options.floor), newest_glibc_version(options.program)
    if floor_glibc and (not program_glibc or floor_glibc > program_glibc):
        print(f"costs: the floor {options.floor} asks the C library for {glibc_name(floor_glibc)}, newer than "
              f"{options.program} asks for ({glibc_name(program_glibc)}): it is linked against another one",
              file=sys.stderr)
        return 1
    measure = {
        "instructions": lambda path: instructions(path, options.valgrind),
        "peak-memory": lambda path: peak_rss_kib(path, options.peak_rss),
        "file-size": os.path.getsize,
    }[options.measure]
    try:
        program, floor = measure(options.program), measure(options.floor)
    except Refused as refusal:
        print(f"costs: skipped: {options.measure} cannot be measured here: {refusal}")
        return 0
    ratio = program / floor
    print(f"{options.measure}: {options.program}: {program}; floor {options.floor}: {floor}; "
          f"ratio {ratio:.4f}; added {program - floor}")
    if options.max_ratio is not None and ratio > options.max_ratio:
        print(f"costs: {options.measure} ratio {ratio:.4f} is above {options.max_ratio}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
