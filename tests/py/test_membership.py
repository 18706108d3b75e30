import uuid

import cbor2
import pytest

import qov._qov_core as core
from test_materialize import bare_remote as shared_bare_remote
from test_materialize import git, private_git  # noqa: F401

INIT = ("init_from_sources", "InitFromSourcesRequest", "InitFromSourcesResponse")
CLONE_MEMBER = ("clone_repo_member", "CloneRepoMemberRequest", "CloneRepoMemberResponse")
DETACH = ("detach_repo_member", "DetachRepoMemberRequest", "DetachRepoMemberResponse")
ACTION_INIT, ACTION_CLONE_MEMBER, ACTION_DETACH = 1, 22, 23
ACCEPTED, OK = 0, 1
MATCHES = 1


def bare_remote(base, name):
    return shared_bare_remote(base, name)[0]


def meta(caller, members=None):
    selection = None if members is None else {1: None, 2: members, 3: [], 4: [], 5: []}
    return {1: "py-" + uuid.uuid4().hex, 2: "qov.protocol/v0", 3: None, 4: selection, 5: None, 6: None,
            7: None, 8: None, 9: {1: str(caller)}}


def test_submitted_init_from_sources_keeps_its_envelope_as_the_result(tmp_path):
    remotes = [bare_remote(tmp_path, name) for name in ("a", "b")]
    request = {1: meta(tmp_path), 2: "ws", 3: [{1: str(r), 2: None, 3: None, 4: None} for r in remotes],
               4: None, 5: "ws_py"}
    op = "op_" + request[1][1]
    accepted = cbor2.loads(core.submit(*INIT, cbor2.dumps(request)))
    assert accepted[1][1][4] == ACCEPTED and accepted[1][1][5] == op

    result = cbor2.loads(core.operation_result(op))
    assert (result[3], result[4]) == (ACTION_INIT, OK)
    assert [(row[1], row[2], row[4], row[9]) for row in result[7]] == [("mem_a", "a", OK, MATCHES),
                                                                        ("mem_b", "b", OK, MATCHES)]
    kinds = [cbor2.loads(event)[5] for event in core.subscribe_events(op)]
    assert kinds[0] == 0 and kinds[-1] == 5
    root = tmp_path / "ws"
    assert (root / "qov.conf" / "qov.yml").read_text().count("id: mem_") == 2
    assert git(root / "b", "rev-parse", "HEAD") == git(remotes[1], "rev-parse", "main")


def test_init_from_sources_refused_for_a_bad_source_leaves_no_directory_behind(tmp_path):
    good = bare_remote(tmp_path, "a")
    request = {1: meta(tmp_path), 2: "ws", 3: [{1: str(good), 2: None, 3: None, 4: None},
                                               {1: "file://" + str(tmp_path / "missing.git"), 2: None, 3: None,
                                                4: None}], 4: None, 5: "ws_py"}
    with pytest.raises(RuntimeError) as caught:
        core.call(*INIT, cbor2.dumps(request))
    assert caught.value.code == "GitCommandFailed"
    assert not (tmp_path / "ws").exists()

    existing = tmp_path / "existing"
    existing.mkdir()
    (existing / "notes.txt").write_text("mine\n")
    request[1] = meta(tmp_path)
    request[2] = str(existing)
    with pytest.raises(RuntimeError) as caught:
        core.call(*INIT, cbor2.dumps(request))
    assert caught.value.code == "GitCommandFailed"
    # In a directory that was there, the root repository made for the run stays; the members go.
    assert (existing / ".git").is_dir() and (existing / "notes.txt").read_text() == "mine\n"
    assert not any((existing / name).exists() for name in ("a", "missing", "qov.conf"))


def test_clone_then_detach_through_call(tmp_path):
    remote = bare_remote(tmp_path, "tool")
    init = {1: meta(tmp_path), 2: "ws", 3: [{1: str(bare_remote(tmp_path, "first")), 2: None, 3: None, 4: None}],
            4: None, 5: None}
    core.call(*INIT, cbor2.dumps(init))
    root = tmp_path / "ws"

    clone = {1: meta(root), 2: {1: "file://" + str(remote), 2: None, 3: None, 4: None}, 3: None, 4: None}
    envelope = cbor2.loads(core.call(*CLONE_MEMBER, cbor2.dumps(clone)))[1]
    assert (envelope[1][3], envelope[1][4]) == (ACTION_CLONE_MEMBER, OK)
    assert [(row[1], row[2]) for row in envelope[2]] == [("mem_tool", "tool")]

    detach = {1: meta(root, ["mem_tool"])}
    envelope = cbor2.loads(core.call(*DETACH, cbor2.dumps(detach)))[1]
    assert (envelope[1][3], envelope[1][4]) == (ACTION_DETACH, OK)
    assert envelope[1][6] == "detached mem_tool; checkout retained at tool"
    assert (root / "tool" / "README").read_text() == "tool\n"
