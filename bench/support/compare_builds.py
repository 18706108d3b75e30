"""Compares what two builds of the module answer and leave behind on the benchmarks' fixtures, so
that work done for speed can be shown to change no output: the merged history's records (full and
first page), the diff summary and patch records, materialize / init_from_sources /
clone_workspace over plain paths and file:// URLs (answers, and each repository's refs, HEAD,
configuration, index, status, object set and fsck), a pull across members and its refusal of an
edited member, then stage, commit and tag across members,
a branch create with switch and a stash push and pop across them, then repo sync before and after
remotes are changed by hand, and the tag list once a member holds a tag that names nothing.

    /usr/bin/python3 bench/support/compare_builds.py OLD_BUILD_DIR NEW_BUILD_DIR

Each build runs in a process of its own over fixtures made afresh at one place with fixed dates and
request ids, so that both see the same bytes. Three things differ from run to run by design and
are evened out before the comparison: the transport attempts of members cloned side by side (listed
in the order they began, which varies), the workspace commit's id, drawn at random, with the object
ids and digests that name it after the commit, and the time a stash bundle records it was made at. Prints the first difference and exits 1, or says the
outputs are equal."""

import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import uuid

HERE = pathlib.Path(__file__).resolve().parent
BENCH = HERE.parent
# Where a dump builds its fixtures: the same for both builds of one comparison (paths are part of
# the outputs), and its own for every comparison, so that two can run at once.
PLACE = None
COMMIT_ID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")
OBJECT_ID = re.compile(r"\b[0-9a-f]{64}\b|\b[0-9a-f]{40}\b")
AFTER_COMMIT = "== commit\n"
CREATED_AT = re.compile(r"unix-ms:[0-9]+")


