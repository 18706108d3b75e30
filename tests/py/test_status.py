import pytest

from status_fixture import make_workspace, selection, status

# Wire numbers of the answer.
OK_ROW, NOOP_ROW, REJECTED_ROW, FAILED_ROW = 1, 2, 4, 5
NOT_OBSERVED, MATCHES, DIFFERS, NO_LOCK_ROW = 0, 1, 2, 3
R_DIRTY, R_COMMIT, R_BRANCH, R_DETACHED, R_NO_LOCK_ROW, R_NOT_OBSERVED = 0, 1, 2, 3, 4, 5
AGG_OK, AGG_REJECTED, AGG_FAILED, AGG_DIRTY = 1, 3, 5, 6
ACTION_STATUS = 5
UNSUPPORTED_SOURCE_KIND = 13
GIT, ARCHIVE = 0, 1
MEMBER = 1


def rows_by_id(answer):
    return {row[1]: row for row in answer[1][2]}


@pytest.fixture
def workspace(tmp_path):
    """mem_a clean on main as locked; mem_b dirty and detached at its locked commit while its lock
    row names main; mem_zip an archive member; mem_gone declared and locked but not there."""
    ws = make_workspace(tmp_path)
    ws.init_repo("repos/a", files=3)
    ws.init_repo("repos/b", files=2)
    ws.declare("mem_a", "repos/a")
    ws.declare("mem_b", "repos/b")
    ws.declare("mem_zip", "vendor/zip", kind="archive")
    ws.declare("mem_gone", "repos/gone")
    ws.lock("mem_a", "repos/a", commit=ws.head("repos/a"), branch="main", detached=False)
    ws.lock("mem_b", "repos/b", commit=ws.head("repos/b"), branch="main")
    ws.lock("mem_gone", "repos/gone-locked", commit="1" * 40, branch="main", upstream="origin/main")
    ws.git(ws.root / "repos/b", "checkout", "-q", "--detach", "HEAD")
    (ws.root / "repos/b/file0.txt").write_text("changed\n")
    (ws.root / "repos/b/new.txt").write_text("new\n")
    ws.write_conf()
    ws.git(ws.root, "add", "qov.conf")
    ws.git(ws.root, "commit", "-q", "-m", "workspace")
    return ws


def test_dirty_detached_member_against_a_lock_row_that_names_a_branch(workspace):
    answer = status(workspace.root, selection=selection(members=["mem_a", "mem_b"]))
    envelope = answer[1]
    assert envelope[1][3] == ACTION_STATUS
    assert envelope[1][4] == AGG_DIRTY
    assert envelope[1][5].startswith("op_py-status-")
    assert envelope[3] == []
    rows = rows_by_id(answer)
    assert list(rows) == ["mem_a", "mem_b"]

    a = rows["mem_a"]
    assert (a[2], a[3], a[4], a[9], a[10], a[11]) == ("repos/a", GIT, OK_ROW, MATCHES, MEMBER, None)
    head_a = workspace.head("repos/a")
    assert a[8] == {1: "mem_a", 2: "main", 3: False, 4: head_a, 5: None, 6: None, 7: None,
                    8: 0, 9: 0, 10: 0, 11: False}

    b = rows["mem_b"]
    assert (b[4], b[9], b[11]) == (OK_ROW, DIFFERS, [R_DIRTY, R_BRANCH, R_DETACHED])
    assert b[8] == {1: "mem_b", 2: None, 3: True, 4: workspace.head("repos/b"), 5: None, 6: None, 7: None,
                    8: 0, 9: 1, 10: 1, 11: True}
    for row in (a, b):
        assert row[5] is None and row[7] is None

    # The root was not selected: no root part, and only the members decide cleanliness.
    part = answer[2]
    assert part[1] is False and part[6] is None and part[7] == []
    assert sorted((f[1], f[3], f[4], f[5], f[6]) for f in part[2]) == [
        ("mem_b", "file0.txt", "repos/b/file0.txt", " ", "M"),
        ("mem_b", "new.txt", "repos/b/new.txt", " ", "?"),
    ]


def test_archive_member_is_refused_in_its_row_and_a_missing_one_is_not_there(workspace):
    answer = status(workspace.root, mode=None)
    assert answer[2] is None
    rows = rows_by_id(answer)
    assert list(rows) == ["mem_a", "mem_b", "mem_zip", "mem_gone"]
    assert answer[1][1][4] == AGG_REJECTED

    refused = rows["mem_zip"]
    assert (refused[2], refused[3], refused[4], refused[9], refused[10], refused[11]) == (
        "vendor/zip", ARCHIVE, REJECTED_ROW, None, MEMBER, None)
    assert refused[5] == {1: UNSUPPORTED_SOURCE_KIND, 2: "status supports git members only", 3: "mem_zip",
                          4: "vendor/zip", 5: None, 6: MEMBER, 7: None}
    assert refused[8] is None

    gone = rows["mem_gone"]
    assert (gone[3], gone[4], gone[9], gone[11]) == (GIT, NOOP_ROW, NOT_OBSERVED, [R_NOT_OBSERVED])
    state = gone[7]
    assert (state[1], state[2], state[3], state[4]) == ("mem_gone", "repos/gone-locked", "src_mem_gone", GIT)
    assert (state[5], state[6], state[7], state[8], state[9], state[10]) == (
        "1" * 40, "main", None, "origin/main", None, False)
    assert state[11] == [{1: "origin", 2: "https://example.invalid/mem_gone.git", 3: True, 4: True}]


