#!/usr/bin/env python3
"""Every test of a build tree has a time limit, so that a hang fails by name,
and takes at most a core's slots of CTest's, so that it runs on a machine of
two cores before the others have ended.

    time_limits.py [--ctest CTEST] [--max SECONDS] BINARY_DIR
    time_limits.py [--ctest CTEST] [--max SECONDS] --fixture --cmake CMAKE SOURCE_DIR

The tests are those that CTest would run, as `ctest --show-only=json-v1`
lists them, GoogleTest's discovered ones among them. Each must have a
TIMEOUT above 0 (CTest takes 0 as none) and at most --max seconds (300, five
minutes, unless told otherwise). And each
that a CMake file adds (not one that GoogleTest discovers, which CTest names
by its case) must be told that limit, in REFBUMP_TEST_TIME_LIMIT, so that
one cut off by it names its case (cut_off.py); and be told its own name
and a folder to note its CPU in (REFBUMP_TEST_NAME, REFBUMP_TEST_COSTS, for
tests/suite-costs). Every test's PROCESSORS (one if
unset) must be at most eight, a core's: make check gives CTest eight slots
per core, and CTest starts a test that takes every slot (two cores' worth
on a machine of two) only once every other test has ended.

--fixture configures the small project SOURCE_DIR into a directory of its own
and checks its tests instead. The fixtures (<tree>.time-limits.faulty.*):
untimed (tests/fixtures/untimed: a test with no limit, one of TIMEOUT 0 and
one of 100000 s) must fail naming all three; untold (tests/fixtures/untold:
a test told no limit and one told another than its own) naming both;
greedy (tests/fixtures/greedy: a test that takes 16 slots) naming it;
unnoted (tests/fixtures/unnoted: a test told no name, one told another name,
one told no folder) naming those three.
"""
import argparse
import json
import subprocess
import sys
import tempfile


TOLD = "REFBUMP_TEST_TIME_LIMIT="
NAMED = "REFBUMP_TEST_NAME="
COSTS = "REFBUMP_TEST_COSTS="
# A core's slots of CTest's, as make check gives them.
CORE_SLOTS = 8


def time_limits(ctest, binary_dir):
    """{test name: (its TIMEOUT, or None; the limit that it is told, or
    None; whether a CMake file adds it)}."""
    listing = subprocess.run([ctest, "--test-dir", binary_dir, "--show-only=json-v1"],
                             check=True, capture_output=True, text=True, timeout=30).stdout
    limits = {}
    for test in json.loads(listing)["tests"]:
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        told = [setting[len(TOLD):] for setting in properties.get("ENVIRONMENT", []) if setting.startswith(TOLD)]
        # (a discovered test has no place in a CMake file)
        settings = properties.get("ENVIRONMENT", [])
        noted = f"{NAMED}{test['name']}" in settings and any(s.startswith(COSTS) and s != COSTS for s in settings)
        limits[test["name"]] = (properties.get("TIMEOUT"), told[-1] if told else None, "backtrace" in test,
                                properties.get("PROCESSORS", 1), noted)
    return limits


def told_its_own(limit, told):
    try:
        return float(told) == limit
    except (TypeError, ValueError):
        return False


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ctest", default="ctest")
    parser.add_argument("--max", type=float, default=300)
    parser.add_argument("--fixture", action="store_true")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("dir")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as build:
        binary_dir = options.dir
        if options.fixture:
            subprocess.run([options.cmake, "-S", options.dir, "-B", build], check=True, stdout=subprocess.DEVNULL,
                           timeout=30)
            binary_dir = build
        limits = time_limits(options.ctest, binary_dir)
    if not limits:
        print(f"time_limits: {binary_dir} lists no tests", file=sys.stderr)
        return 1
    wrong = {name: limit for name, (limit, *_) in limits.items() if not limit or limit > options.max}
    # (a test without a limit is named above)
    untold = sorted(name for name, (limit, told, added, *_) in limits.items()
                    if limit and added and not told_its_own(limit, told))
    unnoted = sorted(name for name, (_, _, added, _, noted) in limits.items() if added and not noted)
    greedy = sorted(name for name, (_, _, _, slots, _) in limits.items() if slots > CORE_SLOTS)
    for name in greedy:
        print(f"time_limits: {name} takes {limits[name][3]} of CTest's slots, more than a core's {CORE_SLOTS}",
              file=sys.stderr)
    for name in untold:
        limit, told, *_ = limits[name]
        print(f"time_limits: {name} is told {'no limit' if told is None else f'a limit of {told} s'}, "
              f"not its own of {limit:g} s", file=sys.stderr)
    for name, limit in sorted(wrong.items()):
        print(f"time_limits: {name} has no time limit" if not limit else
              f"time_limits: {name} may take {limit:g} s, more than {options.max:g}", file=sys.stderr)
    if wrong:
        print(f"time_limits: tests without a limit of at most {options.max:g} s: {', '.join(sorted(wrong))}",
              file=sys.stderr)
    if untold:
        print(f"time_limits: tests not told their own limit in {TOLD[:-1]}: {', '.join(untold)}", file=sys.stderr)
    if unnoted:
        print(f"time_limits: tests not told their name and where to note their CPU: {', '.join(unnoted)}",
              file=sys.stderr)
    if greedy:
        print(f"time_limits: tests that take more than a core's slots: {', '.join(greedy)}", file=sys.stderr)
    if wrong or untold or unnoted or greedy:
        return 1
    print(f"time_limits: each of the {len(limits)} tests has a limit of at most {options.max:g} s, "
          f"each that a CMake file adds is told it, and each takes at most {CORE_SLOTS} slots")
    return 0


if __name__ == "__main__":
    sys.exit(main())
