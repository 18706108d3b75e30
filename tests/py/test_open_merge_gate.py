"""The open-merge gate as every mutating method meets it: with a version 1 merge record open, and
with one written before 0.14, each method is refused or runs as the gate's masks say; stage finds
the root of an open merge before any manifest."""

import pathlib
import shutil

import cbor2
import pytest

import qov._qov_core as core
from test_materialize import git, make_workspace, meta, private_git  # noqa: F401

# A valid version 1 record of the merge "mrg_01" with member apps/web conflicted, as the record
# writer writes it (a C++ test keeps it equal to the fixture it comes from).
V1_RECORD = (pathlib.Path(__file__).parent / "open_merge_record.yaml").read_text()
LEGACY_RECORD = V1_RECORD.replace("schema: qov.merge-operation/v1\nrecord_schema_version: 1\n",
                                  "schema: qov.merge-operation/v0\nrecord_schema_version: 0\n", 1)
BLOCKED = ("merge 'mrg_01' is open; this command is blocked until it is recovered; use merge status, merge "
           "continue, or merge abort")
PRE_014 = "this is a pre-0.14 merge; use qov 0.13.0 (the last release before 0.14) to continue or abort"
OK = 1


def request_of(method, root, tmp_path):
    """A request of `method` that would run on `root`, as (method, request name, response name, body)."""
    m = meta(root)
    # The member commands act on one named member.
    selected = {**meta(root), 4: {1: None, 2: ["mem_a"], 3: [], 4: [], 5: []}}
    bodies = {
        "remote_identity": {1: m, 2: "origin", 3: 2, 4: None},
        "stage": {1: m, 2: str(root), 3: [], 4: True},
        "branch": {1: m, 2: 1, 3: "topic", 4: None, 5: None},
        "capture": {1: m},
        "commit": {1: m, 2: "message", 3: None, 4: None},
        "materialize": {1: m, 2: {1: 0, 2: None, 3: None}},
        "pull_head": {1: m},
        "pull_snapshot": {1: m, 2: "s1"},
        "push": {1: m, 2: None, 3: None},
        "add_existing_repo": {1: m, 2: str(tmp_path / "remotes" / "a.git"), 3: None, 4: None, 5: None},
        "create_repo": {1: m, 2: "fresh", 3: None, 4: None, 5: None},
        "clone_repo_member": {1: m, 2: {1: str(tmp_path / "remotes" / "a.git"), 2: "b", 3: None, 4: None},
                              3: None, 4: None},
        "attach_repo_member": {1: selected},
        "detach_repo_member": {1: selected},
        "repo_sync": {1: m, 2: None},
        "snapshot": {1: m, 2: "s1", 3: None},
        "stash": {1: m, 2: 0, 3: None, 4: None, 5: None, 6: None, 7: None, 8: None},
        "tag": {1: m, 2: 0, 3: "v1", 4: None, 5: None, 6: None, 7: None},
    }
    names = "".join(part.capitalize() for part in method.split("_"))
    return method, names + "Request", names + "Response", cbor2.dumps(bodies[method])


MUTATING = ["remote_identity", "stage", "branch", "capture", "commit", "materialize", "pull_head", "pull_snapshot",
            "push", "add_existing_repo", "create_repo", "clone_repo_member", "attach_repo_member",
            "detach_repo_member", "repo_sync", "snapshot", "stash", "tag"]


@pytest.mark.parametrize("form, text, refusal", [
    pytest.param("v1", V1_RECORD, BLOCKED, id="version_1"),
    pytest.param("legacy", LEGACY_RECORD, PRE_014, id="legacy"),
])
def test_every_mutating_method_meets_the_gate(tmp_path, form, text, refusal):
    root = make_workspace(tmp_path, ["a"])
    (root / ".qov" / "merge").mkdir(parents=True)
    (root / ".qov" / "merge" / "mrg_01.yaml").write_text(text)
    for method in MUTATING:
        try:
            core.call(*request_of(method, root, tmp_path))
            outcome = None
        except RuntimeError as e:
            outcome = (e.code, e.machine_message)
        if method == "remote_identity":
            # The only command an open merge lets run: whatever it answers, it is not the gate's.
            assert outcome is None or outcome[0] != "OpenOperation", outcome
        elif method == "stage" and form == "v1":
            # Stage passes the gate of a version 1 record and stages by the record itself, whose
            # baseline manifest is not this workspace's.
            assert outcome == ("MergeDrift", "frozen workspace manifest does not match the merge baseline")
        else:
            assert outcome == ("OpenOperation", refusal), method
    # Nothing was changed under the record.
    assert (root / ".qov" / "merge" / "mrg_01.yaml").read_text() == text
    assert sorted(p.name for p in (root / ".qov" / "merge").iterdir()) == ["mrg_01.yaml"]
    assert git(root, "status", "--porcelain", "--untracked-files=no") == ""


def stage_from(caller, root=None, workspace_root=None):
    m = meta(caller)
    if workspace_root is not None:
        m[3] = {1: str(workspace_root), 2: None}
    return cbor2.loads(core.call("stage", "StageRequest", "StageResponse",
                                 cbor2.dumps({1: m, 2: str(caller), 3: [], 4: True})))


def test_stage_finds_the_root_of_an_open_merge_before_any_manifest(tmp_path):
    root = make_workspace(tmp_path, ["a"])
    (root / ".qov" / "merge").mkdir(parents=True)
    (root / ".qov" / "merge" / "mrg_01.yaml").write_text(V1_RECORD)
    (root / "qov.conf" / "qov.yml").unlink()
    (root / "apps" / "web").mkdir(parents=True)

    # Below a root whose manifest is gone, the open record names the root, and stage looks for the
    # manifest the merge was planned against there.
    with pytest.raises(RuntimeError) as caught:
        stage_from(root / "apps" / "web")
    assert (caught.value.code, caught.value.machine_message) == (
        "IoError", "failed to read workspace manifest: No such file or directory (os error 2)")

    # Any other command looks for the manifest only.
    with pytest.raises(RuntimeError) as caught:
        core.call("commit", "CommitRequest", "CommitResponse",
                  cbor2.dumps({1: meta(root / "apps" / "web"), 2: "m", 3: None, 4: None}))
    assert caught.value.code == "WorkspaceNotFound"

    # An explicit root is taken as it is.
    other = make_workspace(tmp_path / "elsewhere", [])
    (other / "top.txt").write_text("top\n")
    assert stage_from(root / "apps" / "web", workspace_root=other)[1][1][4] == OK
    assert git(other, "diff", "--cached", "--name-only") == "top.txt"

    # A nested workspace's manifest hides the outer merge.
    nested = make_workspace(root / "apps", [])
    (nested / "inner.txt").write_text("inner\n")
    shutil.rmtree(root / "apps" / "web")
    assert stage_from(nested)[1][1][4] == OK
    assert git(nested, "diff", "--cached", "--name-only") == "inner.txt"
