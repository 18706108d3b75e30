"""The `log` method end to end: real member repositories, the answer naming a commit-log output, and
the records read back through `log_output_read`."""

import shutil
import subprocess

import cbor2
import pytest

import qov._qov_core as core
from status_fixture import make_workspace, request_meta, selection

LOG = ("log", "LogRequest", "LogResponse")
T0 = 1_700_000_000
MARKER = "QOV-Commit-ID: 018f4e2a-7b3c-7d4e-8f5a-0123456789ab\nQOV-Workspace-ID: ws_status\n"


def log(root, revisions=(), options=None, members=None):
    meta = request_meta(root, selection=selection(members) if members else None)
    if options is not None:
        options = {key: options.get(key) for key in range(1, 11)}
    request = {1: meta, 2: None, 3: list(revisions), 4: [], 5: options, 6: None}
    return cbor2.loads(core.call(*LOG, cbor2.dumps(request)))


def read_output(log_id, max_records=None):
    records, cursor = [], None
    while True:
        batch, cursor, state = core.log_output_read(log_id, cursor=cursor, max_records=max_records)
        records.extend(cbor2.loads(b) for b in batch)
        if state == "eof":
            return records


def log_records(root, **kwargs):
    answer = log(root, **kwargs)
    return answer, read_output(answer[2][1])


def commit(ws, repo, message, when, author=b"Ann Author"):
    """An empty commit on HEAD at the given committer and author time, its bytes written as given
    (`git commit` would re-encode an author name that is not UTF-8)."""
    tree = ws.git(repo, "hash-object", "-t", "tree", "-w", "/dev/null")
    parent = subprocess.run(["git", "-C", str(repo), "rev-parse", "-q", "--verify", "HEAD"], env=ws.env,
                            capture_output=True, text=True).stdout.strip()
    raw = b"tree " + tree.encode() + b"\n"
    if parent:
        raw += b"parent " + parent.encode() + b"\n"
    raw += b"author " + author + b" <ann@example.invalid> " + f"{when} +0000\n".encode()
    raw += f"committer Ann Author <ann@example.invalid> {when} +0000\n\n{message}".encode()
    done = subprocess.run(["git", "-C", str(repo), "hash-object", "-t", "commit", "-w", "--stdin"], input=raw,
                          env=ws.env, capture_output=True, check=True)
    new = done.stdout.decode().strip()
    ws.git(repo, "update-ref", "HEAD", new)
    return new


@pytest.fixture
def two_members(tmp_path):
    """Members mem_a at a and mem_b at b, each with a base commit long before T0."""
    ws = make_workspace(tmp_path)
    for name in ("a", "b"):
        repo = ws.init_repo(name, commit=False)
        commit(ws, repo, f"base {name}", T0 - 10_000)
        ws.declare(f"mem_{name}", name)
    ws.write_conf(with_lock=False)
    return ws


def groups(records):
    return [r[2] for r in records if r[1] == 0]


def commits_of(group):
    return [(m[1], m[4]) for m in group[1]]


@pytest.mark.parametrize("apart, grouped", [(30, True), (70, False)], ids=["30s", "70s"])
def test_one_workspace_commit_forms_one_group_within_the_join_window(two_members, apart, grouped):
    ws = two_members
    b = commit(ws, ws.root / "b", "work\n\n" + MARKER, T0)
    a = commit(ws, ws.root / "a", "work\n\n" + MARKER, T0 + apart)
    answer, records = log_records(ws.root, members=["mem_a", "mem_b"])
    assert answer[1][1][3] == 26 and answer[1][1][4] == 1
    assert answer[1][2] == []
    assert answer[2][1].startswith("commitlog_")
    top = groups(records)
    if grouped:
        assert commits_of(top[0]) == [("mem_a", a), ("mem_b", b)]
        assert top[0][2] == {1: 1, 2: "018f4e2a-7b3c-7d4e-8f5a-0123456789ab"}
        assert top[0][10] == T0 + apart and top[0][7] == (T0 + apart) * 1000
        assert len(top) == 3
    else:
        assert [commits_of(g) for g in top[:2]] == [[("mem_a", a)], [("mem_b", b)]]
        assert [g[2][1] for g in top[:2]] == [1, 1]
        assert len(top) == 4


