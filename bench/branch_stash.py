"""Side by side: `branch` and `stash` of the core against the same git commands per member run with
xargs -P<cores>, over workspaces of N members (default 32 and 100) with a few files each:

- branch create with switch (one new branch per round) against `git switch -c`;
- stash push of a few changed files per member against `git stash push`, then stash pop against
  `git stash pop`;
- branch list against `git branch --list`, stash list against `git stash list`.

Branch create and the stash steps work on one member after another, the first failure stopping the
later ones, so each of them is also set against the floor that order sets, measured with git alone in
the same run: one `git switch -c` after another; for the push, the bundle's durable writes in the
order the core makes them (the first state, then before and after each member's save) with one
`git stash push` after another between them; for the pop, one `git stash pop` after another with
each member's restore recorded before the next starts and the finished bundle removed. The aim is
stated against that floor.

Each outcome is checked (every member on the new branch, the changes gone after the push and back
after the pop, the listed rows). Prints time(core)/time(git) per case (best wall times), with the
core count and the load, and the ratio of processor time beside it."""

import os
import pathlib
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

build = pathlib.Path(os.environ.get("QOV_BUILD_DIR", "build")).resolve()
sys.path.insert(0, str(build / "python"))
import cbor2  # noqa: E402

import qov._qov_core as core  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from support.fixtures import commit_workspace, git, git_env, member_path  # noqa: E402

SIZES = [int(n) for n in os.environ.get("QOV_BENCH_BRANCH_STASH_MEMBERS", "32,100").split(",") if n]
FILES = int(os.environ.get("QOV_BENCH_BRANCH_STASH_FILES", "20"))
CHANGED = int(os.environ.get("QOV_BENCH_BRANCH_STASH_CHANGED", "3"))
ROUNDS = int(os.environ.get("QOV_BENCH_ROUNDS", "5"))
CORES = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
OK, ACCEPTED = 1, 0
# The aim of a command whose order sets a floor, as commit's and tag create's.
FLOOR_AIM = 1.25


def template_repo(env, path):
    path.mkdir(parents=True)
    git(env, path, "init", "-q", "-b", "main")
    for i in range(FILES):
        (path / f"file{i:03d}.txt").write_text(f"line {i}\n" * 20)
    git(env, path, "add", "-A")
    git(env, path, "commit", "-q", "-m", "initial")
    return path, git(env, path, "rev-parse", "HEAD")


def workspace(env, base, template, head, n):
    root = base / f"ws{n}"
    root.mkdir()
    git(env, root, "init", "-q", "-b", "main")
    for i in range(n):
        shutil.copytree(template, root / member_path(i), symlinks=True)
    (root / ".git/info/exclude").write_text("/repos/\n/.qov/\n")
    commit_workspace(env, root, head, [None] * n)
    repos = [root / member_path(i) for i in range(n)]
    xargs(env, repos, ["git", "-C", "{}", "update-index", "-q", "--refresh"], check=False)
    return root, repos


