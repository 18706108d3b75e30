import cbor2
import pytest

import qov._qov_core as core
from status_fixture import make_workspace, request_meta

DIFF = ("diff", "DiffRequest", "DiffManifestResponse")


def diff(root, revisions=(), paths=(), options=None, cached=None, merge_base=None):
    if options is not None:
        options = {key: options.get(key) for key in range(1, 24)}
    request = {1: request_meta(root), 2: None, 3: list(revisions), 4: list(paths), 5: options, 6: cached,
               7: merge_base, 8: None}
    return cbor2.loads(core.call(*DIFF, cbor2.dumps(request)))


def read_log(log_id):
    records, cursor = [], None
    while True:
        batch, cursor, state = core.diff_log_read(log_id, "reader", cursor=cursor, timeout_ms=0)
        records.extend(cbor2.loads(b) for b in batch)
        if state != "data":
            return records, state


BODY = "".join(f"line {i}\n" for i in range(12))


@pytest.fixture
def workspace(tmp_path):
    """Member mem_app at app with a staged rename of old.txt to new.txt; the root's index equals its
    HEAD and its worktree changes notes.txt."""
    ws = make_workspace(tmp_path)
    app = ws.init_repo("app", files=0, commit=False)
    (app / "old.txt").write_text(BODY)
    ws.git(app, "add", "-A")
    ws.git(app, "commit", "-q", "-m", "initial")
    ws.declare("mem_app", "app")
    ws.lock("mem_app", "app", commit=ws.head("app"), branch="main")
    ws.write_conf()
    for inside in (".qov/state.txt", "qov.conf/.tmp/t.txt"):
        (ws.root / inside).parent.mkdir(parents=True, exist_ok=True)
        (ws.root / inside).write_text("kept\n")
    (ws.root / "notes.txt").write_text("notes\n")
    (ws.root / ".gitignore").write_text("app/\n")
    ws.git(ws.root, "add", "-A")
    ws.git(ws.root, "add", "-f", ".qov", "qov.conf/.tmp")
    ws.git(ws.root, "commit", "-q", "-m", "workspace")
    ws.git(app, "mv", "old.txt", "new.txt")
    for changed in ("notes.txt", ".qov/state.txt", "qov.conf/.tmp/t.txt"):
        (ws.root / changed).write_text("changed\n")
    ws.git(ws.root, "add", "-A")
    ws.git(ws.root, "add", "-f", ".qov", "qov.conf/.tmp")
    return ws


def test_summary_format_lists_the_rename_and_no_log(workspace):
    answer = diff(workspace.root, options={1: 2, 6: True}, cached=True)
    assert answer[5] is None
    meta = answer[1][1]
    assert (meta[3], meta[4], meta[5]) == (21, 1, None)
    by_id = {entry[1]: entry for entry in answer[2]}
    app = by_id["mem_app#0"]
    assert {k: app[k] for k in (1, 3, 4, 5, 8, 9, 10)} == {
        1: "mem_app#0", 3: 3, 4: "app/old.txt", 5: "app/new.txt", 8: 100, 9: 0, 10: 0}
    assert [entry[5] for entry in answer[2] if entry[1].startswith("@root#")] == ["notes.txt"]
    assert set(by_id) == {"mem_app#0", "@root#0"}
    assert answer[3][1] is True


def test_patch_format_streams_start_content_end_per_entry(workspace):
    answer = diff(workspace.root, options={1: 0, 6: True, 23: True}, cached=True)
    log_ref = answer[5]
    assert log_ref[1].startswith("difflog_") and log_ref[2] == 0 and log_ref[3] == 1
    records, state = read_log(log_ref[1])
    assert state == "eof"
    assert [r[1] for r in records] == [1, 0, 2] * len(answer[2])
    assert [r[3] for r in records[::3]] == [entry[1] for entry in answer[2]]
    content = b"".join(r[5] for r in records if r[1] == 0).decode()
    assert "diff --git a/app/old.txt b/app/new.txt\n" in content
    assert "rename from app/old.txt\nrename to app/new.txt\n" in content


