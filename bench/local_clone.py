"""Side by side, over the same fixtures: `clone_local_workspace` of a workspace (a root and N
members, each with its own loose objects) against `git clone --local` of the root and then of each
member, one after another, as the local clone itself works (aim 1.2 for the wide workspace, 1.5 for
the one large member); and, for information, against the same
clones through xargs -P<cores>, and against the floor that the clone's own verification sets: the
same `git clone --local` one by one, each followed by `git fsck --connectivity-only` of the clone
(git's walk over every object the refs reach, the proof the local clone gives of each copied
repository). Then the same for a workspace with one member of about M objects
(deep history, packed). Every clone is checked against its source before timing: each repository
passes `git fsck --connectivity-only` and has its source's HEAD. Prints time(clone)/time(git) with
the core count, the load and the peak memory of this process and its children."""

import os
import pathlib
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import uuid

build = pathlib.Path(os.environ.get("QOV_BUILD_DIR", "build")).resolve()
sys.path.insert(0, str(build / "python"))
import cbor2  # noqa: E402

import qov._qov_core as core  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from support.fixtures import git, git_env, member_path, template_repo, timed, xargs  # noqa: E402

N = int(os.environ.get("QOV_BENCH_LOCAL_CLONE_MEMBERS", "32"))
FILES = int(os.environ.get("QOV_BENCH_LOCAL_CLONE_FILES", "300"))
COMMITS = int(os.environ.get("QOV_BENCH_LOCAL_CLONE_COMMITS", "10"))
LARGE_OBJECTS = int(os.environ.get("QOV_BENCH_LOCAL_CLONE_OBJECTS", "100000"))
ROUNDS = int(os.environ.get("QOV_BENCH_ROUNDS", "3"))
CORES = os.cpu_count() or 1
CLONE_LOCAL = ("clone_local_workspace", "CloneLocalWorkspaceRequest", "CloneLocalWorkspaceResponse")
CREATE_WORKSPACE = ("create_workspace", "CreateWorkspaceRequest", "CreateWorkspaceResponse")
ADD_EXISTING = ("add_existing_repo", "AddExistingRepoRequest", "AddExistingRepoResponse")
OK = 1


def meta(caller):
    return {1: "bench-" + uuid.uuid4().hex, 2: "qov.protocol/v0", 3: None, 4: None, 5: None, 6: None,
            7: None, 8: None, 9: {1: str(caller)}}


def workspace(env, root, members):
    """A workspace made by the module whose members are the given repositories, copied in with their
    objects, everything committed; gives the root and the members' paths."""
    root.parent.mkdir(parents=True)
    call(CREATE_WORKSPACE, {1: meta(root.parent), 2: str(root), 3: "ws_bench"})
    for i, source in enumerate(members):
        member = root / member_path(i)
        shutil.copytree(source, member, symlinks=True)
        call(ADD_EXISTING, {1: meta(root), 2: str(member), 3: None, 4: f"mem_{i:04d}", 5: None})
    git(env, root, "add", "-A")
    git(env, root, "commit", "-q", "-m", "workspace")
    return [root] + [root / member_path(i) for i in range(len(members))]


