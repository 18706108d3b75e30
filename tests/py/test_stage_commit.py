import cbor2

import qov._qov_core as core
from test_materialize import git, make_workspace, meta, private_git  # noqa: F401

STAGE = ("stage", "StageRequest", "StageResponse")
OK = 1


def cloned_workspace(tmp_path):
    """A workspace whose one member is cloned and carries a new file."""
    root = make_workspace(tmp_path, ["a"])
    git(tmp_path, "clone", "-q", str(tmp_path / "remotes" / "a.git"), str(root / "a"))
    (root / "a" / "new.txt").write_text("new\n")
    (root / "top.txt").write_text("top\n")
    return root


def test_stage_routes_pathspecs_to_the_owning_repositories(tmp_path):
    root = cloned_workspace(tmp_path)
    request = {1: meta(root), 2: str(root), 3: ["a/new.txt", "top.txt"], 4: None}
    answer = cbor2.loads(core.call(*STAGE, cbor2.dumps(request)))
    assert answer[1][1][4] == OK
    assert answer[1][2] == []
    assert git(root / "a", "diff", "--cached", "--name-only") == "new.txt"
    assert git(root, "diff", "--cached", "--name-only") == "top.txt"


COMMIT = ("commit", "CommitRequest", "CommitResponse")
NOOP = 2
ROOT = 0


def test_commit_after_stage_writes_trailers_and_then_finds_nothing_to_do(tmp_path):
    root = cloned_workspace(tmp_path)
    stage = {1: meta(root), 2: str(root), 3: [], 4: True}
    core.call(*STAGE, cbor2.dumps(stage))
    answer = cbor2.loads(core.call(*COMMIT, cbor2.dumps({1: meta(root), 2: "Ship it\n", 3: None, 4: None})))
    envelope = answer[1]
    assert envelope[1][4] == OK
    assert [row[1] for row in envelope[2]] == ["mem_a", "@root"]
    assert envelope[2][-1][10] == ROOT
    lines = git(root / "a", "log", "-1", "--format=%B").splitlines()
    assert lines[:2] == ["Ship it", ""]
    assert lines[2].startswith("QOV-Commit-ID: ") and lines[3] == "QOV-Workspace-ID: ws_py"
    assert git(root, "log", "-1", "--format=%B").splitlines() == lines
    assert git(root, "status", "--porcelain") == ""

    again = cbor2.loads(core.call(*COMMIT, cbor2.dumps({1: meta(root), 2: "again", 3: None, 4: None})))
    assert again[1][1][4] == NOOP
    assert again[1][1][6] == "No commit was created because no selected changes were staged."
    assert again[1][2] == []


TAG = ("tag", "TagRequest", "TagResponse")
TAG_CREATE, TAG_LIST = 0, 1


def tag_request(root, op, name=None):
    return cbor2.dumps({1: meta(root), 2: op, 3: name, 4: None, 5: None, 6: None, 7: None})


def test_tag_create_then_list_counts_the_members_having_it(tmp_path):
    root = cloned_workspace(tmp_path)
    created = cbor2.loads(core.call(*TAG, tag_request(root, TAG_CREATE, "v1")))
    assert created[1][1][4] == OK and created[2] is None
    assert git(root / "a", "tag", "--list") == "v1"
    listed = cbor2.loads(core.call(*TAG, tag_request(root, TAG_LIST)))
    assert listed[2] == [{1: "v1", 2: 1}]


PUSH = ("push", "PushRequest", "PushResponse")
REJECTED, MISSING_REMOTE = 3, 17


def test_push_publishes_a_member_and_refuses_a_root_without_remote(tmp_path):
    root = cloned_workspace(tmp_path)
    git(root / "a", "add", "new.txt")
    git(root / "a", "commit", "-q", "-m", "new")
    request = meta(root)
    request[4] = {1: None, 2: ["mem_a"], 3: [], 4: [], 5: []}
    answer = cbor2.loads(core.call(*PUSH, cbor2.dumps({1: request, 2: None, 3: None})))
    assert answer[1][1][4] == OK
    assert git(tmp_path / "remotes" / "a.git", "rev-parse", "main") == git(root / "a", "rev-parse", "HEAD")

    refused = cbor2.loads(core.call(*PUSH, cbor2.dumps({1: meta(root), 2: None, 3: None})))
    assert refused[1][1][4] == REJECTED
    assert refused[1][2][-1][1] == "@root"
    assert refused[1][2][-1][5][1] == MISSING_REMOTE


MEMBER_TARGET = 1


