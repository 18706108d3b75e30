"""A merge whose source is a member of the local family, through the module: every refusal before
the merge engine in its order, with what it says was imported, and the import refs it leaves."""

import pathlib
import subprocess

import cbor2
import pytest

import qov._qov_core as core
from test_local_clone import CLONE_LOCAL, clone_request, workspace
from test_local_family import events_of, family_lock_held_elsewhere
from test_materialize import git, meta, private_git  # noqa: F401

MERGE = ("merge", "MergeRequest", "MergeResponse")
START, STATUS = 0, 3
OPERATION_STARTED, OPERATION_FINISHED = 0, 5
IMPORTS = "refs/qov/local-imports/"
OPEN_RECORD = (pathlib.Path(__file__).parent / "open_merge_record.yaml").read_text()


def merge_request(caller, source, op=START, source_ref=None, selection=None):
    request_meta = meta(caller)
    request_meta[4] = selection
    return request_meta[1], cbor2.dumps({1: request_meta, 2: op, 3: source_ref, 4: None, 5: None, 6: None,
                                         7: None, 8: None, 9: source})


def refused(caller, source, **fields):
    request_id, request = merge_request(caller, source, **fields)
    with pytest.raises(RuntimeError) as caught:
        core.call(*MERGE, request)
    return request_id, caught.value


def import_refs(repository):
    return git(repository, "for-each-ref", "--format=%(refname) %(objectname)", IMPORTS).splitlines()


def family(base):
    """The root "proj" (member lib at lib) and its clone "feat" at proj-feat."""
    root = workspace(base / "proj")
    core.call(*CLONE_LOCAL, clone_request(root, "feat")[1])
    return root


def commit_in(repository, name, text):
    (repository / name).write_text(text)
    git(repository, "add", name)
    git(repository, "commit", "-q", "-m", "add " + name)
    return git(repository, "rev-parse", "HEAD")


def set_row_state(root, name, state):
    index = root / ".qov" / "local-family.yml"
    text = index.read_text()
    start = text.index(f"  {name}:\n")
    index.write_text(text[:start] + text[start:].replace("state: ready", f"state: {state}", 1))


def set_source_id(workspace_root, member, source_id):
    lock = workspace_root / "qov.conf" / "qov.lock.yml"
    text = lock.read_text()
    start = text.index(f"  {member}:\n")
    before, after = text[:start], text[start:]
    old = after.split("source_id: ", 1)[1].split("\n", 1)[0]
    lock.write_text(before + after.replace(f"source_id: {old}", f"source_id: {source_id}", 1))


NO_MEMBER = ("local family merge: no ready family member is named `{name}`; `merge --remote` resolves family names "
             "only and never falls back to a Git remote")


def no_family(base):
    return workspace(base / "proj"), "feat"


def creating(base):
    root = family(base)
    set_row_state(root, "feat", "creating")
    return root, "feat"


def open_merge(base):
    root = family(base)
    (root / ".qov" / "merge").mkdir(parents=True)
    (root / ".qov" / "merge" / "mrg_01.yaml").write_text(OPEN_RECORD)
    return root, "feat"


def source_id_differs(base):
    root = family(base)
    set_source_id(base / "proj-feat", "mem_lib", "src_elsewhere")
    return root, "feat"


def source_lock_missing(base):
    root = family(base)
    (base / "proj-feat" / "qov.conf" / "qov.lock.yml").unlink()
    return root, "feat"


def clone_feat(base):
    return family(base), "feat"


def nul_in_name(base):
    return family(base), "feat\0x"


