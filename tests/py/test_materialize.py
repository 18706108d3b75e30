import shutil
import subprocess
import uuid

import cbor2
import pytest

import qov._qov_core as core

MATERIALIZE = ("materialize", "MaterializeRequest", "MaterializeResponse")
PULL_SNAPSHOT = ("pull_snapshot", "PullSnapshotRequest", "PullSnapshotResponse")
SNAPSHOT = ("snapshot", "SnapshotRequest", "SnapshotResponse")
LIST_SNAPSHOTS = ("list_snapshots", "ListSnapshotsRequest", "ListSnapshotsResponse")
ACTION_MATERIALIZE, ACTION_PULL_SNAPSHOT = 4, 9
ACCEPTED, OK, FAILED = 0, 1, 5
GIT_COMMAND_FAILED = 23
MATCHES = 1
TARGET_LOCK, TARGET_SNAPSHOT = 0, 2
CLONE = 0  # the transport operation of a clone attempt

MANIFEST_HEAD = "schema: qov.workspace/v0\nworkspace:\n  id: ws_py\nmembers:\n"
MEMBER = """\
- id: {id}
  path: {path}
  type: git
  source_id: src_{slug}
  active: true
  desired:
    branch: main
  remotes:
  - name: origin
    url: {url}
    fetch: true
    push: true
"""
LOCK_HEAD = "schema: qov.lock/v0\nworkspace_id: ws_py\nmanifest_schema: qov.workspace/v0\nmembers:\n"
ROW = "  {id}:\n    path: {path}\n    source_id: src_{slug}\n    source_kind: git\n    commit: {commit}\n    branch: main\n"


@pytest.fixture(autouse=True, scope="module")
def private_git(tmp_path_factory):
    home = tmp_path_factory.mktemp("home")
    (home / ".gitconfig").write_text("")
    values = {"HOME": str(home), "GIT_CONFIG_GLOBAL": str(home / ".gitconfig"), "GIT_CONFIG_NOSYSTEM": "1",
              "GIT_AUTHOR_NAME": "Test", "GIT_AUTHOR_EMAIL": "test@example.com", "GIT_COMMITTER_NAME": "Test",
              "GIT_COMMITTER_EMAIL": "test@example.com"}
    with pytest.MonkeyPatch.context() as patch:
        for key, value in values.items():
            patch.setenv(key, value)
        yield


def git(cwd, *args):
    return subprocess.run(["git", "-C", str(cwd), *args], check=True, capture_output=True, text=True).stdout.strip()


def bare_remote(base, name):
    source = base / "sources" / name
    source.mkdir(parents=True)
    git(source, "init", "-q", "-b", "main")
    (source / "README").write_text(name + "\n")
    git(source, "add", "README")
    git(source, "commit", "-q", "-m", "first")
    remote = base / "remotes" / f"{name}.git"
    git(base, "clone", "-q", "--bare", str(source), str(remote))
    return remote, git(source, "rev-parse", "HEAD")


def make_workspace(base, names):
    """A committed workspace root whose lock pins each member at its bare remote's main."""
    root = base / "ws"
    (root / "qov.conf").mkdir(parents=True)
    git(root, "init", "-q", "-b", "main")
    members, rows = "", ""
    for name in names:
        remote, commit = bare_remote(base, name)
        fields = dict(id=f"mem_{name}", path=name, slug=name, url=remote, commit=commit)
        members += MEMBER.format(**fields)
        rows += ROW.format(**fields)
    (root / "qov.conf" / "qov.yml").write_text(MANIFEST_HEAD + members)
    (root / "qov.conf" / "qov.lock.yml").write_text(LOCK_HEAD + rows)
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "workspace")
    return root


def meta(root, dry_run=None):
    return {1: "py-" + uuid.uuid4().hex, 2: "qov.protocol/v0", 3: None, 4: None, 5: None, 6: dry_run,
            7: None, 8: None, 9: {1: str(root)}}


def materialize(root, kind=TARGET_LOCK, name=None, dry_run=None):
    request = {1: meta(root, dry_run), 2: {1: kind, 2: name, 3: None}}
    return request, cbor2.dumps(request)


