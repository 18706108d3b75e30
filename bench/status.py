"""Side by side: `status` of the core against `git status --porcelain=v2 --branch` over the same
repositories.

- Workspaces of N members of F files each (every tenth member dirty): git runs over the root and
  every member in parallel (xargs -P with the machine's core count).
- One member of a large repository: git runs once, on that repository alone.

Prints time(status)/time(git) for each case (best wall times), with the core count and the load,
and beside it the ratio of the processor time the two runs used, which a busy machine disturbs
less."""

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

# "MEMBERSxFILES" cases over a workspace; the large case is one member of that many files.
CASES = [tuple(int(n) for n in case.split("x"))
         for case in os.environ.get("QOV_BENCH_STATUS_CASES", "10x300,100x300,300x300,24x5000").split(",") if case]
LARGE = int(os.environ.get("QOV_BENCH_STATUS_LARGE", "50000"))
ROUNDS = int(os.environ.get("QOV_BENCH_ROUNDS", "5"))
CORES = os.cpu_count() or 1


def template_repo(env, path, files):
    """A repository of `files` small files spread over directories of at most 100 files each."""
    path.mkdir(parents=True)
    git(env, path, "init", "-q", "-b", "main")
    git(env, path, "config", "gc.auto", "0")  # no packing in the background while the copies are made
    per_dir = max(files // 10, 1) if files <= 1000 else 100
    for i in range(files):
        sub = path / f"dir{i // per_dir:03d}"
        sub.mkdir(exist_ok=True)
        (sub / f"file{i}.txt").write_text(f"line {i}\n" * 20)
    git(env, path, "add", "-A")
    git(env, path, "commit", "-q", "-m", "initial")
    git(env, path, "repack", "-adq")  # packed, as a clone is
    head = git(env, path, "rev-parse", "HEAD")
    return path, head


def workspace(env, base, template, head, n, name):
    root = base / name
    root.mkdir()
    git(env, root, "init", "-q", "-b", "main")
    for i in range(n):
        rel = member_path(i)
        shutil.copytree(template, root / rel, symlinks=True)
        if i % 10 == 0:  # some members have work in progress
            (root / rel / "dir000/file0.txt").write_text("changed\n")
    commit_workspace(env, root, head, [None] * n)
    repos = [root] + [root / member_path(i) for i in range(n)]
    # Copies have new inodes and times; refresh every index so neither side pays for re-hashing.
    xargs(env, repos, ["git", "-C", "{}", "update-index", "-q", "--refresh"], check=False)
    return root, repos


def xargs(env, repos, command, check=True):
    listing = "".join(f"{r}\n" for r in repos).encode()
    subprocess.run(["xargs", "-P", str(CORES), "-I{}", *command], input=listing, env=env, check=check,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run_status(root, members=None):
    selection = None if members is None else {1: None, 2: list(members), 3: [], 4: [], 5: []}
    request = {1: {1: "bench-" + uuid.uuid4().hex, 2: "qov.protocol/v0", 3: {1: str(root), 2: None}, 4: selection,
                   5: None, 6: None, 7: None, 8: None, 9: None}, 2: 1, 3: None, 4: None, 5: None}
    return cbor2.loads(core.call("status", "StatusRequest", "StatusResponse", cbor2.dumps(request)))


def cpu_seconds():
    """Processor time of this process (every thread) and of its waited-for children."""
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def best(fn):
    """The best wall time of ROUNDS runs and the processor time of that run."""
    fn()  # warm the page cache and the index stat data
    runs = []
    for _ in range(ROUNDS):
        cpu, start = cpu_seconds(), time.perf_counter()
        fn()
        runs.append((time.perf_counter() - start, cpu_seconds() - cpu))
    return min(runs)


def ratio(ours, theirs):
    return f"{ours[0] / theirs[0]:.2f} (processor time {ours[1] / theirs[1]:.2f})"


def check_answer(answer, n):
    rows = answer[1][2]
    assert len(rows) == n and all(row[4] == 1 for row in rows), "status did not report every member"
    assert answer[1][1][4] == 6 and len(answer[2][2]) == (n + 9) // 10, "status missed the changed members"


def workspaces(env, base):
    templates = {}
    for n, files in CASES:
        if files not in templates:
            templates[files] = template_repo(env, base / f"template{files}", files)
        template, head = templates[files]
        root, repos = workspace(env, base, template, head, n, f"ws{n}x{files}")
        answer = run_status(root)
        check_answer(answer, n)
        t_status = best(lambda: run_status(root))
        t_git = best(lambda: xargs(env, repos, ["git", "-C", "{}", "status", "--porcelain=v2", "--branch"]))
        print(f"status {n:4d} members x {files:5d} files: time(status)/time(git -P {CORES}) = "
              f"{ratio(t_status, t_git)}", flush=True)
        shutil.rmtree(root)


def large_member(env, base):
    template, head = template_repo(env, base / f"template{LARGE}", LARGE)
    root, repos = workspace(env, base, template, head, 1, "large")
    shutil.rmtree(template)
    member = repos[1]
    check_answer(run_status(root, ["mem_0000"]), 1)
    t_status = best(lambda: run_status(root, ["mem_0000"]))
    t_git = best(lambda: git(env, member, "status", "--porcelain=v2", "--branch"))
    print(f"status    1 member  x {LARGE:5d} files: time(status)/time(git) = {ratio(t_status, t_git)}", flush=True)
    shutil.rmtree(root)


def main():
    with tempfile.TemporaryDirectory(prefix="qov-bench-status-") as tmp:
        base = pathlib.Path(tmp)
        home = base / "home"
        home.mkdir()
        env = git_env(home)
        os.environ.update({k: env[k] for k in ("HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM")})
        load = os.getloadavg()[0]
        print(f"status: {CORES} cores, load {load:.1f}, best of {ROUNDS}", flush=True)
        if CASES:
            workspaces(env, base)
        if LARGE > 0:
            large_member(env, base)


if __name__ == "__main__":
    main()
