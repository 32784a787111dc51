#!/usr/bin/env python3
"""The checkout's path, as the real tools see it: in the build's namespace,
at a path with every mark that the tools cannot take and at one of 240
characters, and in place, at a path with any one of the marks that make
takes there, and after the checkout was moved, a tree is configured and
built by the project's own CMake and Ninja, in the build's own environment
(scripts/build-env), with the tree's bytes, and a second build has no work
to do.

    checkout_test.py --source DIR --sysroot SYSROOT --program FILE [--fault FAULT] [--marks MARKS] [unittest args]

Each case copies the project (less build/, dist/ and .git) to a path of its
own, with build/sysroot leading to SYSROOT (in place) or holding SYSROOT's
files, linked (in the namespace, where a symlink out may lead nowhere), and
runs build-env there with a stand-in for make that configures the preset of
FILE's tree (scripts/configure) and builds its delivered program and a C
program of the benchmarks (peak_rss), then builds them again. FILE is the
tree's own program (its debug file beside it): the copy's must have its
bytes, and the second build must say "ninja: no work to do."

Marks (in place): a path with one mark alone, for each mark that make takes
(MARKS: space, '.', '_', '-', '+', ',', '@', an apostrophe, '&', '~', '(',
')', '!', '%', a backtick, a letter beyond ASCII). Sysroot (in place): a
copy of the sysroot whose path has a quote, an '&' and a backtick, which
Ninja cannot read in the headers' paths of the dependency files. FailedCompile:
a built copy whose refbump.cpp then does not compile fails its build, and
the build stops there. Namespace: a path with every mark that make refuses
in place, and one of 240 characters. Moved: a built copy moved to another
path has no work to do in the namespace; in place, it is configured afresh,
saying so, and builds the same bytes. The cases that need the namespace
skip where the system refuses it.

--fault puts one fault into the copy's files (FAULTS), for the fixtures
(<tree>.checkout.faulty.*): the build's TMPDIR in the checkout
(tmpdir-in-checkout: at a lone apostrophe CMake finds no benchmark), the
C++ or the C compiles' dependency files as written (depfile-as-written,
c-depfile-as-written: at such marks every build compiles again), the last
pair of cmake/depfile-paths, the sysroot's, never applied
(last-pair-skipped), a folder's path replaced inside a path that an
earlier pair wrote (depfile-unanchored), a failed compile taken as done
(failed-compile-passed), and a cache taken wherever it was made
(cache-anywhere). --marks gives Marks the fixture's marks alone, those
where its fault shows (each one a build of its own).
"""
import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import cut_off
import namespaces

# Each mark that the README says a checkout's path may hold, alone, and a
# letter beyond ASCII.
MARKS = [" ", ".", "_", "-", "+", ",", "@", "'", "&", "~", "(", ")", "!", "%", "`", "\u00e9"]
TOOLS_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
SECOND_BUILD = "--- the second build ---"
# Every mark that the tools cannot take in place.
NAMESPACE_MARKS = "$#:;[]=\\\"*?<>|^{}"
# The stand-in make, in the copy.
STAND_IN_MAKE = ".stand-in-make"
# The copy with one fault: (its file, the text, what replaces it).
FAULTS = {
    # the tools' temporary folder in the checkout, by the checkout's path
    "tmpdir-in-checkout": ("scripts/build-env", 'build_env+=("HOME=$checkout/build/home")',
                           'build_env+=("HOME=$checkout/build/home" "TMPDIR=$checkout/build/tmp")'),
    # the compilers' dependency files as they wrote them
    "depfile-as-written": ("CMakeLists.txt", 'if(CMAKE_GENERATOR MATCHES "Ninja")', "if(FALSE)"),
    # the C compiles' dependency files as they wrote them
    "c-depfile-as-written": ("CMakeLists.txt", "  set(CMAKE_C_COMPILER_LAUNCHER ", "  set(UNUSED_C_COMPILER_LAUNCHER "),
    # the last pair of folders, the sysroot's, never applied
    "last-pair-skipped": ("cmake/depfile-paths", "i + 1 < ${#pairs[@]}", "i + 2 < ${#pairs[@]}"),
    # a folder's path replaced inside a path that an earlier pair wrote
    "depfile-unanchored": ("cmake/depfile-paths", 'content=${content//" $from/"/" $to/"}',
                           'content=${content//"$from/"/"$to/"}'),
    # a compile that fails taken as done
    "failed-compile-passed": ("cmake/depfile-paths", '"$@" || exit\n', '"$@"\n'),
    # a tree's cache taken wherever it was made
    "cache-anywhere": ("scripts/configure", '[ "$(cache_folder)" != "$here" ]', "false"),
}
OPTIONS = argparse.Namespace()