@pytest.mark.parametrize("setup, fields, code, message", [
    pytest.param(no_family, {}, "UnknownLocal", NO_MEMBER.format(name="feat"), id="no_family"),
    pytest.param(nul_in_name, {}, "UnknownLocal", NO_MEMBER.format(name="feat\0x"), id="nul_in_name"),
    pytest.param(clone_feat, {"op": STATUS}, "InvalidRequest",
                 "local_source_name is accepted only when starting a merge", id="status"),
    pytest.param(creating, {}, "UnknownLocal",
                 "local family merge: `feat` is a family member whose row is creating, not ready; only a ready member "
                 "is a merge source", id="creating_member"),
    pytest.param(open_merge, {}, "OpenOperation",
                 "local family merge from `feat`: merge 'mrg_01' is open in this workspace; use merge status, merge "
                 "continue, or merge abort; nothing was imported", id="open_merge"),
    pytest.param(source_lock_missing, {}, "IoError", "local family merge from `feat`: the lock of `feat` at {feat}: ",
                 id="source_lock"),
    pytest.param(source_id_differs, {}, "PairingMismatch",
                 "local family merge from `feat`: import pairing is incomplete; mem_lib records source src_lib here "
                 "and src_elsewhere there; refused before any fetch; nothing was written", id="source_id"),
    pytest.param(clone_feat, {"source_ref": " nowhere "}, "MergeValidationFailed",
                 "local family merge from `feat`: import of refs/heads/nowhere from `feat` as {ref} failed: source "
                 "missing; @root: {feat}: ref refs/heads/nowhere does not resolve; mem_lib: {feat}/lib: ref "
                 "refs/heads/nowhere does not resolve; no import ref was created; nothing was written; the merge "
                 "engine was not entered; a retry mints a fresh transfer id", id="source_ref"),
])
def test_refusals_before_the_engine_import_nothing(tmp_path, setup, fields, code, message):
    root, source = setup(tmp_path)
    request_id, error = refused(root, source, **fields)
    feat = tmp_path / "proj-feat"
    ref = error.machine_message.split(" as ", 1)[1].split(" ", 1)[0] if " as refs/" in error.machine_message else ""
    expected = message.format(feat=feat, ref=ref)
    assert error.code == code
    if message.endswith(": "):  # the reader's own text follows
        assert error.machine_message.startswith(expected), error.machine_message
        assert error.machine_message.endswith("; nothing was imported"), error.machine_message
    else:
        assert error.machine_message == expected
    assert events_of(request_id) == [OPERATION_STARTED, OPERATION_FINISHED]
    assert import_refs(root) == [] and import_refs(root / "lib") == []
    # The failure is the operation's recorded result.
    assert cbor2.loads(core.operation_result("op_" + request_id))[8][0][2] == error.machine_message


def test_a_held_family_lock_refuses_at_once_and_leaves_no_import_ref(tmp_path):
    root = family(tmp_path)
    with family_lock_held_elsewhere(root):
        request_id, error = refused(root, "feat")
    lock = root / ".qov" / "local-family.lock"
    assert (error.code, error.machine_message) == (
        "OpenOperation", f"local family merge from `feat`: local family: family lock {lock} is held by another operation")
    assert events_of(request_id) == [OPERATION_STARTED, OPERATION_FINISHED]
    assert import_refs(root) == [] and import_refs(root / "lib") == []


def test_a_fetch_failing_after_an_import_ref_was_written_names_that_ref(tmp_path):
    root = family(tmp_path)
    feat_lib = tmp_path / "proj-feat" / "lib"
    commit_in(feat_lib, "lost.txt", "a blob the source no longer holds\n")
    blob = git(feat_lib, "rev-parse", "HEAD:lost.txt")
    (feat_lib / ".git" / "objects" / blob[:2] / blob[2:]).unlink()
    root_head = git(tmp_path / "proj-feat", "rev-parse", "HEAD")

    request_id, error = refused(root, "feat")
    assert error.code == "ImportIncomplete"
    written = import_refs(root)
    assert len(written) == 1 and written[0].endswith(" " + root_head)
    ref = written[0].split()[0]
    assert import_refs(root / "lib") == []
    prefix = f"local family merge from `feat`: import of HEAD from `feat` as {ref} failed: mem_lib: transfer failed: "
    suffix = (f"; retained import refs (ordinary Git refs, never pruned by qov): @root {ref} = {root_head}; the merge "
              "engine was not entered; a retry mints a fresh transfer id")
    assert error.machine_message.startswith(prefix) and error.machine_message.endswith(suffix), error.machine_message
    assert events_of(request_id) == [OPERATION_STARTED, OPERATION_FINISHED]


def merge_response(caller, source, **fields):
    request_id, request = merge_request(caller, source, **fields)
    return request_id, cbor2.loads(core.call(*MERGE, request))


