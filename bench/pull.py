"""Side by side: `pull_head` of a workspace whose N members are each COMMITS commits behind their
own bare remote on the local disk, against `git pull --ff-only` in every member, one member after
another (what a user's loop does, and the row the aim is set on) and run with xargs -P8.
Before each round every member and its remote-tracking ref are put back on the older commit; after
the rounds every member must sit at its remote's main. Prints time(pull_head)/time(git pull), and
beside it the floor that bringing the members up one after another sets, measured with git alone."""

import os
import pathlib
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

SIZES = [int(n) for n in os.environ.get("QOV_BENCH_PULL_SIZES", "32").split(",")]
COMMITS = int(os.environ.get("QOV_BENCH_PULL_COMMITS", "5"))
FILES = int(os.environ.get("QOV_BENCH_PULL_FILES", "100"))
ROUNDS = int(os.environ.get("QOV_BENCH_ROUNDS", "3"))
PULL_JOBS = 8
CORES = os.cpu_count() or 1


def template_repo(env, path):
    """FILES files on main, then COMMITS commits that each change a slice of them; gives the base
    and the tip."""
    path.mkdir(parents=True)
    git(env, path, "init", "-q", "-b", "main")
    for i in range(FILES):
        (path / f"file{i}.txt").write_text(f"line {i}\n" * 20)
    git(env, path, "add", "-A")
    git(env, path, "commit", "-q", "-m", "initial")
    base = git(env, path, "rev-parse", "HEAD")
    for c in range(COMMITS):
        for i in range(c, FILES, 10):
            (path / f"file{i}.txt").write_text(f"line {i} rev {c}\n" * 20)
        git(env, path, "commit", "-q", "-am", f"change {c}")
    return base, git(env, path, "rev-parse", "HEAD")


def workspace(env, base_dir, n, template, base):
    """N members, each cloned from its own bare remote and put back on the base commit."""
    root = base_dir / f"ws{n}"
    root.mkdir()
    git(env, root, "init", "-q", "-b", "main")
    urls = []
    for i in range(n):
        remote = base_dir / "remotes" / f"m{i:04d}.git"
        git(env, base_dir, "clone", "-q", "--bare", "--no-local", str(template), str(remote))
        urls.append(str(remote))
    commit_workspace(env, root, base, urls)
    for i, url in enumerate(urls):
        git(env, base_dir, "clone", "-q", url, str(root / member_path(i)))
    return root


def rewind(env, root, n, base):
    for i in range(n):
        member = root / member_path(i)
        git(env, member, "reset", "-q", "--hard", base)
        git(env, member, "update-ref", "refs/remotes/origin/main", base)


def run_pull(root):
    meta = {1: "bench-" + uuid.uuid4().hex, 2: "qov.protocol/v0", 3: {1: str(root), 2: None}, 4: None, 5: None,
            6: None, 7: None, 8: None, 9: None}
    return cbor2.loads(core.call("pull_head", "PullHeadRequest", "PullHeadResponse", cbor2.dumps({1: meta})))


def git_pull(env, root, n, jobs=PULL_JOBS):
    listing = "".join(f"{root / member_path(i)}\n" for i in range(n)).encode()
    subprocess.run(["xargs", "-P", str(jobs), "-I{}", "git", "-C", "{}", "pull", "-q", "--ff-only"],
                   input=listing, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def git_fetch_then_merge_in_order(env, root, n):
    """The floor the pull's order sets: every member fetched side by side as pull_head fetches them,
    then brought up one member after another, each change after the one before it ended."""
    listing = "".join(f"{root / member_path(i)}\n" for i in range(n)).encode()
    subprocess.run(["xargs", "-P", str(PULL_JOBS), "-I{}", "git", "-C", "{}", "fetch", "-q"],
                   input=listing, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for i in range(n):
        subprocess.run(["git", "-C", str(root / member_path(i)), "merge", "-q", "--ff-only", "origin/main"],
                       env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def timed(prepare, fn):
    """Best of ROUNDS after one warm-up; `prepare` runs untimed before each round."""
    prepare()
    fn()
    times = []
    for _ in range(ROUNDS):
        prepare()
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def check_at_tip(env, root, n, tip):
    for i in range(n):
        member = root / member_path(i)
        assert git(env, member, "rev-parse", "HEAD") == tip, f"{member} is not at its remote's main"
        assert git(env, member, "symbolic-ref", "--short", "HEAD") == "main", f"{member} is not on main"


def main():
    with tempfile.TemporaryDirectory(prefix="qov-bench-pull-") as tmp:
        base_dir = pathlib.Path(tmp)
        home = base_dir / "home"
        home.mkdir()
        env = git_env(home)
        os.environ.update({k: env[k] for k in ("HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM")})
        git(env, base_dir, "config", "--global", "pull.ff", "only")
        base, tip = template_repo(env, base_dir / "template")
        print(f"pull: {COMMITS} commits behind over {FILES} files per member, git pull --ff-only over "
              f"xargs -P {PULL_JOBS}, {CORES} cores, best of {ROUNDS}")
        for n in SIZES:
            root = workspace(env, base_dir, n, base_dir / "template", base)
            answer = (rewind(env, root, n, base), run_pull(root))[1]
            rows = answer[1][2]
            assert answer[1][1][4] == 1 and len(rows) == n and all(r[4] == 1 for r in rows), "pull_head failed"
            check_at_tip(env, root, n, tip)
            t_pull = timed(lambda: rewind(env, root, n, base), lambda: run_pull(root))
            check_at_tip(env, root, n, tip)
            t_git = timed(lambda: rewind(env, root, n, base), lambda: git_pull(env, root, n))
            check_at_tip(env, root, n, tip)
            t_one_by_one = timed(lambda: rewind(env, root, n, base), lambda: git_pull(env, root, n, 1))
            check_at_tip(env, root, n, tip)
            t_floor = timed(lambda: rewind(env, root, n, base), lambda: git_fetch_then_merge_in_order(env, root, n))
            check_at_tip(env, root, n, tip)
            print(f"pull N={n:4d}: time(pull_head)/time(git pull --ff-only one member after another) = "
                  f"{t_pull / t_one_by_one:.2f} (aim <= 1.0)")
            print(f"pull N={n:4d}: time(pull_head)/time(git pull --ff-only, xargs -P {PULL_JOBS}) = {t_pull / t_git:.2f}; "
                  f"ordered floor (git fetch side by side, then one git merge --ff-only after another) "
                  f"= {t_floor / t_git:.2f} of git pull, pull_head/floor = {t_pull / t_floor:.2f}")
            shutil.rmtree(root)
            shutil.rmtree(base_dir / "remotes")


if __name__ == "__main__":
    main()
