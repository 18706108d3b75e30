"""Side by side: one coordinated merge start of "feature" to `completed` through `_qov_core.call`, over a
workspace of N members (FILES files each; half of them fast-forward, half need a clean true merge)
with the root selected (so the lock, the marker and the integrity marker are published), against
`git merge --no-edit feature` run in every member of an identical copy, one member after another (as
the engine runs its participants), and for information over `xargs -P <cores>`. Before timing, every
member must end at a commit with the same tree as git's. Prints both ratios, the core count and load,
the peak memory of a process running one merge, and per member the record rewrites and directory
flushes the merge made (counted with strace when it is installed)."""

import os
import pathlib
import re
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
from support import fixtures  # noqa: E402
from support.fixtures import (  # noqa: E402
    commit_workspace, git, git_env, member_path, print_growth, timed, xargs)

SIZES = [int(n) for n in os.environ.get("QOV_BENCH_MERGE_SIZES", "32,100").split(",")]
FILES = int(os.environ.get("QOV_BENCH_MERGE_FILES", "300"))
ROUNDS = int(os.environ.get("QOV_BENCH_ROUNDS", "3"))
CORES = os.cpu_count() or 1
START, COMPLETED = 0, 6

# Runs one merge start in a fresh process and prints its peak resident size: the module's own cost,
# without the fixtures this process built.
ONE_MERGE = """
import resource, sys, cbor2
sys.path.insert(0, sys.argv[1])
import qov._qov_core as core
answer = cbor2.loads(core.call("merge", "MergeRequest", "MergeResponse", bytes.fromhex(sys.argv[2])))
assert answer[3] == %d, answer
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
""" % COMPLETED


def template_repo(env, path):
    """FILES files; "main" changes one slice of them, "ff" one more slice on top of main, "tm" another
    slice on top of the base: merging "tm" into main needs a merge commit and never conflicts."""
    base = fixtures.template_repo(env, path, FILES, 1)

    def change(slice_, message):
        for i in range(slice_, FILES, 10):
            (path / f"dir{i % 10}" / f"file{i}.txt").write_text(f"line {i} {message}\n" * 20)
        git(env, path, "commit", "-q", "-am", message)

    change(0, "main")
    git(env, path, "checkout", "-q", "-b", "ff")
    change(1, "fast-forward")
    git(env, path, "checkout", "-q", "-b", "tm", base)
    change(2, "true merge")
    git(env, path, "checkout", "-q", "main")
    return git(env, path, "rev-parse", "main")


def workspace(env, base_dir, n, template, head):
    """N members on main at `head`, each with a "feature" branch: even members fast-forward, odd ones
    merge; the root has "feature" at its own head (up to date)."""
    root = base_dir / f"ws{n}"
    root.mkdir()
    git(env, root, "init", "-q", "-b", "main")
    commit_workspace(env, root, head, [None] * n, materialized=True)
    git(env, root, "branch", "feature")
    for i in range(n):
        member = root / member_path(i)
        git(env, base_dir, "clone", "-q", "--no-local", str(template), str(member))
        git(env, member, "branch", "-q", "feature", "origin/" + ("ff" if i % 2 == 0 else "tm"))
        git(env, member, "remote", "remove", "origin")
    return root


def request_bytes(root):
    meta = {1: "bench-" + uuid.uuid4().hex, 2: "qov.protocol/v0", 3: {1: str(root), 2: None}, 4: None, 5: None,
            6: None, 7: None, 8: None, 9: None}
    return cbor2.dumps({1: meta, 2: START, 3: "feature", 4: None, 5: None, 6: None, 7: None, 8: None, 9: None})


def run_merge(root):
    answer = cbor2.loads(core.call("merge", "MergeRequest", "MergeResponse", request_bytes(root)))
    assert answer[3] == COMPLETED, f"the merge ended in state {answer[3]}: {answer}"
    return answer


def restore(env, n, pristine, root):
    """A fresh copy of the pristine workspace whose indexes git has refreshed: a copy changes every
    file's inode and change time, and without a refresh every status would hash every file, which
    no repository in use does."""
    shutil.rmtree(root, ignore_errors=True)
    shutil.copytree(pristine, root, symlinks=True)
    time.sleep(1.1)
    xargs(env, [root] + [root / member_path(i) for i in range(n)], CORES, ["-I{}"],
          ["git", "-C", "{}", "update-index", "-q", "--refresh"])