def test_without_a_lock_file_every_member_is_unlocked(workspace):
    (workspace.root / "qov.conf/qov.lock.yml").unlink()
    answer = status(workspace.root)
    rows = rows_by_id(answer)
    for member_id in ("mem_a", "mem_b"):
        assert (rows[member_id][4], rows[member_id][9], rows[member_id][11]) == (OK_ROW, NO_LOCK_ROW, [R_NO_LOCK_ROW])
    gone = rows["mem_gone"]
    assert (gone[4], gone[9], gone[11]) == (NOOP_ROW, NO_LOCK_ROW, [R_NO_LOCK_ROW])
    assert gone[7][2] == "repos/gone" and gone[7][5] is None


@pytest.mark.parametrize(
    "spoil, code, reason",
    [
        (lambda p: p.write_text("schema: [unclosed\n"), "ManifestInvalid", "failed to parse artifact YAML"),
        (lambda p: p.write_text(p.read_text().replace("qov.lock/v0", "qov.lock/v9")), None, None),
        (lambda p: (p.unlink(), p.mkdir()), "IoError", None),
        (lambda p: (p.unlink(), p.symlink_to("elsewhere.yml")), "IoError", "symbolic links"),
    ],
    ids=["not yaml", "unknown schema", "a directory", "a dangling link"],
)
def test_a_lock_that_cannot_be_read_fails_the_command(workspace, spoil, code, reason):
    spoil(workspace.root / "qov.conf/qov.lock.yml")
    with pytest.raises(RuntimeError) as caught:
        status(workspace.root)
    error = caught.value
    assert error.machine_message.startswith("lock qov.conf/qov.lock.yml cannot be read: "), error.machine_message
    if code is not None:
        assert error.code == code
    if reason is not None:
        assert reason in error.machine_message


def test_command_level_refusals(workspace):
    with pytest.raises(RuntimeError) as caught:
        status(workspace.root, workspace_id="ws_other")
    assert caught.value.code == "WorkspaceNotFound"
    assert caught.value.machine_message == "workspace id does not match manifest"
    # The right id passes.
    assert status(workspace.root, workspace_id="ws_status")[1][1][4] == AGG_REJECTED

    # A broken root repository fails the whole command, also without a mode.
    (workspace.root / ".git/HEAD").write_text("garbage\n")
    with pytest.raises(RuntimeError) as caught:
        status(workspace.root, mode=None)
    assert caught.value.code == "GitCommandFailed"


def test_root_part_and_the_request_flags(workspace):
    (workspace.root / "notes.md").write_text("root change\n")
    only_root = status(workspace.root, selection=selection(selectors=["@root"]))
    assert only_root[1][2] == [] and only_root[1][1][4] == AGG_OK
    part = only_root[2]
    root = part[6]
    assert (root[1], root[2], root[3], root[7], root[8]) == ("main", False, workspace.head("."), True, False)
    assert part[1] is False
    assert ("notes.md", "notes.md", " ", "?") in [(f[1], f[2], f[3], f[4]) for f in part[7]]

    members = selection(members=["mem_b"])
    repo_style = status(workspace.root, selection=members, path_style=0)[2]
    assert sorted(f[4] for f in repo_style[2]) == ["file0.txt", "new.txt"]

    no_files = status(workspace.root, selection=members, include_files=False)[2]
    assert no_files[2] == [] and no_files[7] == [] and no_files[1] is False
    assert [s[1] for s in no_files[3]] == ["mem_b"]

    no_branches = status(workspace.root, selection=members, include_branches=False)[2]
    assert no_branches[3] == [] and no_branches[4] == [] and no_branches[5] == []
    assert len(no_branches[2]) == 2


def test_branch_groups_majority_differences_detached_and_unborn(tmp_path):
    ws = make_workspace(tmp_path)
    for name in ("m1", "m2", "m3", "d1", "d2", "x", "u"):
        ws.declare("mem_" + name, "r/" + name)
    for name in ("m1", "m2", "m3"):
        ws.init_repo("r/" + name)
    for name in ("d1", "d2"):
        ws.init_repo("r/" + name, branch="dev")
    ws.init_repo("r/x")
    ws.git(ws.root / "r/x", "checkout", "-q", "--detach", "HEAD")
    ws.init_repo("r/u", commit=False)
    ws.write_conf(with_lock=False)

    answer = status(ws.root)
    part = answer[2]
    assert answer[1][1][4] == AGG_OK
    detached = "detached@" + ws.head("r/x")[:12]
    labels = {s[1]: (s[3], s[4], s[5], s[6]) for s in part[3]}
    assert labels["mem_x"] == (detached, None, True, False)
    assert labels["mem_u"] == ("main", "main", False, True)
    assert labels["mem_d1"] == ("dev", "dev", False, False)

    groups = [(g[1], g[2], g[3]) for g in part[4]]
    assert groups == [
        (detached, ["mem_x"], ["r/x"]),
        ("dev", ["mem_d1", "mem_d2"], ["r/d1", "r/d2"]),
        ("main", ["mem_m1", "mem_m2", "mem_m3", "mem_u"], ["r/m1", "r/m2", "r/m3", "r/u"]),
    ]
    differences = [(d[1], d[2], d[3], d[4], d[5]) for d in part[5]]
    assert differences == [
        (detached, "main", ["mem_x"], ["r/x"], f"r/x differs from majority branch main"),
        ("dev", "main", ["mem_d1", "mem_d2"], ["r/d1", "r/d2"], "r/d1, r/d2 differs from majority branch main"),
    ]