def deep_repository(env, path, objects):
    """About `objects` objects: one commit per new blob and tree, packed by fast-import."""
    git(env, path.parent, "init", "-q", "-b", "main", str(path))
    stream = path.parent / "stream"
    with stream.open("w") as out:
        for i in range(objects // 3):
            message, content = f"commit {i}\n", f"{i}\n"
            out.write(f"commit refs/heads/main\ncommitter Bench <bench@example.invalid> {1700000000 + i} +0000\n"
                      f"data {len(message)}\n{message}M 100644 inline f\ndata {len(content)}\n{content}\n")
    with stream.open("rb") as given:
        subprocess.run(["git", "-C", str(path), "fast-import", "--quiet"], stdin=given, env=env, check=True)
    stream.unlink()
    git(env, path, "reset", "-q", "--hard", "main")


def call(method, payload):
    return cbor2.loads(core.call(*method, cbor2.dumps(payload)))


def clone_local(root, name):
    """Clones; gives the clone's path and the milliseconds its report says verification took."""
    answer = call(CLONE_LOCAL, {1: meta(root), 2: name, 3: None, 4: 0, 5: None, 6: None})
    assert answer[1][1][4] == OK, f"local clone failed: {answer[1][1]}"
    verified = re.search(r" in store, ([0-9]+) ms; family ", answer[1][1][6])
    assert verified, f"no verification time in {answer[1][1][6]}"
    return root.parent / f"{root.name}-{name}", int(verified.group(1))


def git_clone_serial(env, repos, target):
    git(env, target.parent, "clone", "-q", "--local", str(repos[0]), str(target))
    for i, repo in enumerate(repos[1:]):
        git(env, target.parent, "clone", "-q", "--local", str(repo), str(target / member_path(i)))


def git_clone_verified(env, repos, target):
    git_clone_serial(env, repos, target)
    cloned = [target] + [target / member_path(i) for i in range(len(repos) - 1)]
    for clone in cloned:
        git(env, clone, "fsck", "--no-progress", "--connectivity-only")


def git_clone_parallel(env, repos, target):
    git(env, target.parent, "clone", "-q", "--local", str(repos[0]), str(target))
    pairs = [f"{repo} {target / member_path(i)}" for i, repo in enumerate(repos[1:])]
    xargs(env, pairs, CORES, ["-n", "2"], ["git", "clone", "-q", "--local"])


def check_clone(env, repos, target):
    """Each cloned repository is connected and at its source's HEAD."""
    cloned = [target] + [target / member_path(i) for i in range(len(repos) - 1)]
    for source, clone in zip(repos, cloned):
        git(env, clone, "fsck", "--no-progress", "--connectivity-only")
        assert git(env, clone, "rev-parse", "HEAD") == git(env, source, "rev-parse", "HEAD"), f"{clone} differs"


def peak_mib():
    own = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    children = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    return f"peak RSS {own / 1024:.0f} MiB (children {children / 1024:.0f} MiB)"


def bench(env, base, label, repos, aim):
    root = repos[0]
    names = iter(f"c{i}" for i in range(1000))
    made, verification_ms = [], []

    def ours():
        path, ms = clone_local(root, next(names))
        made.append(path)
        verification_ms.append(ms)

    def clear():
        for path in made:
            shutil.rmtree(path, ignore_errors=True)
        made.clear()

    ours()
    check_clone(env, repos, made[-1])
    clear()
    t_ours = timed(ROUNDS, clear, ours)
    check_clone(env, repos, made[-1])
    clear()
    ours_peak = peak_mib()

    serial, parallel = base / "git-serial", base / "git-parallel"
    git_clone_serial(env, repos, serial)
    check_clone(env, repos, serial)
    git_clone_parallel(env, repos, parallel)
    check_clone(env, repos, parallel)
    t_serial = timed(ROUNDS, lambda: shutil.rmtree(serial, ignore_errors=True),
                     lambda: git_clone_serial(env, repos, serial))
    t_parallel = timed(ROUNDS, lambda: shutil.rmtree(parallel, ignore_errors=True),
                       lambda: git_clone_parallel(env, repos, parallel))
    verified = base / "git-verified"
    t_verified = timed(ROUNDS, lambda: shutil.rmtree(verified, ignore_errors=True),
                       lambda: git_clone_verified(env, repos, verified))
    shutil.rmtree(serial, ignore_errors=True)
    shutil.rmtree(parallel, ignore_errors=True)
    shutil.rmtree(verified, ignore_errors=True)
    stated = f"(aim <= {aim})"
    print(f"local clone {label}: time(clone)/time(git clone --local, one by one) = {t_ours / t_serial:.2f} "
          f"{stated}; against xargs -P {CORES} ratio {t_ours / t_parallel:.2f}; "
          f"{t_ours:.2f} s against {t_serial:.2f} s / {t_parallel:.2f} s; verification at least "
          f"{min(verification_ms)} ms of it; floor (git clone --local then git fsck --connectivity-only, one by "
          f"one) {t_verified:.2f} s, time(clone)/floor = {t_ours / t_verified:.2f}; {ours_peak}")


def main():
    with tempfile.TemporaryDirectory(prefix="qov-bench-local-clone-") as tmp:
        base = pathlib.Path(tmp)
        home = base / "home"
        home.mkdir()
        env = git_env(home)
        os.environ.update({k: env[k] for k in ("HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM")})
        print(f"local clone: {CORES} cores, load {' '.join(f'{x:.1f}' for x in os.getloadavg())}, best of {ROUNDS}")
        template_repo(env, base / "template", FILES, COMMITS)
        wide = workspace(env, base / "wide" / "ws", [base / "template"] * N)
        bench(env, base, f"N={N:3d} ({FILES} files, {COMMITS} commits each)", wide, aim=1.2)
        shutil.rmtree(base / "wide")

        deep_repository(env, base / "deep-member", LARGE_OBJECTS)
        deep = workspace(env, base / "deep" / "ws", [base / "deep-member"])
        bench(env, base, f"one member of {LARGE_OBJECTS} objects", deep, aim=1.5)


if __name__ == "__main__":
    main()