def dump(build, out_path, place):
    """Runs in the child: imports the build's module and writes every output, labelled."""
    global PLACE
    PLACE = pathlib.Path(place)
    sys.path.insert(0, str(pathlib.Path(build).resolve() / "python"))
    sequence = [0]

    def fixed_uuid():
        sequence[0] += 1
        return uuid.UUID(int=sequence[0])

    uuid.uuid4 = fixed_uuid
    os.environ.update(QOV_BUILD_DIR=str(build), QOV_BENCH_LOG_MEMBERS="12", QOV_BENCH_LOG_COMMITS="400")
    sys.path.insert(0, str(BENCH))
    import cbor2
    import qov._qov_core as core
    import diff as diff_bench
    import log as log_bench
    from support.fixtures import bare_remotes, commit_workspace, git, git_env, member_path, template_repo

    shutil.rmtree(PLACE, ignore_errors=True)
    PLACE.mkdir()
    home = PLACE / "home"
    home.mkdir()
    env = git_env(home)
    env.update(GIT_AUTHOR_DATE="1700000000 +0000", GIT_COMMITTER_DATE="1700000000 +0000")
    os.environ.update({k: v for k, v in env.items() if k.startswith(("GIT_", "HOME"))})
    out = open(out_path, "w", encoding="utf-8")

    def emit(label, value):
        out.write(f"== {label}\n{value!r}\n")

    def call(method, request, response, payload):
        return cbor2.loads(core.call(method, request, response, cbor2.dumps(payload)))

    def meta(root=None, caller=None, members=None):
        selection = None if members is None else {1: None, 2: members, 3: [], 4: [], 5: []}
        return {1: "cmp-" + uuid.uuid4().hex, 2: "qov.protocol/v0",
                3: None if root is None else {1: str(root), 2: None}, 4: selection, 5: None, 6: None, 7: None,
                8: None, 9: None if caller is None else {1: str(caller)}}

    def run_git(repo, *args, check=True):
        return subprocess.run(["git", "-C", str(repo), *args], env=env, capture_output=True, check=check)

    def state(label, repo):
        emit(label + " refs", run_git(repo, "for-each-ref", "--format=%(refname) %(objectname) %(upstream)").stdout)
        symbolic = run_git(repo, "symbolic-ref", "-q", "HEAD", check=False)
        emit(label + " HEAD", symbolic.stdout if symbolic.returncode == 0 else run_git(repo, "rev-parse", "HEAD").stdout)
        emit(label + " HEAD moves", run_git(repo, "log", "-g", "--format=%gs", "HEAD", check=False).stdout)
        emit(label + " config", run_git(repo, "config", "--local", "--list").stdout)
        emit(label + " index", run_git(repo, "ls-files", "-s").stdout)
        emit(label + " status", run_git(repo, "status", "--porcelain=v2", "--branch", "--untracked-files=all",
                                        "--ignored").stdout)
        emit(label + " objects", hashlib.sha256(run_git(repo, "rev-list", "--objects", "--all").stdout).hexdigest())
        emit(label + " fsck", run_git(repo, "fsck", "--no-dangling", check=False).returncode)

    # The merged history: every record's bytes, the first ones decoded so that a difference shows.
    root, _ = log_bench.make_workspace(PLACE, env)
    for label, options in (("full history", {1: 0}), ("first page", None)):
        request_options = None if options is None else {key: options.get(key) for key in range(1, 11)}
        log_meta = {1: "cmp-log", 2: "qov.protocol/v0", 3: {1: str(root), 2: None},
                    4: {1: None, 2: [f"mem_{m:03}" for m in range(log_bench.MEMBERS)], 3: [], 4: [], 5: []},
                    5: None, 6: None, 7: None, 8: None, 9: None}
        answer = cbor2.loads(core.call(*log_bench.LOG, cbor2.dumps({1: log_meta, 2: None, 3: [], 4: [],
                                                                    5: request_options, 6: None})))
        log_id, answer[2][1] = answer[2][1], "<log id>"
        emit(f"log {label}", answer)
        cursor, digest, count = None, hashlib.sha256(), 0
        while True:
            batch, cursor, delivery = core.log_output_read(log_id, cursor=cursor, max_records=1024)
            for raw in batch:
                digest.update(len(raw).to_bytes(8, "big") + raw)
                count += 1
                if count <= 3:
                    emit(f"log {label} record {count}", cbor2.loads(raw))
            if delivery == "eof":
                break
        core.log_output_release(log_id)
        emit(f"log {label} records", (count, digest.hexdigest()))

    # The diff: the summary and every patch record.
    diff_root, _ = diff_bench.make_workspace(PLACE, env, 6, 30, 10)
    emit("diff summary", diff_bench.diff_call(diff_root, 2))
    manifest = diff_bench.diff_call(diff_root, 0)
    stream, manifest[5][1] = manifest[5][1], "<log id>"
    emit("diff patch manifest", manifest)
    emit("diff patch records", diff_bench.read_stream(stream))

    # Clones of members and of a whole workspace, over plain paths and file:// URLs.
    template = PLACE / "template"
    head = template_repo(env, template, 60, 6)
    remotes = bare_remotes(env, PLACE, template, 4)
    for label, urls in (("path", [str(r) for r in remotes]), ("file", [r.as_uri() for r in remotes])):
        workspace = PLACE / f"materialized-{label}"
        workspace.mkdir()
        git(env, workspace, "init", "-q", "-b", "main")
        commit_workspace(env, workspace, head, urls)
        emit(f"materialize {label}", call("materialize", "MaterializeRequest", "MaterializeResponse",
                                          {1: meta(workspace), 2: {1: 0, 2: None, 3: None}}))
        for i in range(len(urls)):
            state(f"materialize {label} m{i}", workspace / member_path(i))
        initialized = PLACE / f"init-{label}"
        sources = [{1: url, 2: member_path(i), 3: None, 4: None} for i, url in enumerate(urls)]
        emit(f"init {label}", call("init_from_sources", "InitFromSourcesRequest", "InitFromSourcesResponse",
                                   {1: meta(caller=PLACE), 2: str(initialized), 3: sources, 4: None, 5: "ws_cmp"}))
        for i in range(len(urls)):
            state(f"init {label} m{i}", initialized / member_path(i))
        state(f"init {label} root", initialized)
        origin = PLACE / f"origin-{label}"
        origin.mkdir()
        git(env, origin, "init", "-q", "-b", "main")
        commit_workspace(env, origin, head, urls)
        root_remote = PLACE / f"roots-{label}" / "ws.git"
        git(env, PLACE, "clone", "-q", "--bare", "--no-local", str(origin), str(root_remote))
        target = PLACE / f"cloned-{label}"
        emit(f"clone_workspace {label}",
             call("clone_workspace", "CloneWorkspaceRequest", "CloneWorkspaceResponse",
                  {1: meta(caller=PLACE), 2: str(root_remote) if label == "path" else root_remote.as_uri(),
                   3: str(target)}))
        for i in range(len(urls)):
            state(f"clone_workspace {label} m{i}", target / member_path(i))
        state(f"clone_workspace {label} root", target)

    # Pull across members behind their own remotes: every member fast-forwarded, one of them first put
    # back from a fast-forward cut short inside its checkout (the fetched commit's files over its
    # unmoved branch); then a refusal, a member edited by hand.
    import pull as pull_bench
    pulled = PLACE / "pull"
    pulled.mkdir()
    pull_base, _ = pull_bench.template_repo(env, pulled / "template")
    pull_root = pull_bench.workspace(env, pulled, 4, pulled / "template", pull_base)
    pull_bench.rewind(env, pull_root, 4, pull_base)
    git(env, pull_root / member_path(1), "fetch", "-q", "origin")
    git(env, pull_root / member_path(1), "read-tree", "-m", "-u", "HEAD", "origin/main")
    emit("pull", call("pull_head", "PullHeadRequest", "PullHeadResponse", {1: meta(pull_root)}))
    for i in range(4):
        state(f"pulled m{i}", pull_root / member_path(i))
    state("pulled root", pull_root)
    emit("pulled lock", (pull_root / "qov.conf/qov.lock.yml").read_text())
    pull_bench.rewind(env, pull_root, 4, pull_base)
    (pull_root / member_path(2) / "file3.txt").write_text("edited by hand\n")
    try:
        emit("pull refused", call("pull_head", "PullHeadRequest", "PullHeadResponse", {1: meta(pull_root)}))
    except RuntimeError as error:
        # The members are read side by side, so their transport attempts are listed in the order
        # they began, as for every answer (see `evened`).
        refused_meta = cbor2.loads(error.response_meta_cbor)
        refused_meta[8] = sorted(refused_meta[8] or [], key=repr)
        emit("pull refused", (error.code, error.member_id, error.member_path, error.detail, str(error), refused_meta))
    for i in range(4):
        state(f"refused m{i}", pull_root / member_path(i))

    # Stage, commit and tag across the members materialized from plain paths.
    workspace = PLACE / "materialized-path"
    for i in range(len(remotes)):
        (workspace / member_path(i) / "dir1" / "file1.txt").write_text(f"edited {i}\n")
        (workspace / member_path(i) / f"new{i}.txt").write_text("new\n")
    emit("stage", call("stage", "StageRequest", "StageResponse", {1: meta(workspace), 2: str(workspace), 3: [], 4: True}))
    for i in range(len(remotes)):
        state(f"staged m{i}", workspace / member_path(i))
    out.write(AFTER_COMMIT)
    out.write(repr(call("commit", "CommitRequest", "CommitResponse",
                        {1: meta(workspace), 2: "cmp commit", 3: None, 4: None})) + "\n")
    for i in range(len(remotes)):
        member = workspace / member_path(i)
        emit(f"committed m{i}", git(env, member, "log", "-1", "--format=%an %ae %at %cn %ce %ct%n%B"))
        # Trees name no commit, so they stay unmasked below.
        emit(f"committed m{i} tree", "tree " + git(env, member, "rev-parse", "HEAD^{tree}"))
        emit(f"committed m{i} index", git(env, member, "ls-files", "-s"))
    emit("committed root", git(env, workspace, "log", "-1", "--format=%an %ae %at%n%B"))
    emit("committed root manifest", git(env, workspace, "show", "HEAD:qov.conf/qov.yml"))
    emit("committed root lock", git(env, workspace, "show", "HEAD:qov.conf/qov.lock.yml"))
    ids = [f"mem_{i:04d}" for i in range(len(remotes))]
    for label, name, message in (("lightweight", "cmp-tag", None), ("annotated", "cmp-tag2", "a message")):
        emit(f"tag {label}", call("tag", "TagRequest", "TagResponse",
                                  {1: meta(workspace, members=ids), 2: 0, 3: name, 4: message, 5: None, 6: None,
                                   7: None}))
    emit("tag list", call("tag", "TagRequest", "TagResponse",
                          {1: meta(workspace, members=ids), 2: 1, 3: None, 4: None, 5: None, 6: None, 7: None}))
    for i in range(len(remotes)):
        state(f"tagged m{i}", workspace / member_path(i))

    # Branch create with switch, then a stash of a few changes pushed and popped, across the members.
    emit("branch create", call("branch", "BranchRequest", "BranchResponse",
                               {1: meta(workspace, members=ids), 2: 1, 3: "cmp-branch", 4: None, 5: True}))
    for i in range(len(remotes)):
        state(f"switched m{i}", workspace / member_path(i))
    for i in range(len(remotes)):
        (workspace / member_path(i) / "dir1" / "file1.txt").write_text(f"stashed {i}\n")
    stash_request = {1: meta(workspace, members=ids), 2: 0, 3: "stash_cmp", 4: None, 5: None, 6: None, 7: None, 8: None}
    emit("stash push", call("stash", "StashRequest", "StashResponse", stash_request))
    emit("stash bundle", (workspace / ".qov/stash/bundles/stash_cmp.yaml").read_text())
    for i in range(len(remotes)):
        state(f"stashed m{i}", workspace / member_path(i))
    emit("stash pop", call("stash", "StashRequest", "StashResponse", {**stash_request, 1: meta(workspace), 2: 3}))
    for i in range(len(remotes)):
        state(f"popped m{i}", workspace / member_path(i))

    # Repo sync: recorded, then after a remote URL changed and a remote added by hand, then a noop;
    # and the tag list once a member holds a tag that names nothing.
    for label, by_hand in (("first", None),
                           ("changed", lambda: (git(env, workspace / member_path(0), "remote", "set-url", "origin",
                                                    "https://example.com/moved/m0.git"),
                                                git(env, workspace / member_path(1), "remote", "add", "mirror",
                                                    "https://example.com/mirror/m1.git"))),
                           ("again", None)):
        if by_hand:
            by_hand()
        emit(f"repo sync {label}", call("repo_sync", "RepoSyncRequest", "RepoSyncResponse", {1: meta(workspace), 2: None}))
        emit(f"repo sync {label} manifest", (workspace / "qov.conf/qov.yml").read_text())
    git(env, workspace / member_path(0), "symbolic-ref", "refs/tags/dangling", "refs/heads/nowhere")
    emit("tag list with a dangling tag", call("tag", "TagRequest", "TagResponse",
                                              {1: meta(workspace, members=ids), 2: 1, 3: None, 4: None, 5: None,
                                               6: None, 7: None}))
    out.close()
    shutil.rmtree(PLACE, ignore_errors=True)


