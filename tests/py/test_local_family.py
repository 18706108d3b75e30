"""local_family through the module: its request checks in their order before any family file is
read, the listing of a workspace in no family and of a family, the labelled store error, and
exactly two events for every call whose operation was built."""

import shutil

import cbor2
import pytest

import qov._qov_core as core
from test_local_clone import CLONE_LOCAL, clone_request, workspace
from test_materialize import meta  # noqa: F401

LOCAL_FAMILY = ("local_family", "LocalFamilyRequest", "LocalFamilyResponse")
LIST, DISPOSE, DISBAND = 0, 1, 2
OK, NOOP = 1, 2
ACTION_LOCAL_FAMILY = 28
OPERATION_STARTED, OPERATION_FINISHED = 0, 5
CHECKOUT = 0
CREATING, READY = 0, 1
LIST_READY, LIST_INCOMPLETE, LIST_MISSING = 0, 1, 3
SELECTION_TEXT = "local operations address a whole workspace and do not accept target selection"
DRY_RUN_TEXT = "local family operations with dry_run is not supported by this qov-core build"
KNOWN = "known hazards: open-merge, dirty, unpreserved-history"


def family_request(caller, op, name=None, keep=None, force=(), selection=None, dry_run=None):
    request_meta = meta(caller, dry_run)
    request_meta[4] = selection
    return request_meta[1], cbor2.dumps({1: request_meta, 2: op, 3: name, 4: keep, 5: list(force)})


def local_family(caller, op, **fields):
    request_id, request = family_request(caller, op, **fields)
    return request_id, cbor2.loads(core.call(*LOCAL_FAMILY, request))


def events_of(request_id):
    return [cbor2.loads(event)[5] for event in core.subscribe_events("op_" + request_id)]


def family(base, names):
    root = workspace(base / "proj")
    for name in names:
        core.call(*CLONE_LOCAL, clone_request(root, name)[1])
    return root


def refused(caller, op, **fields):
    request_id, request = family_request(caller, op, **fields)
    with pytest.raises(RuntimeError) as caught:
        core.call(*LOCAL_FAMILY, request)
    return request_id, caught.value


SEL_MEMBER = {1: None, 2: ["mem_lib"], 3: [], 4: [], 5: []}
SEL_ALL = {1: True, 2: [], 3: [], 4: [], 5: []}

VALIDATION = [
    # (case, op, fields, code, message)
    ("selection_before_everything", DISPOSE, dict(selection=SEL_MEMBER, dry_run=True), "InvalidRequest",
     SELECTION_TEXT),
    ("all_members_flag", LIST, dict(selection=SEL_ALL), "InvalidRequest", SELECTION_TEXT),
    ("list_name_before_keep", LIST, dict(name="a", keep=True), "InvalidRequest",
     "name is not accepted for this local family operation"),
    ("list_keep_false", LIST, dict(keep=False), "InvalidRequest",
     "keep is not accepted for this local family operation"),
    ("disband_force_hazards", DISBAND, dict(force=["dirty"], dry_run=True), "InvalidRequest",
     "force_hazards is not accepted for this local family operation"),
    ("list_dry_run", LIST, dict(dry_run=True), "UnsupportedOperation", DRY_RUN_TEXT),
    ("disband_dry_run", DISBAND, dict(dry_run=True), "UnsupportedOperation", DRY_RUN_TEXT),
    ("dispose_without_name", DISPOSE, dict(keep=True, dry_run=True), "InvalidRequest",
     "dispose requires a member name"),
    ("dispose_root", DISPOSE, dict(name="root", force=["bogus"]), "InvalidRequest",
     "root is never disposed; `qov local disband` retires the family"),
    ("dispose_invalid_name", DISPOSE, dict(name=" a", force=["bogus"]), "InvalidRequest",
     "invalid member name: a clone name must not start or end with whitespace"),
    ("unknown_hazard_before_keep_conflict", DISPOSE, dict(name="a", keep=True, force=["dirty", "bogus"]),
     "InvalidRequest", f"unknown hazard `bogus`; {KNOWN}"),
    ("hazard_names_are_exact", DISPOSE, dict(name="a", force=["Dirty"]), "InvalidRequest",
     f"unknown hazard `Dirty`; {KNOWN}"),
    ("repeated_hazard", DISPOSE, dict(name="a", force=["dirty", "open-merge", "dirty"]), "InvalidRequest",
     f"unknown hazard `dirty (repeated)`; {KNOWN}"),
    ("keep_with_waiver", DISPOSE, dict(name="a", keep=True, force=["open-merge"], dry_run=True), "InvalidRequest",
     "--keep and --force <hazards> are mutually exclusive"),
    ("dispose_dry_run", DISPOSE, dict(name="a", force=["dirty"], dry_run=True), "UnsupportedOperation",
     DRY_RUN_TEXT),
]


