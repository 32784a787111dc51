#!/usr/bin/env python3
"""scripts/in-container, with stand-ins for docker, dockerd and
debootstrap (what can be proven without a daemon): the container is made
from the image of the release asked for (debootstrap and docker import
where there is none), with the host's network, Docker's default profile or
the options given, and no others; the clone of the commit goes in at the
path asked for, a path with a '$', a '#' and a quote too; the command runs
there with a clean environment and no standard input; with --user, root
first makes the user, gives it the clone and installs setup's packages,
and the command runs as the user; the container is removed whether the
command passed or failed, whose status is the script's, and a daemon that
it started is stopped.

    in_container_test.py IN_CONTAINER [--fault FAULT] [unittest args]

The fixture <tree>.in-container.faulty.container-kept (--fault
container-kept) leaves the container when the script ends.

The stand-in docker notes each call, one a line (its arguments, NUL-split),
in the file calls beside it; "docker info" fails while no-daemon is there
(until the stand-in dockerd starts); "docker exec" of the command (the one
that runs "cd -- PATH && ...") exits with the status in command-status.
in-container needs root: without it the test skips, saying
"in_container_test: skipped: needs root".
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import cut_off
import repository

OPTIONS = argparse.Namespace()
# (the text in the script, what replaces it)
FAULTS = {
    # the container kept when the script ends
    "container-kept": ('  docker rm -f "$container" >/dev/null 2>&1 || true\n', ""),
}
RUN_TIMEOUT = 60
DOCKER = r"""#!/bin/bash
here=$(dirname "$0")
printf '%s\0' docker "$@" >>"$here/calls"; echo >>"$here/calls"
case "$1" in
info) [ ! -e "$here/no-daemon" ] || [ -e "$here/daemon-started" ] ;;
image) [ -e "$here/image-there" ] ;;
import) cat >/dev/null; touch "$here/image-there" ;;
exec) for word; do :; done
      case "$word" in
      "cd -- "*) exit "$(cat "$here/command-status")" ;;
      esac ;;