def evened(text):
    """The dump with what differs by design made equal; see the module's text."""
    import ast
    lines = []
    for line in text.splitlines(keepends=True):
        if line.startswith("{1: {1: {"):
            answer = ast.literal_eval(line)
            header = answer[1][1]
            if isinstance(header, dict) and isinstance(header.get(8), list):
                header[8] = sorted(header[8], key=repr)
            line = repr(answer) + "\n"
        lines.append(line)
    before, found, after = "".join(lines).partition(AFTER_COMMIT)
    after = COMMIT_ID.sub("<workspace commit id>", after)
    after = CREATED_AT.sub("unix-ms:<now>", after)
    after = "\n".join(line if line.startswith("'tree ") else OBJECT_ID.sub("<id>", line) for line in after.split("\n"))
    return before + found + after


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--dump":
        dump(sys.argv[2], sys.argv[3], sys.argv[4])
        return 0
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    with tempfile.TemporaryDirectory(prefix="qov-compare-") as tmp:
        dumps = []
        for build in sys.argv[1:]:
            out = pathlib.Path(tmp) / f"dump{len(dumps)}"
            subprocess.run([sys.executable, __file__, "--dump", build, str(out), str(pathlib.Path(tmp) / "place")],
                           check=True)
            dumps.append(evened(out.read_text(encoding="utf-8")))
    old, new = (d.splitlines() for d in dumps)
    sections = sum(1 for line in old if line.startswith("== "))
    for number, (a, b) in enumerate(zip(old, new), 1):
        if a != b:
            print(f"line {number} differs:\n  old: {a[:400]}\n  new: {b[:400]}")
            return 1
    if len(old) != len(new):
        print(f"the dumps differ in length: {len(old)} and {len(new)} lines")
        return 1
    print(f"compare_builds: equal in all {sections} outputs ({len(dumps[0])} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