def test_grouping_off_orders_singles_by_time_then_target_then_commit(two_members):
    ws = two_members
    a1 = commit(ws, ws.root / "a", "same\n\n" + MARKER, T0)
    b1 = commit(ws, ws.root / "b", "same\n\n" + MARKER, T0)
    a2 = commit(ws, ws.root / "a", "later", T0 + 5)
    _, records = log_records(ws.root, members=["mem_a", "mem_b"], options={9: False})
    order = [commits_of(g) for g in groups(records)]
    assert order[:3] == [[("mem_a", a2)], [("mem_a", a1)], [("mem_b", b1)]]
    assert all(g[2] == {1: 0, 2: None} for g in groups(records))


def test_limits(tmp_path):
    ws = make_workspace(tmp_path)
    repo = ws.init_repo("a", commit=False)
    for i in range(60):
        commit(ws, repo, f"c{i}", T0 + i)
    ws.init_repo("empty", commit=False)
    ws.declare("mem_a", "a")
    ws.declare("mem_empty", "empty")
    ws.write_conf(with_lock=False)
    members = ["mem_a", "mem_empty"]

    def counts(**kwargs):
        records = log_records(ws.root, members=members, **kwargs)[1]
        return len(groups(records)), len(records) - len(groups(records))

    assert counts() == (50, 1)
    assert counts(revisions=["HEAD~55..HEAD"]) == (55, 1)
    assert counts(options={1: 3}) == (3, 1)
    assert counts(options={1: 0}) == (60, 1)
    assert counts(options={1: -4}) == (60, 1)
    assert counts(options={2: "@0"}) == (60, 1)
    assert counts(options={}) == (50, 1)


def test_a_skewed_clock_keeps_the_repository_order(two_members):
    ws = two_members
    older = commit(ws, ws.root / "a", "first", T0 + 100)
    newer = commit(ws, ws.root / "a", "second, with a clock gone back", T0)
    middle = commit(ws, ws.root / "b", "between", T0 + 50)
    _, records = log_records(ws.root, members=["mem_a", "mem_b"])
    order = [commits_of(g)[0][1] for g in groups(records)]
    assert order.index(newer) < order.index(older)
    assert middle in order


def test_projection_of_subject_body_and_invalid_names(two_members):
    ws = two_members
    commit(ws, ws.root / "a", "subj\n\nbody\n", T0, author=b"Bad \xff Name")
    commit(ws, ws.root / "b", "only a subject\n", T0 - 100)
    for bodies, body in ((True, "\nbody\n"), (False, None)):
        _, records = log_records(ws.root, members=["mem_a", "mem_b"], options={10: bodies})
        first, second = groups(records)[:2]
        assert (first[5], first[6]) == ("subj", body)
        assert first[3][1] == "Bad \ufffd Name" and first[11] is True
        assert first[3][3] == T0 * 1000 and first[7] == T0 * 1000
        # A message that ends right after its subject has no body either way.
        assert (second[5], second[6], second[11]) == ("only a subject", None, False)


def test_degradations_decide_the_status(two_members):
    ws = two_members
    ws.init_repo("unborn", commit=False)
    ws.declare("mem_unborn", "unborn")
    (ws.root / "gone").mkdir()
    ws.declare("mem_gone", "gone")
    ws.write_conf(with_lock=False)
    answer, records = log_records(ws.root, members=["mem_a", "mem_unborn"])
    assert answer[1][1][4] == 1
    assert [(r[3][1], r[3][4]) for r in records if r[1] == 1] == [("mem_unborn", 2)]
    answer, records = log_records(ws.root, members=["mem_a", "mem_gone"])
    assert answer[1][1][4] == 4
    assert [(r[3][1], r[3][4], r[3][5]) for r in records if r[1] == 1] == [("mem_gone", 0, None)]
    assert log(ws.root, members=["mem_gone"])[1][1][4] == 5
    assert log(ws.root, members=["mem_a", "mem_unborn"], options={8: True})[1][1][4] == 5


def test_five_hundred_tiny_members(tmp_path):
    ws = make_workspace(tmp_path)
    template = ws.init_repo("repos/m0", commit=False)
    commit(ws, template, "tiny", T0)
    ws.declare("mem_0", "repos/m0")
    for i in range(1, 500):
        shutil.copytree(template, ws.root / f"repos/m{i}")
        ws.declare(f"mem_{i}", f"repos/m{i}")
    ws.write_conf(with_lock=False)
    answer, records = log_records(ws.root, members=[f"mem_{i}" for i in range(500)])
    assert answer[1][1][4] == 1
    # The copies hold one commit with one message, author and time: one heuristic group of all.
    assert [r[1] for r in records] == [0]
    assert records[0][2][2] == {1: 2, 2: None}
    assert [m[1] for m in records[0][2][1]] == sorted(f"mem_{i}" for i in range(500))
