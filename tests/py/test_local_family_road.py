"""The local family's road through the module, on a workspace whose members come from bare remotes:
a clone made through `call` and through `submit`, a commit in a member of the clone merged back into
the workspace (started through `submit`), the family listed, one clone detached and kept, one
deleted, and the family disbanded with every remaining tree kept; and a conflicted family merge
followed by status and continue as an ordinary merge."""

import cbor2

import qov._qov_core as core
from test_family_merge import IMPORTS, MERGE, commit_in, family, import_refs, merge_request
from test_local_clone import ADD_EXISTING, CLONE_LOCAL, CREATE_WORKSPACE, clone_request
from test_local_family import DISBAND, DISPOSE, LIST, events_of, local_family
from test_materialize import bare_remote, git, meta, private_git  # noqa: F401

OK = 1
OPERATION_STARTED, OPERATION_FINISHED = 0, 5
COMPLETED, AWAITING_RESOLUTION = 6, 1
READY, LIST_READY = 1, 0
START, CONTINUE, STATUS = 0, 1, 3


def workspace_of_remotes(base, names):
    """A root "ws" whose members are clones of bare remotes, everything committed."""
    root = base / "ws"
    core.call(*CREATE_WORKSPACE, cbor2.dumps({1: meta(base), 2: str(root), 3: "ws_road"}))
    for name in names:
        remote, _ = bare_remote(base, name)
        git(base, "clone", "-q", str(remote), str(root / name))
        core.call(*ADD_EXISTING, cbor2.dumps({1: meta(root), 2: str(root / name), 3: None, 4: f"mem_{name}", 5: None}))
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "workspace")
    return root


def submitted(method, request):
    """The operation's id, the kinds of its events as read while it ran, and its result."""
    operation_id = cbor2.loads(core.submit(*method, request))[1][1][5]
    kinds, after, finished = [], 0, False
    while not finished:
        batch, finished = core.wait_events(operation_id, after, 10_000)
        for event in map(cbor2.loads, batch):
            kinds.append(event[5])
            after = event[3] + 1
    return operation_id, kinds, cbor2.loads(core.operation_result(operation_id))


def test_a_family_from_clone_to_merge_to_disband(tmp_path):
    root = workspace_of_remotes(tmp_path, ["a", "b"])

    # A clone through submit: two events, read while it runs, and its report as the result.
    request_id, request = clone_request(root, "feat")
    operation_id, kinds, result = submitted(CLONE_LOCAL, request)
    assert operation_id == "op_" + request_id
    assert kinds == [OPERATION_STARTED, OPERATION_FINISHED]
    assert result[4] == OK, result[8]
    feat = tmp_path / "ws-feat"
    assert git(feat / "a", "rev-parse", "HEAD") == git(root / "a", "rev-parse", "HEAD")

    # A commit in the clone's member comes back through a submitted family merge.
    ahead = commit_in(feat / "a", "feature.txt", "made in the clone\n")
    request_id, request = merge_request(root, "feat")
    operation_id, kinds, result = submitted(MERGE, request)
    assert result[4] == OK, result[8]
    assert kinds.count(OPERATION_STARTED) == 1 and kinds[0] == OPERATION_STARTED and kinds[-1] == OPERATION_FINISHED
    response = cbor2.loads(core.merge_operation_response(operation_id))
    assert (response[2], response[3]) == (f"merge_op_{request_id}_0001", COMPLETED)
    ref = import_refs(root / "a")[0].split()[0]
    assert response[1][1][6].startswith(f"imported HEAD of family member `feat` as {ref} (")
    assert git(root / "a", "rev-parse", "HEAD") == ahead
    assert import_refs(root / "a") == [f"{ref} {ahead}"] and ref.startswith(IMPORTS)
    assert f"commit: {ahead}" in (root / "qov.conf" / "qov.lock.yml").read_text()

    # A second clone through call; the listing shows both ready, the root first.
    core.call(*CLONE_LOCAL, clone_request(root, "side")[1])
    _, listing = local_family(root, LIST)
    assert [(entry[1], entry[3], entry[4], entry[5]) for entry in listing[2]] == [
        ("root", READY, LIST_READY, "."), ("feat", READY, LIST_READY, "../ws-feat"), ("side", READY, LIST_READY, "../ws-side")]

    # The second is detached and kept, the first deleted: its commit is held by the workspace now.
    request_id, kept = local_family(root, DISPOSE, name="side", keep=True)
    assert kept[1][1][4] == OK and events_of(request_id) == [OPERATION_STARTED, OPERATION_FINISHED]
    assert (tmp_path / "ws-side" / "a" / "README").is_file()
    request_id, deleted = local_family(root, DISPOSE, name="feat")
    assert deleted[1][1][4] == OK, deleted[1][1][6]
    assert not feat.exists()
    _, listing = local_family(root, LIST)
    assert [entry[1] for entry in listing[2]] == ["root"]

    # The family is disbanded; every tree stays.
    request_id, disbanded = local_family(root, DISBAND)
    assert disbanded[1][1][4] == OK and events_of(request_id) == [OPERATION_STARTED, OPERATION_FINISHED]
    assert not (root / ".qov" / "local-family.yml").exists()
    assert (root / "a" / "feature.txt").is_file() and (tmp_path / "ws-side" / "a" / "README").is_file()
    assert import_refs(root / "a") == [f"{ref} {ahead}"]


def test_a_conflicted_family_merge_is_continued_as_an_ordinary_merge(tmp_path):
    root = family(tmp_path)
    commit_in(tmp_path / "proj-feat" / "lib", "README", "theirs\n")
    commit_in(root / "lib", "README", "ours\n")
    # The merge's root commit is made under the identity Git is configured with.
    git(root, "config", "user.name", "Test")
    git(root, "config", "user.email", "test@example.com")

    request_id, request = merge_request(root, "feat")
    started = cbor2.loads(core.call(*MERGE, request))
    merge_id = f"merge_op_{request_id}_0001"
    assert (started[2], started[3], started[4]) == (merge_id, AWAITING_RESOLUTION, True)
    assert {row[1]: row[13] for row in started[6]} == {"mem_lib": ["README"], "@root": []}
    ref = import_refs(root / "lib")[0].split()[0]
    assert started[1][1][6].startswith(f"imported HEAD of family member `feat` as {ref} (")

    # Status and continue name no local source: they reach the open merge itself.
    _, request = merge_request(root, None, op=STATUS)
    status = cbor2.loads(core.call(*MERGE, request))
    assert (status[2], status[3], status[4]) == (merge_id, AWAITING_RESOLUTION, True)

    (root / "lib" / "README").write_text("both\n")
    git(root / "lib", "add", "README")
    request_id, request = merge_request(root, None, op=CONTINUE)
    continued = cbor2.loads(core.call(*MERGE, request))
    assert (continued[2], continued[3], continued[4]) == (merge_id, COMPLETED, False)
    assert git(root / "lib", "show", "HEAD:README") == "both"
    assert git(root / "lib", "rev-parse", "HEAD^2") == import_refs(root / "lib")[0].split()[1]
    assert events_of(request_id).count(OPERATION_STARTED) == 1
