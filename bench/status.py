"""Side by side: `status` of the core over N member repositories against
`git status --porcelain=v2 --branch` run over the same repositories in parallel
(xargs -P with the machine's core count). Prints time(status)/time(git) for each N."""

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

SIZES = [int(n) for n in os.environ.get("QOV_BENCH_STATUS_SIZES", "10,100,300").split(",")]
FILES = int(os.environ.get("QOV_BENCH_STATUS_FILES", "300"))
ROUNDS = int(os.environ.get("QOV_BENCH_ROUNDS", "5"))
CORES = os.cpu_count() or 1


def git_env(home):
    env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
    env.update(HOME=str(home), GIT_CONFIG_GLOBAL=str(home / ".gitconfig"), GIT_CONFIG_NOSYSTEM="1",
               GIT_AUTHOR_NAME="Bench", GIT_AUTHOR_EMAIL="bench@example.invalid",
               GIT_COMMITTER_NAME="Bench", GIT_COMMITTER_EMAIL="bench@example.invalid")
    return env


def git(env, cwd, *args):
    subprocess.run(["git", "-C", str(cwd), *args], env=env, check=True, capture_output=True)


def template_repo(env, path):
    path.mkdir(parents=True)
    git(env, path, "init", "-q", "-b", "main")
    for i in range(FILES):
        sub = path / f"dir{i % 10}"
        sub.mkdir(exist_ok=True)
        (sub / f"file{i}.txt").write_text(f"line {i}\n" * 20)
    git(env, path, "add", "-A")
    git(env, path, "commit", "-q", "-m", "initial")
    return subprocess.run(["git", "-C", str(path), "rev-parse", "HEAD"], env=env, check=True,
                          capture_output=True, text=True).stdout.strip()


def workspace(env, base, template, head, n):
    root = base / f"ws{n}"
    root.mkdir()
    git(env, root, "init", "-q", "-b", "main")
    members, rows = [], []
    for i in range(n):
        rel = f"repos/m{i:04d}"
        shutil.copytree(template, root / rel, symlinks=True)
        if i % 10 == 0:  # some members have work in progress
            (root / rel / "dir0/file0.txt").write_text("changed\n")
        members.append(f"- id: mem_{i:04d}\n  path: {rel}\n  type: git\n  source_id: src_{i:04d}\n"
                       "  active: true\n  remotes: []\n")
        rows.append(f"  mem_{i:04d}:\n    path: {rel}\n    source_id: src_{i:04d}\n    source_kind: git\n"
                    f"    commit: {head}\n    branch: main\n")
    conf = root / "qov.conf"
    conf.mkdir()
    (conf / "qov.yml").write_text("schema: qov.workspace/v0\nworkspace:\n  id: ws_bench\nmembers:\n" + "".join(members))
    (conf / "qov.lock.yml").write_text("schema: qov.lock/v0\nworkspace_id: ws_bench\nmanifest_schema: qov.workspace/v0\n"
                                       "members:\n" + "".join(rows))
    git(env, root, "add", "qov.conf")
    git(env, root, "commit", "-q", "-m", "workspace")
    repos = [root] + [root / f"repos/m{i:04d}" for i in range(n)]
    # Copies have new inodes and times; refresh every index so neither side pays for re-hashing.
    xargs(env, repos, ["git", "-C", "{}", "update-index", "-q", "--refresh"], check=False)
    return root, repos


def xargs(env, repos, command, check=True):
    listing = "".join(f"{r}\n" for r in repos).encode()
    subprocess.run(["xargs", "-P", str(CORES), "-I{}", *command], input=listing, env=env, check=check,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run_status(root):
    request = {1: {1: "bench-" + uuid.uuid4().hex, 2: "qov.protocol/v0", 3: {1: str(root), 2: None}, 4: None,
                   5: None, 6: None, 7: None, 8: None, 9: None}, 2: 1, 3: None, 4: None, 5: None}
    answer = cbor2.loads(core.call("status", "StatusRequest", "StatusResponse", cbor2.dumps(request)))
    return answer


def best(fn):
    fn()  # warm the page cache and the index stat data
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    with tempfile.TemporaryDirectory(prefix="qov-bench-status-") as tmp:
        base = pathlib.Path(tmp)
        home = base / "home"
        home.mkdir()
        env = git_env(home)
        os.environ.update({k: env[k] for k in ("HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM")})
        head = template_repo(env, base / "template")
        print(f"status: {FILES} files per member, git over xargs -P {CORES}, best of {ROUNDS}")
        for n in SIZES:
            root, repos = workspace(env, base, base / "template", head, n)
            answer = run_status(root)
            assert len(answer[1][2]) == n and all(row[4] == 1 for row in answer[1][2]), "status did not report"
            assert answer[1][1][4] == 6 and len(answer[2][2]) == (n + 9) // 10, "status missed the changed members"
            t_status = best(lambda: run_status(root))
            t_git = best(lambda: xargs(env, repos, ["git", "-C", "{}", "status", "--porcelain=v2", "--branch"]))
            print(f"status N={n:4d}: time(status)/time(git) = {t_status / t_git:.2f}")
            shutil.rmtree(root)


if __name__ == "__main__":
    main()
