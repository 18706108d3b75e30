"""Side by side: `materialize` of a lock into an empty workspace against `git clone` of the same
URLs run with xargs -P8, once with plain paths (both sides may hard-link) and once with file://
URLs; then `snapshot` over the materialized members against
`git status --porcelain=v2 --branch` per member with xargs -P<cores>. Every member must sit at its
lock commit after materialize. Prints time(system)/time(git) for each N."""

import os
import pathlib
import shutil
import sys
import tempfile
import uuid

build = pathlib.Path(os.environ.get("QOV_BUILD_DIR", "build")).resolve()
sys.path.insert(0, str(build / "python"))
import cbor2  # noqa: E402

import qov._qov_core as core  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from support.fixtures import (bare_remotes, commit_workspace, git, git_env, member_path, template_repo,  # noqa: E402
                              timed, xargs)

SIZES = [int(n) for n in os.environ.get("QOV_BENCH_MATERIALIZE_SIZES", "32,100").split(",")]
FILES = int(os.environ.get("QOV_BENCH_MATERIALIZE_FILES", "300"))
COMMITS = int(os.environ.get("QOV_BENCH_MATERIALIZE_COMMITS", "40"))
ROUNDS = int(os.environ.get("QOV_BENCH_ROUNDS", "3"))
CLONE_JOBS = 8
CORES = os.cpu_count() or 1


def workspace(env, base, name, urls, head):
    root = base / name
    root.mkdir()
    git(env, root, "init", "-q", "-b", "main")
    commit_workspace(env, root, head, urls)
    return root


def meta(root):
    return {1: "bench-" + uuid.uuid4().hex, 2: "qov.protocol/v0", 3: {1: str(root), 2: None}, 4: None, 5: None,
            6: None, 7: None, 8: None, 9: None}


def run_materialize(root):
    request = {1: meta(root), 2: {1: 0, 2: None, 3: None}}
    return cbor2.loads(core.call("materialize", "MaterializeRequest", "MaterializeResponse", cbor2.dumps(request)))


def run_snapshot(root):
    request = {1: meta(root), 2: "s-" + uuid.uuid4().hex, 3: None}
    return cbor2.loads(core.call("snapshot", "SnapshotRequest", "SnapshotResponse", cbor2.dumps(request)))


def check_at_lock(env, root, n, head):
    for i in range(n):
        member = root / member_path(i)
        assert git(env, member, "rev-parse", "HEAD") == head, f"{member} is not at its lock commit"
        assert git(env, member, "symbolic-ref", "--short", "HEAD") == "main", f"{member} is not on main"


def main():
    with tempfile.TemporaryDirectory(prefix="qov-bench-materialize-") as tmp:
        base = pathlib.Path(tmp)
        home = base / "home"
        home.mkdir()
        env = git_env(home)
        os.environ.update({k: env[k] for k in ("HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM")})
        head = template_repo(env, base / "template", FILES, COMMITS)
        print(f"materialize: {FILES} files and {COMMITS} commits per member, git clone over xargs -P {CLONE_JOBS}, "
              f"status over xargs -P {CORES}, best of {ROUNDS}")
        for n in SIZES:
            bare = bare_remotes(env, base, base / "template", n)
            for label, urls in (("path", [str(p) for p in bare]), ("file://", [p.as_uri() for p in bare])):
                root = workspace(env, base, f"ws{n}", urls, head)
                members = root / "repos"
                clones = base / "git-clones"

                def fresh_members():
                    shutil.rmtree(members, ignore_errors=True)

                def fresh_clones():
                    shutil.rmtree(clones, ignore_errors=True)
                    clones.mkdir()

                answer = (fresh_members(), run_materialize(root))[1]
                rows = answer[1][2]
                assert answer[1][1][4] == 1 and len(rows) == n and all(r[9] == 1 for r in rows), "materialize failed"
                check_at_lock(env, root, n, head)
                t_materialize = timed(ROUNDS, fresh_members, lambda: run_materialize(root))
                check_at_lock(env, root, n, head)
                pairs = [f"{url} {clones / f'm{i:04d}'}" for i, url in enumerate(urls)]
                t_clone = timed(ROUNDS, fresh_clones,
                                lambda: xargs(env, pairs, CLONE_JOBS, ["-n", "2"], ["git", "clone", "-q"]))
                print(f"materialize N={n:4d} ({label:7s}): time(materialize)/time(git clone) = "
                      f"{t_materialize / t_clone:.2f}")

                if label == "path":
                    snapshot = run_snapshot(root)
                    assert snapshot[1][1][4] == 1 and len(snapshot[1][2]) == n, "snapshot failed"
                    repos = [str(root / member_path(i)) for i in range(n)]
                    t_snapshot = timed(ROUNDS, lambda: None, lambda: run_snapshot(root))
                    t_status = timed(ROUNDS, lambda: None, lambda: xargs(
                        env, repos, CORES, ["-I{}"], ["git", "-C", "{}", "status", "--porcelain=v2", "--branch"]))
                    print(f"snapshot    N={n:4d}          : time(snapshot)/time(git status) = "
                          f"{t_snapshot / t_status:.2f}")
                shutil.rmtree(root)
                shutil.rmtree(clones, ignore_errors=True)
            shutil.rmtree(base / "remotes")


if __name__ == "__main__":
    main()
