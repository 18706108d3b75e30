"""local_family through the module: its request checks in their order before any family file is
read, the listing of a workspace in no family and of a family, the labelled store error, and
exactly two events for every call whose operation was built."""

import contextlib
import shutil
import subprocess
import sys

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
    ("dispose_name_with_nul", DISPOSE, dict(name="a\0b", force=["bogus"]), "InvalidRequest",
     "invalid member name: a clone name must not contain \\0"),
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
    with pytest.raises(ValueError, match="^unsupported qov-core method: local_family; local_family is not submittable, "
                                         "run it with call$"):
        core.submit(*LOCAL_FAMILY, request)


# ---------------------------------------------------------------- dispose and disband


def index_of(root):
    return (root / ".qov" / "local-family.yml").read_bytes()


def listed_names(root):
    return [entry[1] for entry in local_family(root, LIST)[1][2]]


@contextlib.contextmanager
def family_lock_held_elsewhere(root):
    """Another process holds the family lock until the block ends."""
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import fcntl, sys\n"
         "lock = open(sys.argv[1], 'a')\n"
         "fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
         "print('held', flush=True)\n"
         "sys.stdin.read()\n",
         str(root / ".qov" / "local-family.lock")],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        yield
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)


def test_keep_detaches_a_member_and_retains_every_file(tmp_path):
    root = family(tmp_path, ["a", "c"])
    shutil.rmtree(tmp_path / "proj-c")
    request_id, response = local_family(root, DISPOSE, name="a", keep=True)
    assert response[1][1][4] == OK
    assert response[1][1][6] == (f"detached local clone `a`: row removed, its pointer and marker removed; "
                                 f"every file at {tmp_path / 'proj-a'} is retained")
    assert (response[2], response[3]) == ([], None)
    assert events_of(request_id) == [OPERATION_STARTED, OPERATION_FINISHED]
    assert (tmp_path / "proj-a" / "lib" / "README").read_text() == "lib\n"
    assert not (tmp_path / "proj-a" / ".qov" / "family-root").exists()
    # A member whose directory is gone held no pointer.
    _, response = local_family(root, DISPOSE, name="c", keep=True)
    assert response[1][1][6] == (f"detached local clone `c`: row removed, no pointer of this family stood there; "
                                 f"every file at {tmp_path / 'proj-c'} is retained")
    assert listed_names(root) == ["root"]


def test_delete_removes_a_clean_members_tree_and_names_the_waivers(tmp_path):
    root = family(tmp_path, ["a", "b", "c"])
    request_id, response = local_family(root, DISPOSE, name="a")
    assert response[1][1][4] == OK
    assert response[1][1][6] == f"deleted local clone `a`: {tmp_path / 'proj-a'} removed, its row removed"
    assert events_of(request_id) == [OPERATION_STARTED, OPERATION_FINISHED]
    assert not (tmp_path / "proj-a").exists()

    _, response = local_family(root, DISPOSE, name="b", force=["dirty", "open-merge"])
    assert response[1][1][6] == (f"deleted local clone `b`: {tmp_path / 'proj-b'} removed, its row removed; "
                                 f"forced past: dirty, open-merge")
    assert not (tmp_path / "proj-b").exists()

    # Nothing stands at the path: the stale row goes and no waiver is named.
    shutil.rmtree(tmp_path / "proj-c")
    _, response = local_family(root, DISPOSE, name="c", force=["dirty"])
    assert response[1][1][6] == (f"removed the stale row of local clone `c`: nothing stood at {tmp_path / 'proj-c'}; "
                                 f"no file was removed")
    assert listed_names(root) == ["root"]
    assert (root / "lib" / "README").read_text() == "lib\n"