RETAINED = "the import ref is retained in every receiver and never pruned by qov"
ROOT_HISTORY = ("; root history was not integrated by this partial merge. Before disposing the source lane, select "
                "@root in a family merge from the same source/ref to integrate its root commits, or preserve that "
                "history in another retained lane. Disposal still checks all history")
COMPLETED, AWAITING_RESOLUTION, ABORTED, IDLE = 6, 1, 7, 9
SEL_LIB = {1: None, 2: ["mem_lib"], 3: [], 4: [], 5: []}


def test_a_clones_commit_is_merged_back_and_its_import_ref_stays(tmp_path):
    root = family(tmp_path)
    feat = tmp_path / "proj-feat"
    ahead = commit_in(feat / "lib", "feature.txt", "from the clone\n")
    feat_root = git(feat, "rev-parse", "HEAD")
    root_before = git(root, "rev-parse", "HEAD")

    request_id, response = merge_response(root, "feat")
    envelope_meta = response[1][1]
    ref = import_refs(root)[0].split()[0]
    assert ref.startswith(IMPORTS + "xfer_") and len(ref) == len(IMPORTS + "xfer_") + 32
    assert envelope_meta[6] == (f"imported HEAD of family member `feat` as {ref} (@root={feat_root}, "
                                f"mem_lib={ahead}); {RETAINED}")
    assert (envelope_meta[5], response[2], response[3], response[4]) == (
        "op_" + request_id, f"merge_op_{request_id}_0001", COMPLETED, False)
    assert {row[1]: row[4] for row in response[6]} == {"mem_lib": ref, "@root": ref}
    # The member fast-forwarded to the clone's commit and the root recorded it.
    assert git(root / "lib", "rev-parse", "HEAD") == ahead
    assert (root / "lib" / "feature.txt").read_text() == "from the clone\n"
    assert git(root, "rev-parse", "HEAD") != root_before
    assert f"commit: {ahead}" in (root / "qov.conf" / "qov.lock.yml").read_text()
    # The import refs stay, in every receiver.
    assert import_refs(root) == [f"{ref} {feat_root}"]
    assert import_refs(root / "lib") == [f"{ref} {ahead}"]
    events = events_of(request_id)
    assert events.count(OPERATION_STARTED) == 1 and events[0] == OPERATION_STARTED
    assert events[-1] == OPERATION_FINISHED and events.count(OPERATION_FINISHED) == 1
    assert cbor2.loads(core.operation_result("op_" + request_id))[4] == 1


def test_a_merge_from_the_root_at_a_branch_without_the_root_warns_of_root_history(tmp_path):
    root = family(tmp_path)
    feat = tmp_path / "proj-feat"
    ahead = commit_in(root / "lib", "upstream.txt", "from the root\n")

    request_id, response = merge_response(feat, "root", source_ref=" main ", selection=SEL_LIB)
    ref = import_refs(feat / "lib")[0].split()[0]
    assert response[1][1][6] == (f"imported refs/heads/main of family member `root` as {ref} (mem_lib={ahead}); "
                                 f"{RETAINED}{ROOT_HISTORY}")
    assert response[3] == COMPLETED
    assert git(feat / "lib", "rev-parse", "HEAD") == ahead
    assert import_refs(feat) == [], "the root was not selected"


def test_an_engine_error_keeps_its_fields_and_names_the_import_refs(tmp_path):
    root = family(tmp_path)
    (root / "lib" / "README").write_text("uncommitted\n")
    request_id, error = refused(root, "feat")
    refs = {line.split()[0]: line.split()[1] for line in import_refs(root) + import_refs(root / "lib")}
    assert len(set(refs)) == 1
    ref = next(iter(refs))
    lib_commit = import_refs(root / "lib")[0].split()[1]
    root_commit = import_refs(root)[0].split()[1]
    assert (error.code, error.member_id, error.member_path) == ("DirtyMember", "mem_lib", "lib")
    assert error.machine_message.endswith(
        f"; retained import refs (ordinary Git refs, never pruned by qov): @root {ref} = {root_commit}, "
        f"mem_lib {ref} = {lib_commit}"), error.machine_message
    assert events_of(request_id).count(OPERATION_STARTED) == 1
    assert events_of(request_id)[-1] == OPERATION_FINISHED
