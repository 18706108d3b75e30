"""Side by side over one materialized workspace of N members with a few changed files each:
`stage` (everything) and `commit` against `git add -A` and `git commit` per member, run both with
xargs -P<cores> and one member after another; `push` of every member to its local bare remote
against `git push` per member with xargs -P8; `tag` create and list against `git tag` per member
with xargs -P<cores>, and create against one `git tag` after another (the floor its order sets);
`commit` also against the floor its order sets: git alone, a window of `git commit -F -` started
ahead and each handed its message once the one before it has exited;
and `repo_sync` when nothing changed (a read) against `git remote -v` per member with
xargs -P<cores>. Heads and remote refs are checked after each side. Prints
time(system)/time(git) for each N, with the aim beside each ratio."""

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

SIZES = [int(n) for n in os.environ.get("QOV_BENCH_COMMIT_PUSH_SIZES", "32,100").split(",")]
FILES = int(os.environ.get("QOV_BENCH_COMMIT_PUSH_FILES", "200"))
CHANGED = int(os.environ.get("QOV_BENCH_COMMIT_PUSH_CHANGED", "3"))
ROUNDS = int(os.environ.get("QOV_BENCH_ROUNDS", "3"))
PUSH_JOBS = 8
CORES = len(os.sched_getaffinity(0))
OK, NOOP = 1, 2


def template_repo(env, path):
    path.mkdir(parents=True)
    git(env, path, "init", "-q", "-b", "main")
    for i in range(FILES):
        sub = path / f"dir{i % 10}"
        sub.mkdir(exist_ok=True)
        (sub / f"file{i}.txt").write_text(f"line {i}\n" * 20)
    git(env, path, "add", "-A")
    git(env, path, "commit", "-q", "-m", "initial")
    return git(env, path, "rev-parse", "HEAD")


def meta(root, members=None):
    selection = None if members is None else {1: False, 2: members, 3: [], 4: [], 5: []}
    return {1: "bench-" + uuid.uuid4().hex, 2: "qov.protocol/v0", 3: None, 4: selection, 5: None, 6: None,
            7: None, 8: None, 9: {1: str(root)}}


def call(method, request_message, response_message, request):
    return cbor2.loads(core.call(method, request_message, response_message, cbor2.dumps(request)))


def aggregate(answer):
    return answer[1][1][4]


