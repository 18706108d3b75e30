import os
import pathlib
import subprocess
import uuid

import cbor2
import pytest

import qov._qov_core as core

LS = ("ls", "LsRequest", "LsResponse")
FORALL = ("resolve_forall_targets", "LsRequest", "LsResponse")
ACTION_LS, ACTION_FORALL = 14, 15
AGGREGATE_OK = 1
ROOT_KIND, MEMBER_KIND = 0, 1

MANIFEST = """\
schema: qov.workspace/v0
workspace:
  id: ws_listing
members:
{members}"""

MEMBER = """\
- id: {id}
  path: {path}
  type: git
  source_id: src_{slug}
  active: {active}
  desired:
    branch: main
  remotes: []
"""

LOCK = """\
schema: qov.lock/v0
workspace_id: ws_listing
manifest_schema: qov.workspace/v0
members:
{rows}"""

ROW = """\
  {id}:
    path: {path}
    source_id: src_{slug}
    source_kind: git
    branch: main
{materialized}"""

# id, path, active, lock row: None for no row, else the materialized value ("absent" for none).
MEMBERS = [
    ("mem_app", "apps/web", True, True),
    ("mem_old", "old", False, True),
    ("mem_lib", "libs/core", True, "absent"),
    ("mem_doc", "docs", True, False),
    ("mem_new", "tools/new", True, None),
]
ACTIVE = ["mem_app", "mem_lib", "mem_doc", "mem_new"]


def git(cwd, *args):
    env = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.devnull, HOME=str(cwd),
               GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.com", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@example.com")
    subprocess.run(["git", *args], cwd=cwd, env=env, check=True, capture_output=True)


def make_workspace(root, with_lock=True):
    git_repo = lambda path: (path.mkdir(parents=True, exist_ok=True), git(path, "init", "-q", "-b", "main"))
    git_repo(root)
    members = "".join(MEMBER.format(id=i, path=p, slug=i[4:], active=str(a).lower()) for i, p, a, _ in MEMBERS)
    (root / "qov.conf").mkdir()
    (root / "qov.conf" / "qov.yml").write_text(MANIFEST.format(members=members))
    if with_lock:
        rows = ""
        for member_id, path, _, materialized in sorted(MEMBERS):
            if materialized is None:
                continue
            flag = "" if materialized == "absent" else f"    materialized: {str(materialized).lower()}\n"
            rows += ROW.format(id=member_id, path=path, slug=member_id[4:], materialized=flag)
        (root / "qov.conf" / "qov.lock.yml").write_text(LOCK.format(rows=rows))
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "workspace")
    for member_id, path, active, materialized in MEMBERS:
        if active and materialized is True:
            git_repo(root / path)
            (root / path / "README").write_text(member_id)
            git(root / path, "add", "README")
            git(root / path, "commit", "-q", "-m", "member")
    return root


@pytest.fixture
def workspace(tmp_path):
    return make_workspace(tmp_path / "ws")


def selection(all_flag=None, members=(), paths=(), selectors=(), exclude=()):
    return {1: all_flag, 2: list(members), 3: list(paths), 4: list(selectors), 5: list(exclude)}


def request(caller=None, select=None, include_unmaterialized=None, workspace_ref=None, request_id=None):
    meta = {1: request_id or "py-" + uuid.uuid4().hex, 2: "qov.protocol/v0", 3: workspace_ref, 4: select,
            5: None, 6: None, 7: None, 8: None, 9: {1: str(caller)} if caller is not None else None}
    return cbor2.dumps({1: meta, 2: include_unmaterialized})


def listing(method, payload):
    return cbor2.loads(core.call(*method, payload))


def rows(method, payload):
    return [tuple(row[k] for k in range(1, 6)) for row in listing(method, payload)[2]]


def root_row(root):
    return ("@root", ".", str(root), True, ROOT_KIND)


def member_row(root, member_id, materialized):
    path = next(p for i, p, _, _ in MEMBERS if i == member_id)
    return (member_id, path, str(root / path), materialized, MEMBER_KIND)


def test_default_lists_materialized_members_and_envelope(workspace):
    response = listing(LS, request(caller=workspace / "apps" / "web", request_id="py-ls-envelope"))
    assert [tuple(r[k] for k in range(1, 6)) for r in response[2]] == [member_row(workspace, "mem_app", True)]
    envelope = response[1]
    meta = envelope[1]
    assert (meta[1], meta[2], meta[3], meta[4], meta[5]) == (
        "py-ls-envelope", "qov.protocol/v0", ACTION_LS, AGGREGATE_OK, "op_py-ls-envelope")
    assert (envelope[2], envelope[3]) == ([], [])

    forall = listing(FORALL, request(caller=workspace, request_id="py-forall-envelope"))[1][1]
    assert (forall[3], forall[4], forall[5]) == (ACTION_FORALL, AGGREGATE_OK, "op_py-forall-envelope")