@pytest.mark.parametrize("case, op, fields, code, message", VALIDATION, ids=[case[0] for case in VALIDATION])
def test_requests_are_checked_in_order_before_any_family_file_is_read(tmp_path, case, op, fields, code, message):
    root = workspace(tmp_path / "proj")
    # A broken index would answer every read with a store error: the checks come first.
    (root / ".qov").mkdir(exist_ok=True)
    (root / ".qov" / "local-family.yml").write_text("schema: not a family\n")
    request_id, error = refused(root, op, **fields)
    assert (error.code, error.machine_message) == (code, message)
    assert events_of(request_id) == [OPERATION_STARTED, OPERATION_FINISHED]


@pytest.mark.parametrize("op, label", [(LIST, "local family list"), (DISPOSE, "local dispose --keep"),
                                       (DISBAND, "local disband")])
def test_a_broken_index_is_reported_under_the_commands_label(tmp_path, op, label):
    root = workspace(tmp_path / "proj")
    (root / ".qov").mkdir(exist_ok=True)
    (root / ".qov" / "local-family.yml").write_text("schema: not a family\n")
    fields = dict(name="a", keep=True) if op == DISPOSE else {}
    request_id, error = refused(root, op, **fields)
    assert error.machine_message.startswith(f"{label}: local family: "), error.machine_message
    assert events_of(request_id) == [OPERATION_STARTED, OPERATION_FINISHED]


def test_a_workspace_in_no_family_lists_nothing(tmp_path):
    root = workspace(tmp_path / "proj")
    request_id, response = local_family(root, LIST, selection={1: None, 2: [], 3: [], 4: [], 5: []})
    envelope_meta = response[1][1]
    assert (envelope_meta[1], envelope_meta[3], envelope_meta[4], envelope_meta[6]) == (
        request_id, ACTION_LOCAL_FAMILY, OK, None)
    assert (response[2], response[3]) == ([], None)
    assert events_of(request_id) == [OPERATION_STARTED, OPERATION_FINISHED]


def test_a_family_lists_its_root_then_its_members_in_name_order(tmp_path):
    root = family(tmp_path, ["b", "a", "c"])
    # "b" stopped while being created, "c" is gone from the disk.
    index = root / ".qov" / "local-family.yml"
    text = index.read_text()
    row_b = text.index("  b:\n")
    text = text[:row_b] + text[row_b:].replace("state: ready", "state: creating", 1).replace(
        "    mode: verbatim\n", "    mode: verbatim\n    last_error: 'copy tree: disk full'\n", 1)
    index.write_text(text)
    shutil.rmtree(tmp_path / "proj-c")

    # From inside a member, the family is the root's.
    request_id, response = local_family(tmp_path / "proj-a", LIST)
    assert response[1][1][4] == OK
    assert response[3] == str(root)
    assert response[2] == [
        {1: "root", 2: CHECKOUT, 3: READY, 4: LIST_READY, 5: ".", 6: None},
        {1: "a", 2: CHECKOUT, 3: READY, 4: LIST_READY, 5: "../proj-a", 6: None},
        {1: "b", 2: CHECKOUT, 3: CREATING, 4: LIST_INCOMPLETE, 5: "../proj-b", 6: "copy tree: disk full"},
        {1: "c", 2: CHECKOUT, 3: READY, 4: LIST_MISSING, 5: "../proj-c", 6: None},
    ]
    assert events_of(request_id) == [OPERATION_STARTED, OPERATION_FINISHED]


def test_a_call_whose_operation_cannot_be_built_emits_nothing(tmp_path):
    request_meta = meta(tmp_path)
    request_meta[9] = {1: "relative/dir"}
    request = cbor2.dumps({1: request_meta, 2: LIST, 3: None, 4: None, 5: []})
    with pytest.raises(RuntimeError) as caught:
        core.call(*LOCAL_FAMILY, request)
    assert caught.value.machine_message == "invocation caller_cwd must be an absolute path"
    assert events_of(request_meta[1]) == []


def test_local_family_is_a_call_only_method(tmp_path):
    _, request = family_request(tmp_path, LIST)
    with pytest.raises(ValueError, match="^unsupported qov-core method: local_family$"):
        core.submit(*LOCAL_FAMILY, request)
