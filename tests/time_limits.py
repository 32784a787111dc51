#!/usr/bin/env python3
"""Every test of a build tree has a time limit, so that a hang fails by name.

    time_limits.py [--ctest CTEST] [--max SECONDS] BINARY_DIR
    time_limits.py [--ctest CTEST] [--max SECONDS] --fixture --cmake CMAKE SOURCE_DIR

The tests are those that CTest would run, as `ctest --show-only=json-v1`
lists them, GoogleTest's discovered ones among them. Each must have a
TIMEOUT above 0 (CTest takes 0 as none) and at most --max seconds.

--fixture configures the small project SOURCE_DIR into a directory of its own
and checks its tests instead.
"""
import argparse
import json
import subprocess
import sys
import tempfile


def time_limits(ctest, binary_dir):
    """{test name: its TIMEOUT, or None}."""
    listing = subprocess.run([ctest, "--test-dir", binary_dir, "--show-only=json-v1"],
                             check=True, capture_output=True, text=True, timeout=30).stdout
    limits = {}
    for test in json.loads(listing)["tests"]:
        timeouts = [p["value"] for p in test.get("properties", []) if p["name"] == "TIMEOUT"]
        limits[test["name"]] = timeouts[0] if timeouts else None
    return limits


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
    wrong = {name: limit for name, limit in limits.items() if not limit or limit > options.max}
    for name, limit in sorted(wrong.items()):
        print(f"time_limits: {name} has no time limit" if not limit else
              f"time_limits: {name} may take {limit:g} s, more than {options.max:g}", file=sys.stderr)
    if wrong:
        print(f"time_limits: tests without a limit of at most {options.max:g} s: {', '.join(sorted(wrong))}",
              file=sys.stderr)
        return 1
    print(f"time_limits: each of the {len(limits)} tests has a limit of at most {options.max:g} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