def test_materialize_clones_every_member_at_its_lock_commit(tmp_path):
    root = make_workspace(tmp_path, ["a", "b"])
    _, payload = materialize(root)
    envelope = cbor2.loads(core.call(*MATERIALIZE, payload))[1]
    assert envelope[1][3] == ACTION_MATERIALIZE and envelope[1][4] == OK
    assert [(row[1], row[2], row[4], row[9]) for row in envelope[2]] == [("mem_a", "a", OK, MATCHES),
                                                                          ("mem_b", "b", OK, MATCHES)]
    assert [attempt[3] for attempt in envelope[1][8]] == [CLONE, CLONE]
    for name in ("a", "b"):
        assert git(root / name, "rev-parse", "HEAD") == git(tmp_path / "remotes" / f"{name}.git", "rev-parse", "main")


def test_submitted_materialize_keeps_its_member_failure(tmp_path):
    root = make_workspace(tmp_path, ["a", "b"])
    shutil.rmtree(tmp_path / "remotes" / "b.git")
    request, payload = materialize(root)
    op = "op_" + request[1][1]
    accepted = cbor2.loads(core.submit(*MATERIALIZE, payload))
    assert accepted[1][1][4] == ACCEPTED and accepted[1][1][5] == op

    result = cbor2.loads(core.operation_result(op))
    assert (result[3], result[4]) == (ACTION_MATERIALIZE, FAILED)
    [error] = result[8]
    assert (error[1], error[3], error[4]) == (GIT_COMMAND_FAILED, "mem_b", "b")
    assert sorted(attempt[1] for attempt in result[10]) == [str(root / "a"), str(root / "b")]
    kinds = [cbor2.loads(event)[5] for event in core.subscribe_events(op)]
    assert kinds[0] == 0 and kinds[-1] == 5
    assert not (root / "a").exists() and not (root / "b").exists()

    # The same run through call raises the member's error with the attempts on its response meta.
    with pytest.raises(RuntimeError) as caught:
        core.call(*MATERIALIZE, materialize(root)[1])
    e = caught.value
    assert (e.code, e.member_id, e.member_path) == ("GitCommandFailed", "mem_b", "b")
    response_meta = cbor2.loads(e.response_meta_cbor)
    assert response_meta[3] == ACTION_MATERIALIZE and response_meta[4] == FAILED
    assert {attempt[1] for attempt in response_meta[8]} == {str(root / "a"), str(root / "b")}


def test_pull_snapshot_and_list_snapshots(tmp_path):
    root = make_workspace(tmp_path, ["a"])
    core.call(*MATERIALIZE, materialize(root)[1])
    snapshot = {1: meta(root), 2: "s1", 3: None}
    created = cbor2.loads(core.call(*SNAPSHOT, cbor2.dumps(snapshot)))[1]
    assert [row[1] for row in created[2]] == ["mem_a"]
    listed = cbor2.loads(core.call(*LIST_SNAPSHOTS, cbor2.dumps({1: meta(root)})))
    assert [(info[1], info[3], info[4]) for info in listed[2]] == [("s1", "unknown", 1)]

    shutil.rmtree(root / "a")
    dry = {1: meta(root, dry_run=True), 2: "s1"}
    planned = cbor2.loads(core.call(*PULL_SNAPSHOT, cbor2.dumps(dry)))[1]
    assert planned[1][3] == ACTION_PULL_SNAPSHOT and planned[1][4] == ACCEPTED
    # The materialize row: no commit the change starts from (key 2), the target commit as key 3.
    commit = git(tmp_path / "remotes" / "a.git", "rev-parse", "main")
    assert [row[6] for row in planned[2]] == [{1: 1, 2: None, 3: commit, 4: None}]
    assert not (root / "a").exists()

    request = {1: meta(root), 2: "s1"}
    op = "op_" + request[1][1]
    core.submit(*PULL_SNAPSHOT, cbor2.dumps(request))
    result = cbor2.loads(core.operation_result(op))
    assert (result[3], result[4]) == (ACTION_PULL_SNAPSHOT, OK)
    assert [(row[1], row[9]) for row in result[7]] == [("mem_a", MATCHES)]
    assert (root / "a" / "README").read_text() == "a\n"
