"""The checkout as it is, as a repository of its own, for the tests that
clone it: git with none of the caller's settings, and a clone of the
checkout with its uncommitted changes committed, so that the tests test
this tree."""
import os
import shutil
import subprocess


def git_environment(workdir):
    """An environment for git with a configuration of its own in workdir:
    none of the caller's settings; every repository taken as safe,
    whoever owns it (a repository of another user is refused otherwise,
    cloning from it too)."""
    config = os.path.join(workdir, "gitconfig")
    # (written once: the stages of a test that share workdir each ask for it)
    if not os.path.exists(config):
        with open(config, "w") as f:
            f.write("[safe]\n\tdirectory = *\n[user]\n\tname = refbump test\n\temail = refbump-test@invalid\n"
                    "[advice]\n\tdetachedHead = false\n[init]\n\tdefaultBranch = main\n")
    return {**{name: value for name, value in os.environ.items() if not name.startswith("GIT_")},
            "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": config, "LC_ALL": "C"}


def git(env, *arguments, strip=True, **options):
    output = subprocess.run(["git", *arguments], env=env, check=True, capture_output=True,
                            encoding="utf-8", errors="surrogateescape", timeout=60, **options).stdout
    return output.strip() if strip else output


def repository_of(source, target, env):
    """A clone of the checkout source at target, at its HEAD with the
    checkout's files as they are (those that git tracks or would add)
    committed: the commit."""
    git(env, "clone", "-q", "--no-hardlinks", source, target)
    git(env, "-C", target, "checkout", "-q", "--detach", git(env, "-C", source, "rev-parse", "HEAD"))
    listed = git(env, "-C", source, "ls-files", "-z", "--cached", "--others", "--exclude-standard",
                 strip=False).split("\0")
    present = {path for path in listed if path and path.split("/")[0] not in ("build", "dist")
               and os.path.lexists(os.path.join(source, path))}
    for path in git(env, "-C", target, "ls-files", "-z", strip=False).split("\0"):
        if path and path not in present:
            os.remove(os.path.join(target, path))
    for path in present:
        copy = os.path.join(target, path)
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        if os.path.lexists(copy):
            os.remove(copy)
        shutil.copy2(os.path.join(source, path), copy, follow_symlinks=False)
    git(env, "-C", target, "add", "-A")
    if git(env, "-C", target, "status", "--porcelain"):
        git(env, "-C", target, "commit", "-q", "-m", "The checkout's uncommitted changes")
    return git(env, "-C", target, "rev-parse", "HEAD")


def script_repository(checkout, env, script, faults=None, fault=None):
    """A repository of its own at checkout holding script alone, as
    scripts/<its name>, with the fault (the text once in it, what replaces
    it) of faults put in, committed: the commit. For the tests of a
    script that clones the checkout it stands in."""
    with open(script) as f:
        source = f.read()
    if fault:
        text, replacement = faults[fault]
        assert source.count(text) == 1, f"the fault's text is not once in the script: {text!r}"
        source = source.replace(text, replacement)
    name = os.path.basename(script)
    os.makedirs(os.path.join(checkout, "scripts"))
    path = os.path.join(checkout, "scripts", name)
    with open(path, "w") as f:
        f.write(source)
    os.chmod(path, 0o755)
    git(env, "init", "-q", checkout)
    git(env, "-C", checkout, "add", "-A")
    git(env, "-C", checkout, "commit", "-q", "-m", name)
    return git(env, "-C", checkout, "rev-parse", "HEAD")