def make_copy(path, sysroot=None):
    """A copy of the project at path, its build/sysroot leading to sysroot,
    or by default SYSROOT's files, linked (a symlink to SYSROOT would lead
    nowhere in the copy's namespace, where the folder that holds it may be
    hidden)."""
    shutil.copytree(OPTIONS.source, path, symlinks=True,
                    ignore=lambda d, names: [n for n in names if d == OPTIONS.source and n in ("build", "dist", ".git")])
    os.makedirs(os.path.join(path, "build"))
    if sysroot:
        os.symlink(sysroot, os.path.join(path, "build", "sysroot"))
    else:
        namespaces.copy_sysroot(OPTIONS.sysroot, os.path.join(path, "build", "sysroot"))
    if OPTIONS.fault:
        name, text, replacement = FAULTS[OPTIONS.fault]
        with open(os.path.join(path, name)) as f:
            source = f.read()
        assert text in source, f"{name} has no {text!r} for the fault {OPTIONS.fault}"
        with open(os.path.join(path, name), "w") as f:
            f.write(source.replace(text, replacement))


def build_twice(copy, stand_in_make, in_place=False):
    """build-env in copy (in place, or in its namespace), with the stand-in
    make, which it runs from the copy: (exit status, output)."""
    shutil.copy(stand_in_make, os.path.join(copy, STAND_IN_MAKE))
    env = {"REFBUMP_SETUP": "true", **({"REFBUMP_IN_PLACE": "1"} if in_place else {})}
    result = subprocess.run(["bash", os.path.join(copy, "scripts", "build-env"), TOOLS_PATH, f"./{STAND_IN_MAKE}"],
                            cwd=copy, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, timeout=120, env={**os.environ, **env})
    return result.returncode, result.stdout


class CheckoutTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="refbump-checkout-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.tree = os.path.basename(os.path.dirname(os.path.abspath(OPTIONS.program)))
        self.name = os.path.basename(OPTIONS.program)
        # make, as the stand-in: the tree configured as make configures it,
        # its program (C++) and a C program of the benchmarks built, then
        # built again.
        self.make = os.path.join(self.work, "make")
        targets = "refbump-delivered peak_rss"
        with open(self.make, "w") as f:
            f.write(f"#!/bin/sh\nset -e\nscripts/configure {self.tree}\n"
                    f"cmake --build --preset {self.tree} --target {targets}\n"
                    f"echo '{SECOND_BUILD}'\n"
                    f"cmake --build --preset {self.tree} --target {targets}\n")
        os.chmod(self.make, 0o755)

    def assertBuiltAsTheTree(self, copy, status, output):
        self.assertEqual(status, 0, output)
        second = output.split(SECOND_BUILD, 1)[1]
        self.assertIn("ninja: no work to do.", second, f"the second build had work to do:\n{second}")
        files = [self.name] + ([self.name + ".debug"] if os.path.exists(OPTIONS.program + ".debug") else [])
        for file in files:
            with open(os.path.join(os.path.dirname(OPTIONS.program), file), "rb") as f:
                want = f.read()
            with open(os.path.join(copy, "build", self.tree, file), "rb") as f:
                self.assertTrue(f.read() == want, f"{file} has other bytes than the tree's")


class Marks(CheckoutTest):
    def test_a_path_with_one_mark_alone(self):
        def build(mark):
            copy = os.path.join(self.work, f"mark{MARKS.index(mark)}", f"a{mark}b", "refbump")
            make_copy(copy, sysroot=OPTIONS.sysroot)
            return copy, *build_twice(copy, self.make, in_place=True)

        marks = list(OPTIONS.marks) if OPTIONS.marks else MARKS
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            builds = list(pool.map(build, marks))
        for mark, (copy, status, output) in zip(marks, builds):
            with self.subTest(mark=mark):
                self.assertBuiltAsTheTree(copy, status, output)
        # (a check that builds at no mark, or at fewer, passes where they fail)
        self.assertEqual(len(builds), len(OPTIONS.marks or MARKS), "Marks did not build at each of its marks")