def test_process_working_directory_inside_a_member_finds_the_root(workspace, monkeypatch):
    monkeypatch.chdir(workspace / "apps" / "web")
    assert rows(LS, request(select=selection(all_flag=True))) == [
        root_row(workspace), member_row(workspace, "mem_app", True)]


@pytest.mark.parametrize(
    "select, include, expected",
    [
        (selection(all_flag=True), None, ["@root", ("mem_app", True)]),
        (selection(selectors=["@root"]), None, ["@root"]),
        (None, True, [("mem_app", True), ("mem_lib", False), ("mem_doc", False), ("mem_new", False)]),
        (selection(members=["mem_doc", "@all"]), True,
         [("mem_doc", False), "@root", ("mem_app", True), ("mem_lib", False), ("mem_new", False)]),
        (selection(paths=["libs/core"]), None, []),
        (selection(paths=["libs/core"]), True, [("mem_lib", False)]),
        (selection(exclude=["mem_app"]), True, [("mem_lib", False), ("mem_doc", False), ("mem_new", False)]),
    ],
)
def test_ls_and_forall_list_the_same_rows(workspace, select, include, expected):
    want = [root_row(workspace) if e == "@root" else member_row(workspace, *e) for e in expected]
    payload = request(caller=workspace, select=select, include_unmaterialized=include)
    assert rows(LS, payload) == want
    assert rows(FORALL, payload) == want


def test_without_a_lock_members_are_listed_only_when_asked(tmp_path):
    root = make_workspace(tmp_path / "nolock", with_lock=False)
    assert rows(LS, request(caller=root)) == []
    assert rows(LS, request(caller=root, select=selection(all_flag=True))) == [root_row(root)]
    assert rows(FORALL, request(caller=root, include_unmaterialized=True)) == [
        member_row(root, member_id, False) for member_id in ACTIVE]


@pytest.mark.parametrize("method", [LS, FORALL])
@pytest.mark.parametrize(
    "select, code, message, named",
    [
        (selection(members=["mem_old"]), "MemberInactive", "selected member is inactive", (None, None, None)),
        (selection(paths=["old"]), "MemberInactive", "selected member path has only inactive designations",
         (None, None, None)),
        (selection(selectors=["@foo"]), "InvalidRequest", "unknown target selector '@foo'", (None, None, None)),
        # A member that is not there is named as it was asked for, by its id or by its path.
        (selection(members=["mem_nope"]), "MemberNotFound", "member id not found", ("mem_nope", None, "Member")),
        (selection(paths=["libs/nope"]), "MemberNotFound", "member path not found", (None, "libs/nope", "Member")),
    ],
)
def test_selection_refusals_raise_model_errors(workspace, method, select, code, message, named):
    with pytest.raises(RuntimeError) as caught:
        core.call(*method, request(caller=workspace, select=select))
    error = caught.value
    assert (error.code, error.machine_message) == (code, message)
    assert str(error) == f"{code}: {message}"
    assert (error.member_id, error.member_path, error.target_kind) == named


def test_workspace_refusals(workspace, tmp_path):
    with pytest.raises(RuntimeError) as caught:
        core.call(*LS, request(caller=workspace, workspace_ref={1: None, 2: "ws_other"}))
    assert (caught.value.code, caught.value.machine_message) == (
        "WorkspaceNotFound", "workspace id does not match manifest")
    # The matching id passes, and an explicit root wins over the caller directory.
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    assert rows(FORALL, request(caller=outside, workspace_ref={1: str(workspace), 2: "ws_listing"})) == [
        member_row(workspace, "mem_app", True)]

    with pytest.raises(RuntimeError) as caught:
        core.call(*LS, request(caller=outside))
    assert caught.value.code == "WorkspaceNotFound"


def test_a_lock_that_exists_must_read_cleanly(workspace):
    (workspace / "qov.conf" / "qov.lock.yml").write_text("schema: qov.lock/v0\nmembers: [\n")
    with pytest.raises(RuntimeError) as caught:
        core.call(*LS, request(caller=workspace))
    assert caught.value.code == "ManifestInvalid"
    assert caught.value.machine_message.startswith("failed to parse artifact YAML: ")
    (workspace / "qov.conf" / "qov.lock.yml").write_text(LOCK.format(rows="").replace("members:\n", "members: {}\n"))
    assert rows(LS, request(caller=workspace, select=selection(all_flag=True))) == [root_row(workspace)]
