#!/usr/bin/env python3
"""The tree's test preset runs the tree's whole test set.

    test_preset.py [--ctest CTEST] [--exclude REGEX | --twin] SOURCE_DIR TREE BINARY_DIR

`ctest --preset TREE`, which the README shows for one tree, must list exactly
the tests that the tree BINARY_DIR holds, each named for TREE: a preset
pointed at another tree, or one that filters tests out, fails.

The fixtures (<tree>.preset.faulty.filtered, .twin) make the same
comparison through a copy of the presets, which must fail: --exclude REGEX, in which the preset TREE leaves out the tests
matching REGEX; --twin, in which it is pointed at a twin tree that holds as
many tests, named for the twin.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile


CTEST = "ctest"


def listed(command, cwd):
    """The test names that `ctest -N` lists."""
    result = subprocess.run([*command, "-N"], cwd=cwd, capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        sys.exit(f"test_preset: {' '.join(command)} -N failed in {cwd}:\n{result.stdout}{result.stderr}")
    return re.findall(r"^\s*Test\s+#\d+: (\S+)$", result.stdout, re.M)


def project_presets(source_dir):
    with open(os.path.join(source_dir, "CMakePresets.json")) as f:
        return json.load(f)


def filtered_presets(source_dir, tree, exclude, workdir):
    """A directory whose presets are the project's, with the preset tree
    leaving out the tests that match exclude, and whose build/ is the project's."""
    presets = project_presets(source_dir)
    for preset in presets["testPresets"]:
        if preset["name"] == tree:
            preset["filter"] = {"exclude": {"name": exclude}}
    with open(os.path.join(workdir, "CMakePresets.json"), "w") as f:
        json.dump(presets, f)
    os.symlink(os.path.join(source_dir, "build"), os.path.join(workdir, "build"))
    return workdir


def twin_presets(source_dir, tree, binary_dir, workdir):
    """A directory whose presets are the project's, with the test preset tree
    pointed at a twin of the tree: as many tests, each named for the twin."""
    presets = project_presets(source_dir)
    twin = f"{tree}-twin"
    twin_dir = os.path.join(workdir, "twin")
    os.mkdir(twin_dir)
    with open(os.path.join(twin_dir, "CTestTestfile.cmake"), "w") as f:
        for name in listed([CTEST, "--test-dir", binary_dir], binary_dir):
            f.write(f"add_test({twin}{name[len(tree):]} true)\n")
    presets["configurePresets"].append({"name": twin, "binaryDir": twin_dir})
    for preset in presets["testPresets"]:
        if preset["name"] == tree:
            preset["configurePreset"] = twin
    with open(os.path.join(workdir, "CMakePresets.json"), "w") as f:
        json.dump(presets, f)
    return workdir


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ctest", default="ctest")
    fixtures = parser.add_mutually_exclusive_group()
    fixtures.add_argument("--exclude")
    fixtures.add_argument("--twin", action="store_true")
    parser.add_argument("source_dir")
    parser.add_argument("tree")
    parser.add_argument("binary_dir")
    options = parser.parse_args()
    global CTEST
    CTEST = options.ctest
    with tempfile.TemporaryDirectory() as workdir:
        presets_dir = options.source_dir
        if options.exclude:
            presets_dir = filtered_presets(options.source_dir, options.tree, options.exclude, workdir)
        elif options.twin:
            presets_dir = twin_presets(options.source_dir, options.tree, options.binary_dir, workdir)
        through_preset = listed([CTEST, "--preset", options.tree], presets_dir)
    in_tree = listed([CTEST, "--test-dir", options.binary_dir], options.binary_dir)
    foreign = sorted(name for name in through_preset if not name.startswith(options.tree + "."))
    missing = sorted(set(in_tree) - set(through_preset))
    extra = sorted(set(through_preset) - set(in_tree))
    if foreign or missing or extra or not in_tree:
        print(f"test_preset: ctest --preset {options.tree} runs other tests than the tree {options.binary_dir}: "
              f"missing {missing}, extra {extra}, named for another tree {foreign}", file=sys.stderr)
        return 1
    print(f"test_preset: ctest --preset {options.tree} runs the tree's {len(in_tree)} tests")
    return 0


if __name__ == "__main__":
    sys.exit(main())
