"""clone_local_workspace through the module: `call` answers the report, `submit` runs the same
command on the operation's thread with exactly two events, and a refusal is the operation's result."""

import os
import stat

import cbor2
import pytest

import qov._qov_core as core
from test_materialize import git, meta, private_git  # noqa: F401

CLONE_LOCAL = ("clone_local_workspace", "CloneLocalWorkspaceRequest", "CloneLocalWorkspaceResponse")
CREATE_WORKSPACE = ("create_workspace", "CreateWorkspaceRequest", "CreateWorkspaceResponse")
ADD_EXISTING = ("add_existing_repo", "AddExistingRepoRequest", "AddExistingRepoResponse")
OK, FAILED = 1, 5
ACTION_CLONE_LOCAL = 27
OPERATION_STARTED, OPERATION_FINISHED = 0, 5


def workspace(path):
    """A root with one member, everything committed."""
    core.call(*CREATE_WORKSPACE, cbor2.dumps({1: meta(path.parent), 2: str(path), 3: "ws_py"}))
    member = path / "lib"
    member.mkdir()
    git(member, "init", "-q", "-b", "main")
    (member / "README").write_text("lib\n")
    git(member, "add", "README")
    git(member, "commit", "-q", "-m", "first")
    core.call(*ADD_EXISTING, cbor2.dumps({1: meta(path), 2: str(member), 3: None, 4: "mem_lib", 5: None}))
    git(path, "add", "-A")
    git(path, "commit", "-q", "-m", "workspace")
    return path


def clone_request(caller, name, mode=0):
    request_meta = meta(caller)
    return request_meta[1], cbor2.dumps({1: request_meta, 2: name, 3: None, 4: mode, 5: None, 6: None})


def test_call_answers_the_report_line(tmp_path):
    root = workspace(tmp_path / "proj")
    request_id, request = clone_request(root, "a")
    response = cbor2.loads(core.call(*CLONE_LOCAL, request))
    response_meta = response[1][1]
    assert (response_meta[1], response_meta[3], response_meta[4], response_meta[5]) == (
        request_id, ACTION_CLONE_LOCAL, OK, "op_" + request_id)
    assert response_meta[6].startswith(f"created local clone `a` at {tmp_path / 'proj-a'} (verbatim; recorded as ../proj-a; ")
    assert response_meta[6].endswith(", founded)")
    assert (tmp_path / "proj-a" / "lib" / "README").read_text() == "lib\n"
    assert stat.S_IMODE(os.stat(tmp_path / "proj-a").st_mode) == stat.S_IMODE(os.stat(root).st_mode)
    events = [cbor2.loads(event) for event in core.subscribe_events("op_" + request_id)]
    assert [event[5] for event in events] == [OPERATION_STARTED, OPERATION_FINISHED]


def test_submit_runs_the_clone_on_the_operations_thread(tmp_path):
    root = workspace(tmp_path / "proj")
    request_id, request = clone_request(root, "b")
    accepted = cbor2.loads(core.submit(*CLONE_LOCAL, request))
    op = accepted[1][1][5]
    assert op == "op_" + request_id
    result = cbor2.loads(core.operation_result(op))
    assert (result[1], result[3], result[4]) == (op, ACTION_CLONE_LOCAL, OK)
    events, finished = core.wait_events(op, 0, 10_000)
    assert finished
    assert [cbor2.loads(event)[5] for event in events] == [OPERATION_STARTED, OPERATION_FINISHED]
    assert (tmp_path / "proj-b" / ".qov" / "family-root").is_file()


def test_a_clean_clone_is_refused_and_recorded(tmp_path):
    root = workspace(tmp_path / "proj")
    request_id, request = clone_request(root, "c", mode=1)
    with pytest.raises(RuntimeError) as caught:
        core.call(*CLONE_LOCAL, request)
    assert caught.value.code == "UnsupportedOperation"
    assert caught.value.machine_message == "local clone (clean mode) is not supported by this qov-core build"
    assert not (tmp_path / "proj-c").exists()

    request_id, request = clone_request(root, "c", mode=2)
    op = cbor2.loads(core.submit(*CLONE_LOCAL, request))[1][1][5]
    result = cbor2.loads(core.operation_result(op))
    assert result[4] == FAILED
    assert [e[2] for e in result[8]] == ["local clone (bare mode) is not supported by this qov-core build"]


def test_a_clone_name_or_destination_holding_a_nul_byte_meets_the_clones_own_refusal(tmp_path):
    root = workspace(tmp_path / "proj")
    dest = tmp_path / "x\0y"
    for name, destination, message in [
        ("a\0b", None, "invalid clone name: a clone name must not contain \\0"),
        ("c", str(dest), f"destination {dest} is not a usable family member path: member path `../x\0y` contains a "
                         "control character"),
    ]:
        request_meta = meta(root)
        request = cbor2.dumps({1: request_meta, 2: name, 3: destination, 4: 0, 5: None, 6: None})
        with pytest.raises(RuntimeError) as caught:
            core.call(*CLONE_LOCAL, request)
        assert (caught.value.code, caught.value.machine_message) == ("InvalidRequest", message)
        assert sorted(p.name for p in tmp_path.iterdir()) == ["proj"]


def test_a_clone_to_a_symbolic_link_says_it_is_one(tmp_path):
    root = workspace(tmp_path / "proj")
    (tmp_path / "empty").mkdir()
    for name, target in [("d", tmp_path / "nowhere"), ("e", tmp_path / "empty")]:
        link = tmp_path / f"link-{name}"
        link.symlink_to(target)
        request = cbor2.dumps({1: meta(root), 2: name, 3: str(link), 4: 0, 5: None, 6: None})
        with pytest.raises(RuntimeError) as caught:
            core.call(*CLONE_LOCAL, request)
        assert (caught.value.code, caught.value.machine_message) == (
            "PathCollision", f"local clone `{name}` -> {link}: reserve failed: refused: {link} is a symbolic link, "
            "which a clone never follows; name a directory that does not exist or is empty; effects: []; nothing was "
            "reserved")
        assert link.is_symlink() and not (tmp_path / "nowhere").exists() and list((tmp_path / "empty").iterdir()) == []