def test_raw_format_with_nul(workspace):
    answer = diff(workspace.root, options={1: 1, 6: True, 15: True}, cached=True)
    records, state = read_log(answer[5][1])
    assert state == "eof"
    raw = [r[5] for r in records if r[1] == 0 and r[3] == "mem_app#0"][0]
    status, old, new, end = raw.split(b"\0")
    assert status.startswith(b":100644 100644 ") and status.endswith(b"R100")
    assert (old, new, end) == (b"app/old.txt", b"app/new.txt", b"")


def test_any_difference_mode_mints_no_log(workspace):
    before = diff(workspace.root, options={1: 0})[5][1]
    answer = diff(workspace.root, options={1: 0, 22: 1}, cached=True)
    assert answer[2] == [] and answer[3][1] is True and answer[5] is None
    after = diff(workspace.root, options={1: 0})[5][1]
    assert int(after.split("_")[1]) == int(before.split("_")[1]) + 1


@pytest.mark.parametrize(
    "options, message",
    [
        ({7: True, 13: -1}, "unsupported diff option 'find_copies': copy detection is not implemented in v0"),
        ({13: -1}, "invalid diff option 'abbrev': value must be non-negative"),
        ({1: 8}, "unsupported diff option 'output_format': patch-with-raw and patch-with-stat byte composition "
                 "is not implemented in v0"),
    ],
)
def test_refusals_before_any_repository(workspace, options, message):
    with pytest.raises(Exception) as caught:
        diff(workspace.root, options=options)
    assert message in str(caught.value)


def test_git_errors(workspace, tmp_path):
    with pytest.raises(Exception) as caught:
        diff(workspace.root, revisions=["no-such-revision"], paths=[])
    assert "no-such-revision" in str(caught.value)


def test_comparisons_with_a_member_without_commits(tmp_path):
    ws = make_workspace(tmp_path)
    (ws.root / "README").write_text("root\n")
    empty = ws.init_repo("empty", commit=False)
    (empty / "staged.txt").write_text("staged\n")
    ws.git(empty, "add", "-A")
    ws.declare("mem_empty", "empty")
    ws.write_conf(with_lock=False)
    (ws.root / ".gitignore").write_text("empty/\n")
    ws.git(ws.root, "add", "-A")
    ws.git(ws.root, "commit", "-q", "-m", "workspace")

    staged = diff(ws.root, options={1: 2}, cached=True)
    assert [(entry[1], entry[3], entry[5]) for entry in staged[2]] == [("mem_empty#0", 0, "empty/staged.txt")]
    with pytest.raises(Exception) as caught:
        diff(ws.root, revisions=["HEAD"], options={1: 2})
    # An explicit "HEAD" is resolved as any revision text, so the library's own message comes back.
    assert str(caught.value) == "GitCommandFailed: revspec 'HEAD' not found"


def test_many_members_answer_in_plan_order(tmp_path):
    ws = make_workspace(tmp_path)
    names = [f"m{i}" for i in range(8)]
    for name in names:
        ws.init_repo(f"repos/{name}", files=2)
        ws.declare(f"mem_{name}", f"repos/{name}")
        (ws.root / f"repos/{name}/file1.txt").write_text("changed\n")
    ws.write_conf(with_lock=False)
    (ws.root / ".gitignore").write_text("repos/\n")
    ws.git(ws.root, "add", "-A")
    ws.git(ws.root, "commit", "-q", "-m", "workspace")

    answer = diff(ws.root, options={1: 0})
    assert [entry[1] for entry in answer[2]] == [f"mem_{name}#0" for name in names]
    assert [repo[1][2] for repo in answer[3][7]][1:] == [f"mem_{name}" for name in names]
    records, state = read_log(answer[5][1])
    assert state == "eof"
    assert [r[3] for r in records[::3]] == [f"mem_{name}#0" for name in names]