def test_delete_refuses_uncommitted_work_and_removes_nothing(tmp_path):
    root = family(tmp_path, ["a"])
    (tmp_path / "proj-a" / "lib" / "notes.txt").write_text("not committed\n")
    before = index_of(root)
    request_id, error = refused(root, DISPOSE, name="a")
    assert error.code == "UnwaivedHazard"
    assert error.machine_message.startswith(
        f"local dispose `a` at {tmp_path / 'proj-a'}: unwaived hazard(s): `mem_lib` <dirty>: "), error.machine_message
    assert "notes.txt" in error.machine_message
    assert error.machine_message.endswith("; nothing was removed; effects: []")
    assert events_of(request_id) == [OPERATION_STARTED, OPERATION_FINISHED]
    assert index_of(root) == before
    assert (tmp_path / "proj-a" / "lib" / "notes.txt").is_file()


@pytest.mark.parametrize("keep", [True, None], ids=["keep", "delete"])
def test_dispose_from_inside_the_member_is_refused(tmp_path, keep):
    root = family(tmp_path, ["a"])
    before = index_of(root)
    member = tmp_path / "proj-a"
    _, error = refused(member / "lib", DISPOSE, name="a", keep=keep)
    context = f"local dispose `a` --keep at {member}" if keep else f"local dispose `a` at {member}"
    assert (error.code, error.machine_message) == (
        "InvalidRequest", f"{context}: {member} contains the working directory; effects: []")
    assert index_of(root) == before
    assert (member / ".qov" / "family-root").is_file()


def test_disband_removes_pointers_markers_and_the_index_and_keeps_every_tree(tmp_path):
    root = family(tmp_path, ["a", "b"])
    shutil.rmtree(tmp_path / "proj-b")
    family_id = next(line.split(": ")[1] for line in index_of(root).decode().splitlines()
                     if line.startswith("family_id: "))
    # From a member: the family is the root's.
    request_id, response = local_family(tmp_path / "proj-a", DISBAND)
    assert response[1][1][4] == OK
    assert response[1][1][6] == (f"disbanded local family {family_id}: 1 pointer(s) and 1 marker(s) removed, "
                                 f"1 member(s) held none, index removed; every tree is retained")
    assert events_of(request_id) == [OPERATION_STARTED, OPERATION_FINISHED]
    assert not (root / ".qov" / "local-family.yml").exists()
    assert not (tmp_path / "proj-a" / ".qov" / "family-root").exists()
    assert not (tmp_path / "proj-a" / ".qov" / "local-clone-allocation").exists()
    assert (tmp_path / "proj-a" / "lib" / "README").read_text() == "lib\n"
    assert (root / "lib" / "README").read_text() == "lib\n"

    # Now in no family: nothing to do.
    request_id, response = local_family(root, DISBAND)
    assert (response[1][1][4], response[1][1][6]) == (NOOP, f"{root} is in no local family; nothing to disband")
    assert events_of(request_id) == [OPERATION_STARTED, OPERATION_FINISHED]
    listing = local_family(root, LIST)[1]
    assert (listing[2], listing[3]) == ([], None)


@pytest.mark.parametrize("op, fields, label", [
    (DISPOSE, dict(name="a", keep=True), "local dispose --keep"),
    (DISPOSE, dict(name="a"), "local dispose"),
    (DISBAND, {}, "local disband"),
], ids=["keep", "delete", "disband"])
def test_a_family_lock_held_elsewhere_refuses_and_changes_nothing(tmp_path, op, fields, label):
    root = family(tmp_path, ["a"])
    before = index_of(root)
    with family_lock_held_elsewhere(root):
        request_id, error = refused(root, op, **fields)
        # Listing takes no lock.
        assert listed_names(root) == ["root", "a"]
    lock = root / ".qov" / "local-family.lock"
    assert (error.code, error.machine_message) == (
        "OpenOperation", f"{label}: local family: family lock {lock} is held by another operation")
    assert events_of(request_id) == [OPERATION_STARTED, OPERATION_FINISHED]
    assert index_of(root) == before
    assert (tmp_path / "proj-a" / ".qov" / "family-root").is_file()
    assert (tmp_path / "proj-a" / "lib" / "README").read_text() == "lib\n"