esac
"""
DOCKERD = r"""#!/bin/bash
here=$(dirname "$0")
printf '%s\0' dockerd "$@" >>"$here/calls"; echo >>"$here/calls"
touch "$here/daemon-started"
trap 'echo stopped >"$here/daemon-stopped"; exit 0' TERM
while :; do sleep 0.1; done
"""
DEBOOTSTRAP = r"""#!/bin/bash
here=$(dirname "$0")
printf '%s\0' debootstrap "$@" >>"$here/calls"; echo >>"$here/calls"
for root; do :; done
mkdir -p "$root/etc"
"""


def skip(test, why):
    print(f"in_container_test: skipped: {why}", file=sys.stderr)
    test.skipTest(why)


class InContainer(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            skip(self, "needs root (in-container runs debootstrap and Docker)")
        self.work = tempfile.mkdtemp(prefix="refbump-in-container-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.tools = os.path.join(self.work, "tools")
        os.makedirs(self.tools)
        for name, text in {"docker": DOCKER, "dockerd": DOCKERD, "debootstrap": DEBOOTSTRAP}.items():
            path = os.path.join(self.tools, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.status(0)
        env = repository.git_environment(self.work)
        self.checkout = os.path.join(self.work, "checkout")
        repository.script_repository(self.checkout, env, OPTIONS.script, FAULTS, OPTIONS.fault)
        self.env = {**env, "PATH": f"{self.tools}:{os.environ['PATH']}", "TMPDIR": self.work}

    def status(self, status):
        with open(os.path.join(self.tools, "command-status"), "w") as f:
            f.write(f"{status}\n")

    def run_script(self, *arguments):
        result = subprocess.run([os.path.join(self.checkout, "scripts", "in-container"),
                                 "--logs", os.path.join(self.work, "logs"), *arguments],
                                env=self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=RUN_TIMEOUT)
        with open(os.path.join(self.tools, "calls")) as f:
            calls = [line.rstrip("\n").split("\0")[:-1] for line in f]
        return result, calls

    def test_the_container_and_what_runs_in_it(self):
        # (case, arguments, the user, the path, the options of docker create)
        cases = [
            ("root, the default profile", ["12"], "root", "/root/refbump", []),
            ("a user, options, a marked path",
             ["--user", "--option", "--cap-add SYS_ADMIN", "--option", "--security-opt seccomp=unconfined",
              "--path", "/home/builder/my $proj #1 'q'/refbump", "13"], "builder",
             "/home/builder/my $proj #1 'q'/refbump", ["--cap-add", "SYS_ADMIN", "--security-opt", "seccomp=unconfined"]),
        ]
        for case, arguments, user, path, options in cases:
            with self.subTest(case):
                for name in ("calls", "image-there"):
                    if os.path.exists(os.path.join(self.tools, name)):
                        os.remove(os.path.join(self.tools, name))
                result, calls = self.run_script(*arguments)
                self.assertEqual(result.returncode, 0, result.stderr)
                release = arguments[-1]
                self.assertIn(["docker", "import", "-", f"refbump-debian:{release}"], calls)
                suite = {"12": "bookworm", "13": "trixie"}[release]
                self.assertTrue([call for call in calls if call[:4] == ["debootstrap", "--variant=minbase",
                                                                        "--include=git,make", suite]], calls)
                created = [call for call in calls if call[1:2] == ["create"]]
                self.assertEqual(len(created), 1, calls)
                name = created[0][3]
                self.assertEqual(created[0][4:], ["--network", "host", *options, f"refbump-debian:{release}",
                                                  "sleep", "infinity"], "the container was made with other options")
                executed = [call for call in calls if call[1:2] == ["exec"]]
                command = executed[-1]
                self.assertEqual(command[2:6], ["-u", user, name, "/usr/bin/env"])
                self.assertIn("-i", command, "the command ran with the caller's environment")
                self.assertNotIn("-t", command)
                shell = command[-1]
                self.assertTrue(shell.startswith("cd -- "), shell)
                self.assertTrue(shell.endswith(" && make run && make check"), shell)
                self.assertEqual(subprocess.run(["bash", "-c", shell.split(" && ")[0] + ' 2>/dev/null; printf %s "$1"',
                                                 "-", path], capture_output=True, text=True).stdout, path)
                copied = [call for call in calls if call[1:2] == ["cp"]]
                self.assertEqual(copied[0][3], f"{name}:{path}", "the clone went elsewhere")
                if user != "root":
                    before = [call[-1] for call in executed[:-1] if call[3] == "root"]
                    self.assertEqual(before[0], "useradd -m builder", "the user was not made first")
                    self.assertTrue(any(shell.endswith("scripts/setup --packages-only") for shell in before), executed)
                self.assertEqual(calls[-1], ["docker", "rm", "-f", name], "the container was left")

    def test_a_failing_command_fails_and_the_container_goes(self):
        self.status(3)
        result, calls = self.run_script("12", "make check")
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertIn("in-container: the command failed", result.stderr)
        name = [call for call in calls if call[1:2] == ["create"]][0][3]
        self.assertEqual(calls[-1], ["docker", "rm", "-f", name], "the container was left")
        with open(os.path.join(self.work, "logs", "summary.txt")) as f:
            summary = f.read()
        self.assertIn("exit status: 3", summary)
        self.assertIn("docker options: none (the default profile)", summary)

    def test_a_daemon_of_its_own_where_none_answers(self):
        open(os.path.join(self.tools, "no-daemon"), "w").close()
        result, calls = self.run_script("12")
        self.assertEqual(result.returncode, 0, result.stderr)
        started = [call for call in calls if call[0] == "dockerd"]
        self.assertEqual(len(started), 1, calls)
        self.assertIn("--iptables=false", started[0])
        self.assertIn("--bridge=none", started[0])
        self.assertTrue(os.path.exists(os.path.join(self.tools, "daemon-stopped")), "the daemon was left running")

    def test_usage(self):
        for case, arguments, words in [("no release", [], "usage: scripts/in-container"),
                                       ("an unknown release", ["11"], "unknown release '11'"),
                                       ("a relative path", ["--path", "refbump", "12"], "--path must be absolute")]:
            with self.subTest(case):
                result = subprocess.run([os.path.join(self.checkout, "scripts", "in-container"), *arguments],
                                        env=self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                        timeout=RUN_TIMEOUT)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(words, result.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.tools, "calls")), "it ran something")


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("script", help="scripts/in-container")
    parser.add_argument("--fault", choices=sorted(FAULTS))
    options, rest = parser.parse_known_args()
    options.script = os.path.abspath(options.script)
    OPTIONS = options
    unittest.main(argv=[sys.argv[0], *rest], testRunner=cut_off.Runner)


if __name__ == "__main__":
    main()