def git_one_by_one(env, root, n):
    for i in range(n):
        subprocess.run(["git", "-C", str(root / member_path(i)), "merge", "-q", "--no-edit", "feature"], env=env,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def git_parallel(env, root, n):
    xargs(env, [root / member_path(i) for i in range(n)], CORES, ["-I{}"],
          ["git", "-C", "{}", "merge", "-q", "--no-edit", "feature"])


def check_same_trees(env, merged, by_git, n):
    """Every member of the merged workspace is on main at a commit with git's tree and parent count."""
    for i in range(n):
        ours, theirs = merged / member_path(i), by_git / member_path(i)
        assert git(env, ours, "symbolic-ref", "--short", "HEAD") == "main", f"{ours} is not on main"
        assert git(env, ours, "rev-parse", "HEAD^{tree}") == git(env, theirs, "rev-parse", "HEAD^{tree}"), \
            f"{ours} holds another tree than git's merge"
        parents = len(git(env, ours, "show", "-s", "--format=%P", "HEAD").split())
        assert parents == len(git(env, theirs, "show", "-s", "--format=%P", "HEAD").split()), \
            f"{ours} has {parents} parents, git's merge another number"
        assert git(env, ours, "status", "--porcelain") == "", f"{ours} is not clean after the merge"


def durable_steps(env, root, n):
    """Runs one merge under strace; gives (record rewrites, directory flushes) per member, or None
    without strace. A record rewrite is a rename into .qov/merge; a directory flush an fsync of a
    directory."""
    if shutil.which("strace") is None:
        return None
    trace = root.parent / f"strace{n}.txt"
    subprocess.run(["strace", "-f", "-qq", "-y", "-o", str(trace), "-e",
                    "trace=rename,renameat,renameat2,fsync,fdatasync", sys.executable, "-c", ONE_MERGE,
                    str(build / "python"), request_bytes(root).hex()],
                   env=env, check=True, stdout=subprocess.DEVNULL)
    rewrites = flushes = 0
    merge_dir = str(root / ".qov" / "merge")
    for line in trace.read_text().splitlines():
        if re.search(r"\brename(at2?)?\(", line) and merge_dir in line.split(",", 2)[-1] and "= 0" in line:
            rewrites += 1
        flushed = re.search(r"\bf(data)?sync\(\d+<([^>]*)>\)\s+= 0", line)
        if flushed and pathlib.Path(flushed.group(2)).is_dir():
            flushes += 1
    return rewrites / n, flushes / n


def peak_memory_mib(env, root):
    out = subprocess.run([sys.executable, "-c", ONE_MERGE, str(build / "python"), request_bytes(root).hex()],
                         env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    out = out.stdout
    return int(out.strip().splitlines()[-1]) / 1024


def main():
    with tempfile.TemporaryDirectory(prefix="qov-bench-merge-") as tmp:
        base_dir = pathlib.Path(tmp)
        home = base_dir / "home"
        home.mkdir()
        env = git_env(home)
        os.environ.update({k: env[k] for k in ("HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM")})
        # The root's evidence commit takes its identity from the configuration only.
        git(env, base_dir, "config", "--global", "user.name", "Bench")
        git(env, base_dir, "config", "--global", "user.email", "bench@example.invalid")
        head = template_repo(env, base_dir / "template")
        print(f"merge: start to completed over {FILES} files per member, half fast-forward, half clean true "
              f"merges, the root selected; git merge --no-edit per member one by one and over xargs -P {CORES}; "
              f"{CORES} cores, load {os.getloadavg()[0]:.2f}, best of {ROUNDS}")
        times = {}
        for n in SIZES:
            pristine = workspace(env, base_dir, n, base_dir / "template", head)
            root, by_git = base_dir / f"merged{n}", base_dir / f"git{n}"
            restore(env, n, pristine, root)
            run_merge(root)
            restore(env, n, pristine, by_git)
            git_one_by_one(env, by_git, n)
            check_same_trees(env, root, by_git, n)

            t_merge = timed(ROUNDS, lambda: restore(env, n, pristine, root), lambda: run_merge(root))
            t_git = timed(ROUNDS, lambda: restore(env, n, pristine, by_git), lambda: git_one_by_one(env, by_git, n))
            t_xargs = timed(ROUNDS, lambda: restore(env, n, pristine, by_git), lambda: git_parallel(env, by_git, n))
            check_same_trees(env, root, by_git, n)

            restore(env, n, pristine, root)
            peak = peak_memory_mib(env, root)
            restore(env, n, pristine, root)
            steps = durable_steps(env, root, n)
            print(f"merge N={n:4d}: time(merge start)/time(git merge, one by one) = {t_merge / t_git:.2f} "
                  f"(aim <= 1.5); merge {t_merge:.2f}s, git {t_git:.2f}s")
            print(f"  merge N={n:4d}: time(merge start)/time(git merge, xargs -P {CORES}) ratio "
                  f"{t_merge / t_xargs:.2f} (for information; git {t_xargs:.2f}s)")
            counted = ("strace not installed" if steps is None else
                       f"record rewrites {steps[0]:.2f} and directory flushes {steps[1]:.2f} per member")
            print(f"  merge N={n:4d}: peak memory {peak:.0f} MiB; {counted}; load {os.getloadavg()[0]:.2f}")
            times[n] = (t_merge, t_git)
            for path in (pristine, root, by_git):
                shutil.rmtree(path)
        print_growth("merge", times)


if __name__ == "__main__":
    main()
