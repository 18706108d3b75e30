"""Side by side, over the same fixtures:
- `init_from_sources` of N sources against `git clone` of the same URLs with xargs -P8;
- `clone_workspace` of a root with N members against `git clone` of the root followed by the
  members' clones with xargs -P8;
both once with plain paths (both sides may hard-link) and once with file:// URLs, every member
checked at its commit afterwards; then `remote_identity` show over M members against
`git config --get remote.origin.qovSshIdentity` per member with xargs -P<cores>.
Prints time(system)/time(git) with the core count."""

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

N = int(os.environ.get("QOV_BENCH_CLONE_MEMBERS", "32"))
IDENTITY_MEMBERS = int(os.environ.get("QOV_BENCH_IDENTITY_MEMBERS", "100"))
FILES = int(os.environ.get("QOV_BENCH_MATERIALIZE_FILES", "300"))
COMMITS = int(os.environ.get("QOV_BENCH_MATERIALIZE_COMMITS", "40"))
ROUNDS = int(os.environ.get("QOV_BENCH_ROUNDS", "3"))
CLONE_JOBS = 8
CORES = os.cpu_count() or 1
IDENTITY_KEY = "remote.origin.qovSshIdentity"


def meta(caller, root=None):
    workspace = None if root is None else {1: str(root), 2: None}
    return {1: "bench-" + uuid.uuid4().hex, 2: "qov.protocol/v0", 3: workspace, 4: None, 5: None, 6: None,
            7: None, 8: None, 9: {1: str(caller)}}


def call(method, request, response, payload):
    return cbor2.loads(core.call(method, request, response, cbor2.dumps(payload)))


def run_init(caller, root, urls):
    sources = [{1: url, 2: member_path(i), 3: None, 4: None} for i, url in enumerate(urls)]
    answer = call("init_from_sources", "InitFromSourcesRequest", "InitFromSourcesResponse",
                  {1: meta(caller), 2: str(root), 3: sources, 4: None, 5: "ws_bench"})
    assert answer[1][1][4] == 1 and len(answer[1][2]) == len(urls), "init from sources failed"


def run_clone_workspace(caller, url, target):
    answer = call("clone_workspace", "CloneWorkspaceRequest", "CloneWorkspaceResponse",
                  {1: meta(caller), 2: url, 3: str(target)})
    assert answer[1][1][4] == 1, "clone workspace failed"
    return answer


def run_identity(root, op, key=None):
    answer = call("remote_identity", "RemoteIdentityRequest", "RemoteIdentityResponse",
                  {1: meta(root, root), 2: "origin", 3: op, 4: key})
    assert answer[1][1][4] == 1, "remote identity failed"
    return answer


def check_members(env, root, n, head):
    for i in range(n):
        member = root / member_path(i)
        assert git(env, member, "rev-parse", "HEAD") == head, f"{member} is not at {head}"


def fresh(*paths):
    def prepare():
        for path in paths:
            shutil.rmtree(path, ignore_errors=True)
    return prepare


def git_clone_members(env, urls, into):
    pairs = [f"{url} {into / member_path(i)}" for i, url in enumerate(urls)]
    xargs(env, pairs, CLONE_JOBS, ["-n", "2"], ["git", "clone", "-q"])


def bench_init(env, base, head, label, urls):
    root, clones = base / "init-ws", base / "git-clones"
    run_init(base, root, urls)
    check_members(env, root, len(urls), head)
    t_init = timed(ROUNDS, fresh(root), lambda: run_init(base, root, urls))
    check_members(env, root, len(urls), head)
    t_git = timed(ROUNDS, fresh(clones), lambda: git_clone_members(env, urls, clones))
    check_members(env, clones, len(urls), head)
    print(f"init_from_sources N={len(urls):4d} ({label:7s}): time(init)/time(git clone) = {t_init / t_git:.2f}")
    fresh(root, clones)()


def bench_clone_workspace(env, base, head, label, urls):
    """The workspace's root is published as a bare remote; its manifest records `urls`."""
    origin = base / "origin-ws"
    origin.mkdir()
    git(env, origin, "init", "-q", "-b", "main")
    commit_workspace(env, origin, head, urls)
    root_remote = base / "roots" / "ws.git"
    git(env, base, "clone", "-q", "--bare", "--no-local", str(origin), str(root_remote))
    root_url = str(root_remote) if label == "path" else root_remote.as_uri()
    target, clones = base / "cloned-ws", base / "git-ws"

    def git_clone_workspace():
        git(env, base, "clone", "-q", root_url, str(clones))
        git_clone_members(env, urls, clones)

    answer = (fresh(target)(), run_clone_workspace(base, root_url, target))[1]
    assert len(answer[1][2]) == len(urls), "clone workspace left members out"
    check_members(env, target, len(urls), head)
    t_clone = timed(ROUNDS, fresh(target), lambda: run_clone_workspace(base, root_url, target))
    check_members(env, target, len(urls), head)
    t_git = timed(ROUNDS, fresh(clones), git_clone_workspace)
    check_members(env, clones, len(urls), head)
    print(f"clone_workspace   N={len(urls):4d} ({label:7s}): time(clone)/time(git clone) = {t_clone / t_git:.2f}")
    fresh(origin, base / "roots", target, clones)()


def bench_identity(env, base):
    """A workspace of small members, each with an identity set on origin."""
    small = base / "small"
    small_head = template_repo(env, small, 1, 1)
    urls = [str(small)] * IDENTITY_MEMBERS
    root = base / "identity-ws"
    run_init(base, root, urls)
    key = base / "home" / "id_bench"
    key.write_text("not a key\n")
    set_answer = run_identity(root, 1, str(key))
    assert len(set_answer[2]) == IDENTITY_MEMBERS, "remote identity set left members out"
    check_members(env, root, IDENTITY_MEMBERS, small_head)

    shown = run_identity(root, 0)
    assert [entry[4] for entry in shown[2]] == [str(key)] * IDENTITY_MEMBERS, "remote identity show is wrong"
    repos = [str(root / member_path(i)) for i in range(IDENTITY_MEMBERS)]
    t_show = timed(ROUNDS, lambda: None, lambda: run_identity(root, 0))
    t_git = timed(ROUNDS, lambda: None,
                  lambda: xargs(env, repos, CORES, ["-I{}"], ["git", "-C", "{}", "config", "--get", IDENTITY_KEY]))
    print(f"remote_identity   M={IDENTITY_MEMBERS:4d} (show   ): time(show)/time(git config) = {t_show / t_git:.2f}")


def main():
    with tempfile.TemporaryDirectory(prefix="qov-bench-clone-members-") as tmp:
        base = pathlib.Path(tmp)
        home = base / "home"
        home.mkdir()
        env = git_env(home)
        os.environ.update({k: env[k] for k in ("HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM")})
        head = template_repo(env, base / "template", FILES, COMMITS)
        print(f"clone members: {CORES} cores, {FILES} files and {COMMITS} commits per member, git clone over "
              f"xargs -P {CLONE_JOBS}, git config over xargs -P {CORES}, best of {ROUNDS}")
        bare = bare_remotes(env, base, base / "template", N)
        for label, urls in (("path", [str(p) for p in bare]), ("file://", [p.as_uri() for p in bare])):
            bench_init(env, base, head, label, urls)
            bench_clone_workspace(env, base, head, label, urls)
        shutil.rmtree(base / "remotes")
        bench_identity(env, base)


if __name__ == "__main__":
    main()