def xargs(env, lines, jobs, command):
    listing = "".join(f"{line}\n" for line in lines).encode()
    subprocess.run(["xargs", "-P", str(jobs), "-I{}", *command], input=listing, env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def started_ahead_in_order(env, repos, command, message, window):
    """Git alone in the order a batch of commits must keep: a window of `git ... -F -` processes is
    started ahead, each waiting for its message, and each is handed its message once the one before
    it has exited. Nothing done in order can go faster than this."""
    waiting = []

    def start(repo):
        waiting.append(subprocess.Popen(["git", "-C", repo, *command], env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    for repo in repos[:window]:
        start(repo)
    for i in range(len(repos)):
        child = waiting[i]
        child.communicate(message)
        assert child.returncode == 0, f"{repos[i]}: git {command[0]} failed"
        if i + window < len(repos):
            start(repos[i + window])


def one_by_one(env, repos, command):
    for repo in repos:
        subprocess.run(["git", "-C", repo, *command], env=env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


class Clock:
    """Best of ROUNDS for each named side; `prepare` runs untimed before every round and `check`
    after it, so each round starts from the same kind of state and is proven to have done the work."""

    def __init__(self):
        self.best = {}

    def time(self, name, prepare, fn, check=lambda: None):
        for _ in range(ROUNDS):
            prepare()
            start = time.perf_counter()
            fn()
            elapsed = time.perf_counter() - start
            check()
            self.best[name] = min(self.best.get(name, elapsed), elapsed)

    def ratio(self, ours, theirs):
        return self.best[ours] / self.best[theirs]


def main():
    with tempfile.TemporaryDirectory(prefix="qov-bench-commit-push-") as tmp:
        base = pathlib.Path(tmp)
        home = base / "home"
        home.mkdir()
        env = git_env(home)
        os.environ.update({k: env[k] for k in ("HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM", "GIT_AUTHOR_NAME",
                                               "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL")})
        head = template_repo(env, base / "template")
        print(f"commit_push: {CORES} cores, {FILES} files per member, {CHANGED} changed per round, best of {ROUNDS}")
        for n in SIZES:
            remotes = []
            for i in range(n):
                remote = base / "remotes" / f"m{i:04d}.git"
                git(env, base, "clone", "-q", "--bare", "--no-local", str(base / "template"), str(remote))
                remotes.append(remote)
            root = base / f"ws{n}"
            root.mkdir()
            git(env, root, "init", "-q", "-b", "main")
            commit_workspace(env, root, head, [str(r) for r in remotes])
            materialized = call("materialize", "MaterializeRequest", "MaterializeResponse",
                                {1: meta(root), 2: {1: 0, 2: None, 3: None}})
            assert aggregate(materialized) == OK, "materialize failed"
            repos = [str(root / member_path(i)) for i in range(n)]
            ids = [f"mem_{i:04d}" for i in range(n)]
            clock = Clock()
            edits = iter(range(10**9))

            def change_files():
                k = next(edits)
                for repo in repos:
                    for f in range(CHANGED):
                        i = (k * CHANGED + f) % FILES
                        (pathlib.Path(repo) / f"dir{i % 10}" / f"file{i}.txt").write_text(f"line {i} edit {k}\n")

            def heads():
                return [git(env, repo, "rev-parse", "HEAD") for repo in repos]

            def staged_everywhere():
                for repo in repos:
                    assert git(env, repo, "diff", "--cached", "--name-only"), f"{repo}: nothing staged"

            def committed_everywhere(before):
                def check():
                    after = heads()
                    assert all(a != b for a, b in zip(after, before[0])), "a member did not commit"
                    for repo in repos:
                        assert not git(env, repo, "status", "--porcelain"), f"{repo} is not clean"
                return check

            def stage():
                assert aggregate(call("stage", "StageRequest", "StageResponse",
                                      {1: meta(root), 2: str(root), 3: [], 4: True})) == OK

            def commit():
                assert aggregate(call("commit", "CommitRequest", "CommitResponse",
                                      {1: meta(root), 2: "bench commit", 3: None, 4: None})) == OK

            # Stage: each side stages the same kind of change; the commit that follows is untimed.
            def git_commit_all():
                one_by_one(env, repos, ["commit", "-q", "-m", "bench commit"])

            for name, fn in (("stage", stage),
                             ("git add -P", lambda: xargs(env, repos, CORES, ["git", "-C", "{}", "add", "-A"])),
                             ("git add -1", lambda: one_by_one(env, repos, ["add", "-A"]))):
                clock.time(name, change_files, fn, lambda: (staged_everywhere(), git_commit_all()))

            # Commit: every member has a staged change before the timed part.
            before = [None]

            def staged_change():
                change_files()
                one_by_one(env, repos, ["add", "-A"])
                before[0] = heads()

            for name, fn in (("commit", commit),
                             ("git commit -P", lambda: xargs(env, repos, CORES,
                                                             ["git", "-C", "{}", "commit", "-q", "-m", "bench commit"])),
                             ("git commit -1", git_commit_all),
                             ("git commit ahead", lambda: started_ahead_in_order(
                                 env, repos, ["commit", "-q", "-F", "-"], b"bench commit", CORES))):
                clock.time(name, staged_change, fn, committed_everywhere(before))

            # Push: every member has a new commit its remote lacks.
            def unpushed_commit():
                staged_change()
                git_commit_all()

            def remote_has_heads():
                for repo, remote in zip(repos, remotes):
                    assert git(env, remote, "rev-parse", "main") == git(env, repo, "rev-parse", "HEAD"), \
                        f"{remote} does not hold the member's head"

            def push():
                assert aggregate(call("push", "PushRequest", "PushResponse", {1: meta(root, ids), 2: None, 3: None})) == OK

            clock.time("push", unpushed_commit, push, remote_has_heads)
            clock.time("git push -P8", unpushed_commit,
                       lambda: xargs(env, repos, PUSH_JOBS, ["git", "-C", "{}", "push", "-q", "origin", "main"]),
                       remote_has_heads)

            # Tags: create a fresh name each round, then list.
            tag_names = iter(f"bench-{k}" for k in range(10**9))
            current = [None]

            def next_tag():
                current[0] = next(tag_names)

            def tagged_everywhere():
                for repo in repos:
                    assert git(env, repo, "tag", "-l", current[0]) == current[0], f"{repo} lacks {current[0]}"

            def tag_create():
                assert aggregate(call("tag", "TagRequest", "TagResponse",
                                      {1: meta(root, ids), 2: 0, 3: current[0], 4: None, 5: None, 6: None, 7: None})) == OK

            def tag_list():
                listed = call("tag", "TagRequest", "TagResponse",
                              {1: meta(root, ids), 2: 1, 3: None, 4: None, 5: None, 6: None, 7: None})
                assert all(info[2] == n for info in listed[2]), "a tag is not counted in every member"

            clock.time("tag create", next_tag, tag_create, tagged_everywhere)
            clock.time("git tag -P", next_tag, lambda: xargs(env, repos, CORES, ["git", "-C", "{}", "tag", current[0]]),
                       tagged_everywhere)
            # The order the tags must be made in sets a floor: one `git tag` after another.
            clock.time("git tag -1", next_tag, lambda: one_by_one(env, repos, ["tag", current[0]]), tagged_everywhere)
            clock.time("tag list", lambda: None, tag_list)
            clock.time("git tag -l -P", lambda: None, lambda: xargs(env, repos, CORES, ["git", "-C", "{}", "tag", "-l"]))

            def repo_sync():
                answer = call("repo_sync", "RepoSyncRequest", "RepoSyncResponse", {1: meta(root), 2: None})
                assert aggregate(answer) == NOOP, answer[1][1]

            # The fixture's manifest lacks what sync records on its first run; from then on it is a read.
            call("repo_sync", "RepoSyncRequest", "RepoSyncResponse", {1: meta(root), 2: None})
            clock.time("repo sync", lambda: None, repo_sync)
            clock.time("git remote -v -P", lambda: None,
                       lambda: xargs(env, repos, CORES, ["git", "-C", "{}", "remote", "-v"]))

            for label, ours, theirs, aim in (
                    ("stage / git add -A, xargs -P", "stage", "git add -P", 1.0),
                    ("stage / git add -A, one by one", "stage", "git add -1", None),
                    ("commit / git commit, xargs -P", "commit", "git commit -P", None),
                    ("commit / git commit, one by one", "commit", "git commit -1", 1.2),
                    ("commit / ordered floor (git ahead)", "commit", "git commit ahead", 1.25),
                    ("  floor: git ahead / git commit -P", "git commit ahead", "git commit -P", None),
                    ("push / git push, xargs -P8", "push", "git push -P8", 1.2),
                    ("tag create / git tag, xargs -P", "tag create", "git tag -P", None),
                    ("tag create / ordered floor (git tag -1)", "tag create", "git tag -1", 1.25),
                    ("  floor: git tag -1 / git tag -P", "git tag -1", "git tag -P", None),
                    ("tag list / git tag -l, xargs -P", "tag list", "git tag -l -P", 0.5),
                    ("repo sync / git remote -v, xargs -P", "repo sync", "git remote -v -P", 0.5)):
                goal = f"  (aim <= {aim})" if aim else ""
                print(f"commit_push N={n:4d}: {label:40s} = {clock.ratio(ours, theirs):.2f}{goal}")
            shutil.rmtree(root)
            shutil.rmtree(base / "remotes")


if __name__ == "__main__":
    main()