def xargs(env, repos, command, check=True):
    listing = "".join(f"{r}\n" for r in repos).encode()
    subprocess.run(["xargs", "-P", str(CORES), "-I{}", *command], input=listing, env=env, check=check,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def meta(root):
    return {1: "bench-" + uuid.uuid4().hex, 2: "qov.protocol/v0", 3: {1: str(root), 2: None}, 4: None, 5: None,
            6: None, 7: None, 8: None, 9: None}


def branch(root, op, name=None, switch=None):
    request = {1: meta(root), 2: op, 3: name, 4: None, 5: switch}
    return cbor2.loads(core.call("branch", "BranchRequest", "BranchResponse", cbor2.dumps(request)))


def stash(root, op, stash_id=None):
    request = {1: meta(root), 2: op, 3: stash_id, 4: None, 5: None, 6: None, 7: None, 8: None}
    return cbor2.loads(core.call("stash", "StashRequest", "StashResponse", cbor2.dumps(request)))


def cpu_seconds():
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def timed(fn):
    cpu, start = cpu_seconds(), time.perf_counter()
    result = fn()
    return (time.perf_counter() - start, cpu_seconds() - cpu), result


def ratio(ours, theirs):
    return f"{ours[0] / theirs[0]:.2f} (processor time {ours[1] / theirs[1]:.2f})"


class DurableFile:
    """A file of `size` bytes written durably again and again, as the core writes its stash bundle:
    a new temporary file, written and flushed, renamed over the file, the directory flushed."""

    def __init__(self, directory, size):
        directory.mkdir(parents=True, exist_ok=True)
        self.directory, self.target, self.data, self.writes = directory, directory / "bundle.yaml", b"x" * size, 0

    def write(self):
        staged = self.directory / f".bundle.yaml.{self.writes}.tmp"
        self.writes += 1
        fd = os.open(staged, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        try:
            os.write(fd, self.data)
            os.fsync(fd)
        finally:
            os.close(fd)
        os.rename(staged, self.target)
        self.flush_directory()

    def remove(self):
        os.unlink(self.target)
        self.flush_directory()

    def flush_directory(self):
        folder = os.open(self.directory, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(folder)
        finally:
            os.close(folder)


def one_by_one(env, repos, command):
    for repo in repos:
        subprocess.run(["git", "-C", str(repo), *command], env=env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


def ordered_push_floor(env, repos, bundle):
    """The push's order with git alone: the bundle's first state, then for each member its state
    before the save, `git stash push`, and its state after, each write durable before the next step."""
    bundle.write()
    for repo in repos:
        bundle.write()
        subprocess.run(["git", "-C", str(repo), "stash", "push", "-q"], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        bundle.write()


def ordered_pop_floor(env, repos, bundle):
    """The pop's order with git alone: `git stash pop` in one member after another, each member's
    restore recorded durably before the next one starts, then the finished bundle removed."""
    for k, repo in enumerate(repos):
        if k:
            bundle.write()
        subprocess.run(["git", "-C", str(repo), "stash", "pop", "-q"], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bundle.remove()


def dirty(repos, tag):
    for repo in repos:
        for i in range(CHANGED):
            (repo / f"file{i:03d}.txt").write_text(f"changed {tag}\n")


def check_dirty(repos, tag, expected):
    for repo in (repos[0], repos[-1]):
        text = (repo / "file000.txt").read_text()
        assert (text == f"changed {tag}\n") == expected, f"{repo}: unexpected file0 after a stash step: {text!r}"


def head_branch(env, repo):
    return git(env, repo, "symbolic-ref", "--short", "HEAD")


def run_case(env, base, template, head, n):
    root, repos = workspace(env, base, template, head, n)
    status = lambda answer: answer[1][1][4]  # noqa: E731
    best = {}

    def keep(name, t):
        best[name] = min(best.get(name, t), t)

    for r in range(ROUNDS + 1):  # the first round warms the caches and is not counted
        count = (lambda name, t: keep(name, t)) if r else (lambda name, t: None)

        t, answer = timed(lambda: branch(root, 1, f"core{r}", True))
        assert status(answer) == OK and all(row[4] == 4 for row in answer[2]) and len(answer[2]) == n, answer[1]
        assert head_branch(env, repos[-1]) == f"core{r}"
        count("branch create + switch core", t)
        t, _ = timed(lambda: xargs(env, repos, ["git", "-C", "{}", "switch", "-q", "-c", f"git{r}"]))
        assert head_branch(env, repos[-1]) == f"git{r}"
        count("branch create + switch git", t)
        # The order the branches are made in sets a floor: one `git switch -c` after another.
        t, _ = timed(lambda: one_by_one(env, repos, ["switch", "-q", "-c", f"floor{r}"]))
        assert head_branch(env, repos[0]) == f"floor{r}" and head_branch(env, repos[-1]) == f"floor{r}"
        count("branch create + switch floor", t)
        # The lists below see the branches they always saw.
        xargs(env, repos, ["sh", "-c", f"git -C {{}} switch -q git{r} && git -C {{}} branch -q -D floor{r}"])
        assert head_branch(env, repos[-1]) == f"git{r}"

        dirty(repos, f"core{r}")
        t, answer = timed(lambda: stash(root, 0, f"stash_bench_{r}"))
        assert status(answer) == OK and all(row[4] == 1 for row in answer[1][2]), answer[1]
        check_dirty(repos, f"core{r}", False)
        count("stash push core", t)
        size = (root / f".qov/stash/bundles/stash_bench_{r}.yaml").stat().st_size
        t, answer = timed(lambda: stash(root, 3, f"stash_bench_{r}"))
        assert status(answer) == OK and len(answer[1][2]) == n, answer[1]
        check_dirty(repos, f"core{r}", True)
        assert not (root / f".qov/stash/bundles/stash_bench_{r}.yaml").exists()
        count("stash pop core", t)
        xargs(env, repos, ["git", "-C", "{}", "checkout", "-q", "--", "."])

        dirty(repos, f"floor{r}")
        bundle = DurableFile(base / f"floor{r}", size)
        t, _ = timed(lambda: ordered_push_floor(env, repos, bundle))
        check_dirty(repos, f"floor{r}", False)
        count("stash push floor", t)
        t, _ = timed(lambda: ordered_pop_floor(env, repos, bundle))
        check_dirty(repos, f"floor{r}", True)
        assert not bundle.target.exists()
        count("stash pop floor", t)
        xargs(env, repos, ["git", "-C", "{}", "checkout", "-q", "--", "."])

        dirty(repos, f"git{r}")
        t, _ = timed(lambda: xargs(env, repos, ["git", "-C", "{}", "stash", "push", "-q"]))
        check_dirty(repos, f"git{r}", False)
        count("stash push git", t)
        t, _ = timed(lambda: xargs(env, repos, ["git", "-C", "{}", "stash", "pop", "-q"]))
        check_dirty(repos, f"git{r}", True)
        count("stash pop git", t)
        xargs(env, repos, ["git", "-C", "{}", "checkout", "-q", "--", "."])

    # Lists over what the rounds left: main and 2 x (ROUNDS + 1) branches each, and one kept
    # workspace stash.
    dirty(repos, "kept")
    assert status(stash(root, 0, "stash_kept")) == OK
    branches = 1 + 2 * (ROUNDS + 1)
    for r in range(ROUNDS + 1):
        count = (lambda name, t: keep(name, t)) if r else (lambda name, t: None)
        t, answer = timed(lambda: branch(root, 0))
        assert status(answer) == OK and len(answer[2]) == n * branches, len(answer[2])
        count("branch list core", t)
        t, _ = timed(lambda: xargs(env, repos, ["git", "-C", "{}", "branch", "--list"]))
        count("branch list git", t)
        t, answer = timed(lambda: stash(root, 1))
        bundles = answer[2]
        assert status(answer) == OK and len(bundles) == 1 and not bundles[0][10], bundles
        count("stash list core", t)
        t, _ = timed(lambda: xargs(env, repos, ["git", "-C", "{}", "stash", "list"]))
        count("stash list git", t)

    for case in ("branch create + switch", "stash push", "stash pop", "branch list", "stash list"):
        floor = ""
        if case + " floor" in best:
            floor = (f"; ordered floor (git alone, in order) = {best[case + ' floor'][0] / best[case + ' git'][0]:.2f} "
                     f"of git -P's time, core/floor = {best[case + ' core'][0] / best[case + ' floor'][0]:.2f} "
                     f"(aim <= {FLOOR_AIM})")
        print(f"{case:24s} {n:4d} members: time(core)/time(git -P {CORES}) = "
              f"{ratio(best[case + ' core'], best[case + ' git'])}{floor}", flush=True)
    shutil.rmtree(root)


def main():
    with tempfile.TemporaryDirectory(prefix="qov-bench-branch-stash-") as tmp:
        base = pathlib.Path(tmp)
        home = base / "home"
        home.mkdir()
        env = git_env(home)
        os.environ.update({k: env[k] for k in ("HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM")})
        print(f"branch/stash: {CORES} cores, load {os.getloadavg()[0]:.1f}, best of {ROUNDS}, {FILES} files per "
              f"member, {CHANGED} changed for the stash", flush=True)
        template, head = template_repo(env, base / "template")
        for n in SIZES:
            run_case(env, base, template, head, n)


if __name__ == "__main__":
    main()