class Sysroot(CheckoutTest):
    def test_a_sysroot_at_a_path_with_marks(self):
        # a copy of the sysroot, whose real path holds the marks that Ninja
        # cannot read: the headers' paths in the dependency files are its
        sysroot = os.path.join(self.work, "sysroot 'q' & `", "sysroot")
        shutil.copytree(OPTIONS.sysroot, sysroot, symlinks=True)
        copy = os.path.join(self.work, "plain", "refbump")
        make_copy(copy, sysroot=sysroot)
        self.assertBuiltAsTheTree(copy, *build_twice(copy, self.make, in_place=True))


class FailedCompile(CheckoutTest):
    def test_a_compile_that_fails_fails_the_build(self):
        # built once, so that an object of the source stands where the
        # failed compile leaves it
        copy = os.path.join(self.work, "broken", "refbump")
        make_copy(copy)
        status, output = build_twice(copy, self.make)
        self.assertEqual(status, 0, output)
        with open(os.path.join(copy, "refbump.cpp"), "a") as f:
            # past the preprocessor, which writes the dependency file
            f.write("this source does not compile;\n")
        status, output = build_twice(copy, self.make)
        self.assertNotEqual(status, 0, f"a build whose compile failed passed:\n{output}")
        self.assertIn("error: ", output)
        self.assertNotIn(SECOND_BUILD, output, "the build went on after a compile failed")


@namespaces.needed
class Namespace(CheckoutTest):
    def test_a_path_that_the_tools_cannot_take_in_place(self):
        parent = os.path.join(os.path.realpath(self.work), "long")
        for case, folder in (("every mark", f"a {NAMESPACE_MARKS} \u00e9 'q' & `b`"),
                             ("240 characters", "l" * (240 - len(parent) - len("//refbump")))):
            with self.subTest(case):
                copy = os.path.join(parent, folder, "refbump")
                make_copy(copy)
                self.assertBuiltAsTheTree(copy, *build_twice(copy, self.make))


class Moved(CheckoutTest):
    def move(self):
        """A built copy, moved to another folder: its new path."""
        before = os.path.join(self.work, "before", "refbump")
        make_copy(before, sysroot=OPTIONS.sysroot)
        status, output = build_twice(before, self.make, in_place=self.in_place)
        self.assertEqual(status, 0, output)
        after = os.path.join(self.work, "after 'moved'", "refbump")
        os.makedirs(os.path.dirname(after))
        self.real_before = os.path.realpath(before)
        os.rename(before, after)
        return after

    @namespaces.needed
    def test_a_moved_checkout_has_nothing_to_build(self):
        # (with its own sysroot, which moves with it)
        self.in_place = False
        before = os.path.join(self.work, "before", "refbump")
        make_copy(before)
        status, output = build_twice(before, self.make)
        self.assertEqual(status, 0, output)
        after = os.path.join(self.work, "after 'moved'", "refbump")
        os.makedirs(os.path.dirname(after))
        os.rename(before, after)
        status, output = build_twice(after, self.make)
        self.assertNotIn("configuring it afresh", output)
        first = output.split(SECOND_BUILD, 1)[0]
        self.assertIn("ninja: no work to do.", first, f"the moved checkout had work to do:\n{first}")
        self.assertBuiltAsTheTree(after, status, output)

    def test_a_moved_checkout_is_configured_afresh_in_place(self):
        self.in_place = True
        after = self.move()
        status, output = build_twice(after, self.make, in_place=True)
        # configure names the paths that the tools see, every symlink resolved
        self.assertIn(f"configure: build/{self.tree} was configured at {self.real_before}/build/{self.tree}, not here "
                      f"({os.path.realpath(after)}/build/{self.tree}): configuring it afresh from its preset", output)
        self.assertBuiltAsTheTree(after, status, output)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True, help="the project's source directory")
    parser.add_argument("--sysroot", required=True, help="the tree's sysroot, for the copies' build/sysroot")
    parser.add_argument("--program", required=True, help="the tree's own delivered program")
    parser.add_argument("--fault", choices=sorted(FAULTS))
    parser.add_argument("--marks", help="the marks that Marks takes, each character one (by default all of MARKS)")
    options, rest = parser.parse_known_args()
    options.source = os.path.abspath(options.source)
    options.sysroot = os.path.abspath(options.sysroot)
    OPTIONS = options
    unittest.main(argv=[sys.argv[0], *rest], testRunner=cut_off.Runner)


if __name__ == "__main__":
    main()