def test_events_about_the_workspace_root_carry_the_member_target_kind(tmp_path):
    root = cloned_workspace(tmp_path)
    git(tmp_path, "init", "-q", "--bare", str(tmp_path / "remotes" / "root.git"))
    git(root, "remote", "add", "origin", str(tmp_path / "remotes" / "root.git"))
    request = {1: meta(root), 2: None, 3: None}
    op = "op_" + request[1][1]
    core.submit(*PUSH, cbor2.dumps(request))
    core.operation_result(op)
    events = [cbor2.loads(event) for event in core.subscribe_events(op)]
    about_root = [event for event in events if event[7] == "@root"]
    assert [event[5] for event in about_root] == [1, 3]
    assert [(event[8], event[14]) for event in about_root] == [(".", MEMBER_TARGET)] * 2
    assert all(event[14] is None for event in events if event[7] is None)


REPO_SYNC = ("repo_sync", "RepoSyncRequest", "RepoSyncResponse")
ALREADY_MATCHES = "Repository metadata already matches local Git configuration; sync does not change worktree contents."


def test_repo_sync_records_a_new_remote_once(tmp_path):
    root = cloned_workspace(tmp_path)
    git(root / "a", "remote", "add", "upstream", "https://example.com/up/a.git")
    first = cbor2.loads(core.call(*REPO_SYNC, cbor2.dumps({1: meta(root), 2: None})))
    assert first[1][1][4] == OK
    assert "upstream" in (root / "qov.conf" / "qov.yml").read_text()
    second = cbor2.loads(core.call(*REPO_SYNC, cbor2.dumps({1: meta(root), 2: None})))
    assert second[1][1][4] == NOOP
    assert second[1][1][6] == ALREADY_MATCHES


PULL_HEAD = ("pull_head", "PullHeadRequest", "PullHeadResponse")
FAST_FORWARD_ONLY, FETCH_ONLY = 1, 0


def pull_request(root, sync):
    request = meta(root)
    request[5] = {1: None, 2: None, 3: sync, 4: None, 5: None, 6: None, 7: None, 8: None}
    return cbor2.dumps({1: request})


def test_pull_head_fetches_then_fast_forwards_a_member_behind_its_remote(tmp_path):
    root = make_workspace(tmp_path, ["a"])
    git(tmp_path, "clone", "-q", str(tmp_path / "remotes" / "a.git"), str(root / "a"))
    upstream = tmp_path / "upstream"
    git(tmp_path, "clone", "-q", str(tmp_path / "remotes" / "a.git"), str(upstream))
    (upstream / "later.txt").write_text("later\n")
    git(upstream, "add", "later.txt")
    git(upstream, "commit", "-q", "-m", "later")
    git(upstream, "push", "-q", "origin", "main")
    before = git(root / "a", "rev-parse", "HEAD")

    fetched = cbor2.loads(core.call(*PULL_HEAD, pull_request(root, FETCH_ONLY)))
    assert fetched[1][1][4] == OK
    assert fetched[1][2][0][6][4] == "fetched; not integrated (fetch-only)"
    assert git(root / "a", "rev-parse", "HEAD") == before

    pulled = cbor2.loads(core.call(*PULL_HEAD, pull_request(root, FAST_FORWARD_ONLY)))
    assert pulled[1][1][4] == OK
    assert [(row[1], row[4]) for row in pulled[1][2]] == [("mem_a", OK)]
    assert git(root / "a", "rev-parse", "HEAD") == git(upstream, "rev-parse", "HEAD")
    assert "later.txt" in git(root / "a", "ls-files")

    # The lock the pull wrote is staged, not committed: the root's only changes are the system's
    # own records, which the next pull of a root with a remote settles instead of refusing.
    assert git(root, "diff", "--cached", "--name-only").split() == ["qov.conf/markers/conf-integrity.yml",
                                                                 "qov.conf/qov.lock.yml"]
    git(tmp_path, "init", "-q", "--bare", str(tmp_path / "remotes" / "root.git"))
    git(root, "remote", "add", "origin", str(tmp_path / "remotes" / "root.git"))
    git(root, "push", "-q", "origin", "main")
    (upstream / "later.txt").write_text("later again\n")
    git(upstream, "commit", "-q", "-am", "later again")
    git(upstream, "push", "-q", "origin", "main")
    again = cbor2.loads(core.call(*PULL_HEAD, pull_request(root, FAST_FORWARD_ONLY)))
    assert again[1][1][4] == OK
    assert git(root / "a", "rev-parse", "HEAD") == git(upstream, "rev-parse", "HEAD")
    assert git(root, "diff", "--cached", "--name-only").split() == ["qov.conf/markers/conf-integrity.yml",
                                                                 "qov.conf/qov.lock.yml"]
    assert git(root / "a", "rev-parse", "HEAD") in (root / "qov.conf" / "qov.lock.yml").read_text()
