"""The coordinated merge through the module, on real workspaces: the front door's refusals and the
framing of every answer in one started and one finished event, the order of its checks while another
process holds the workspace lock, the answers with no merge open, dry runs, planning refusals, a start
that completes and one that stops on a conflict and is continued, abort, the volume warning and gc."""

import uuid

import cbor2
import pytest
import yaml

import qov._qov_core as core
import merge_workspace as mw
from merge_workspace import (ARTIFACT, CLEAN_MERGE, CONFLICT, FAST_FORWARD, FINISHED, MEMBER_FINISHED,
                             MEMBER_STARTED, STARTED, STATE_CHANGED, UP_TO_DATE, WARNING, HeldLock, MergeWorkspace,
                             git, kinds)

LOCK_HELD = ("UnsupportedOperation", "workspace mutator lock is already held")
GATE = ("merge '{}' is open; this command is blocked until it is recovered; use merge status, merge continue, or "
        "merge abort")
NOT_OPEN = "; merge '{0}' is not open. Use `qov merge --status {0}` to read it if it is archived"
REASONS = {0: "no durable filesystem identity", 1: "remote filesystem", 2: "volatile filesystem"}
# Participant states of the merge model, as the rows carry them.
PLANNED, P_UP_TO_DATE, FAST_FORWARDED, MERGED, CONFLICTED = 0, 1, 2, 3, 4
# Merge classes, as a row's planned action.
CLASS_UP_TO_DATE, CLASS_FAST_FORWARD, CLASS_TRUE_MERGE = 0, 1, 2


@pytest.fixture(autouse=True, scope="module")
def private_git(tmp_path_factory):
    with pytest.MonkeyPatch.context() as patch:
        for key, value in mw.private_git_environment(tmp_path_factory.mktemp("home")).items():
            patch.setenv(key, value)
        yield


def merge_id_of(request_id):
    return f"merge_op_{request_id}_0001"


def frozen_message(merge_id, request_id):
    return f"Merge 'feature' into 'main'\n\nQOV-Merge-ID: {merge_id}\nQOV-Operation-ID: op_{request_id}"


def expected_warning(crash_recovery):
    """The warning a start or continue emits for the volume its answer describes."""
    text = (f"crash recovery is unsupported on {crash_recovery['volume']} ({REASONS[crash_recovery['reason']]})"
            ". Merge will continue. Use --filesystem-strict to refuse.")
    if not crash_recovery["handle_capable"]:
        text += " Selected-root and --preserve abort may refuse until the workspace is on a handle-capable volume."
    return text


# ---------------------------------------------------------------------------------------------------
# The front door


@pytest.fixture
def small(tmp_path):
    return MergeWorkspace(tmp_path, {"a": FAST_FORWARD})


FRONT_DOOR_REFUSALS = [
    # (id, op, fields, meta fields, code, message)
    ("empty_message", "start", {"source_ref": "feature", "message": ""}, {},
     "MergeValidationFailed", "merge commit message must not be empty"),
    ("nul_message", "start", {"source_ref": "feature", "message": "before\0after"}, {},
     "MergeValidationFailed", "merge commit message contains a NUL byte"),
    ("long_message", "start", {"source_ref": "feature", "message": "m" * 1_000_000}, {},
     "MergeValidationFailed", "merge commit message is 1000000 bytes; shorten it to at most 65536 bytes"),
    ("blank_actor", "start", {"source_ref": "feature"}, {"attribution": {"actor": {"actor_id": " "}}},
     "InvalidRequest", "actor.actor_id must not be empty"),
    ("no_source", "start", {}, {}, "MergeValidationFailed", "source_ref is required for merge start"),
    ("start_with_merge_id", "start", {"source_ref": "feature", "merge_id": "merge_x"}, {},
     "MergeValidationFailed", "merge_id is not accepted for this merge operation"),
    ("destructive_policy", "start", {"source_ref": "feature"}, {"policy": {"destructive": "allow"}},
     "MergeValidationFailed", "merge does not support a force/destructive policy"),
    ("dry_continue", "continue", {}, {"dry_run": True},
     "MergeValidationFailed", "dry_run is accepted only for merge start"),
    ("blank_merge_id", "status", {"merge_id": " "}, {},
     "MergeValidationFailed", "merge_id must not be empty when supplied"),
    ("strict_gc", "gc", {"filesystem_strict": True}, {},
     "InvalidRequest", "--filesystem-strict is accepted only when starting a merge"),
    ("status_with_source", "status", {"source_ref": "feature"}, {},
     "MergeValidationFailed", "source_ref is not accepted for this merge operation"),
    ("abort_with_mode", "abort", {"mode": "ff_only"}, {},
     "MergeValidationFailed", "mode is not accepted for this merge operation"),
    ("continue_nothing", "continue", {}, {}, "OperationNotFound", "there is no open merge to continue"),
    ("continue_named", "continue", {"merge_id": "merge_x"}, {},
     "OperationNotFound", "there is no open merge to continue" + NOT_OPEN.format("merge_x")),
    ("abort_nothing", "abort", {}, {}, "OperationNotFound", "no coordinated merge is open"),
    ("abort_named", "abort", {"merge_id": "merge_x", "preserve": True}, {},
     "OperationNotFound", "no coordinated merge is open" + NOT_OPEN.format("merge_x")),
    ("status_unknown", "status", {"merge_id": "merge_x"}, {},
     "OperationNotFound", "merge record 'merge_x' was not found"),
    ("status_invalid_id", "status", {"merge_id": "a/b"}, {},
     "MergeRecoveryRequired", "invalid merge record id 'a/b'"),
    ("gc_unknown", "gc", {"merge_id": "merge_x"}, {},
     "OperationNotFound", "archived merge record 'merge_x' was not found"),
    ("gc_invalid_id", "gc", {"merge_id": ".."}, {}, "MergeRecoveryRequired", "invalid merge record id '..'"),
]


@pytest.mark.parametrize("op, fields, meta_fields, code, message",
                         [pytest.param(*case[1:], id=case[0]) for case in FRONT_DOOR_REFUSALS])
def test_front_door_refusals_are_framed_recorded_and_write_nothing(small, op, fields, meta_fields, code, message):
    before = small.qov_files()
    refusal, events = small.refused(op, meta_fields=meta_fields, **fields)
    assert (refusal.code, refusal.message) == (code, message)
    assert kinds(events) == [STARTED, FINISHED]
    assert [e["message"] for e in events] == ["operation started", "operation finished"]
    # The operation's result keeps the refusal, with the merge as its action.
    result = mw.qov_messages.decode("OperationResult", cbor2.loads(core.operation_result(refusal.operation_id)))
    assert (result["action"], result["aggregate_status"]) == ("Merge", "Failed")
    assert [(e["code"], e["message"]) for e in result["errors"]] == [(code, message)]
    assert small.qov_files() == before
    assert not small.merge_dir().exists()


def test_a_start_refuses_a_request_id_that_cannot_name_its_merge_and_writes_nothing(small):
    # Each would make an operation id the record's own reader refuses, or share "merge_op_x_y_0001".
    before = small.qov_files()
    for request_id in ("a/b", "x:y", "x y", "x~1", "x@{1}", "caf\u00e9"):
        refusal, events = small.refused("start", request_id, source_ref="feature")
        assert (refusal.code, refusal.message) == (
            "MergeValidationFailed",
            f"request id '{request_id}' cannot name a merge: use only ASCII letters, digits, '-', '.' and '_'")
        assert kinds(events) == [STARTED, FINISHED], request_id
        assert small.qov_files() == before and not small.merge_dir().exists(), request_id
    answer, _ = small.merge("start", "a-b.c_1", source_ref="feature")
    assert (answer["merge_id"], answer["state"]) == (merge_id_of("a-b.c_1"), "Completed")


def test_a_relative_invocation_directory_is_refused_before_any_event(small):
    refusal, events = small.refused("start", caller="ws", source_ref="feature")
    assert (refusal.code, refusal.message) == ("InvalidRequest", "invocation caller_cwd must be an absolute path")
    assert events == []
    result = mw.qov_messages.decode("OperationResult", cbor2.loads(core.operation_result(refusal.operation_id)))
    assert [(e["code"], e["message"]) for e in result["errors"]] == [(refusal.code, refusal.message)]


# With the workspace lock held by another process: what each request meets first.
LOCKED_ORDER = [
    ("message_before_lock", "start", {"source_ref": "feature", "message": ""}, {},
     ("MergeValidationFailed", "merge commit message must not be empty")),
    ("context_before_lock", "start", {"source_ref": "feature"}, {"attribution": {"actor": {"actor_id": ""}}},
     ("InvalidRequest", "actor.actor_id must not be empty")),
    ("lock_before_fields", "start", {"source_ref": "feature", "merge_id": "merge_x", "preserve": True}, {},
     LOCK_HELD),
    ("start", "start", {"source_ref": "feature"}, {}, LOCK_HELD),
    ("gc_takes_the_lock", "gc", {}, {}, LOCK_HELD),
    ("continue_takes_none", "continue", {}, {}, ("OperationNotFound", "there is no open merge to continue")),
    ("abort_takes_none", "abort", {}, {}, ("OperationNotFound", "no coordinated merge is open")),
]


def test_order_of_checks_while_another_process_holds_the_workspace_lock(small):
    with HeldLock(small.root):
        for name, op, fields, meta_fields, expected in LOCKED_ORDER:
            refusal, events = small.refused(op, meta_fields=meta_fields, **fields)
            assert (refusal.code, refusal.message) == expected, name
            assert kinds(events) == [STARTED, FINISHED], name
        # Status takes no lock, and a dry run takes no lease.
        idle, events = small.merge("status")
        assert (idle["state"], idle["open"], idle["merge_id"]) == ("Idle", False, None)
        assert kinds(events) == [STARTED, FINISHED]
        dry, _ = small.merge("start", source_ref="feature", meta_fields={"dry_run": True})
        assert dry["envelope"]["meta"]["aggregate_status"] == "Ok"
    assert not small.merge_dir().exists()


def test_with_no_open_merge_status_and_gc_answer_idle_and_create_nothing(small):
    before = small.qov_files()
    for op in ("status", "gc"):
        answer, events = small.merge(op)
        assert kinds(events) == [STARTED, FINISHED], op
        meta = answer["envelope"]["meta"]
        assert (meta["action"], meta["operation_id"]) == ("Merge", events[0]["operation_id"])
        assert (answer["state"], answer["open"], answer["merge_id"], answer["repos"]) == ("Idle", False, None, [])
        assert answer["crash_recovery"] is None
    assert small.qov_files() == before
    assert not small.merge_dir().exists()


# ---------------------------------------------------------------------------------------------------
# Dry runs and planning refusals


@pytest.mark.parametrize("shapes, status, state", [
    pytest.param({"a": FAST_FORWARD, "b": CLEAN_MERGE, "c": CONFLICT, "d": UP_TO_DATE}, "Conflicted",
                 "AwaitingResolution", id="conflicted"),
    pytest.param({"a": FAST_FORWARD, "b": CLEAN_MERGE}, "Ok", "Completed", id="ok"),
    pytest.param({"a": UP_TO_DATE, "b": UP_TO_DATE}, "Noop", "Completed", id="all_up_to_date"),
])
def test_a_dry_run_predicts_every_participant_and_writes_nothing(tmp_path, shapes, status, state):
    ws = MergeWorkspace(tmp_path, shapes)
    heads, before = ws.heads(), ws.qov_files(with_locks=True)
    root_head = git(ws.root, "rev-parse", "HEAD")
    answer, events = ws.merge("start", source_ref="feature", meta_fields={"dry_run": True})

    assert answer["envelope"]["meta"]["aggregate_status"] == status
    assert (answer["state"], answer["merge_id"], answer["record"], answer["crash_recovery"]) == (state, None, None,
                                                                                                  None)
    classes = {FAST_FORWARD: CLASS_FAST_FORWARD, CLEAN_MERGE: CLASS_TRUE_MERGE, CONFLICT: CLASS_TRUE_MERGE,
               UP_TO_DATE: CLASS_UP_TO_DATE}
    expected = [(f"mem_{name}", f"repos/{name}", "Member", classes[shape],
                 ["conflict.txt"] if shape == CONFLICT else [], heads[name],
                 git(ws.repo(name), "rev-parse", "feature")) for name, shape in shapes.items()]
    expected.append(("@root", ".", "Root", CLASS_UP_TO_DATE, [], root_head, root_head))
    assert [(r["member_id"], r["path"], r["target_kind"], r["planned_action"], r["conflict_paths"],
             r["before_commit"], r["source_commit"]) for r in answer["repos"]] == expected
    assert all(r["state"] == PLANNED and r["simulated"] for r in answer["repos"])
    assert answer["counts"]["total"] == answer["counts"]["planned"] == len(expected)
    assert kinds(events) == [STARTED, FINISHED]
    # Nothing below .qov/ (not even a lock file), no member moved.
    assert ws.qov_files(with_locks=True) == before
    assert ws.heads() == heads and git(ws.root, "rev-parse", "HEAD") == root_head


def label(member_id, path):
    return f"workspace root '{member_id}' at '{path}'" if member_id == "@root" else f"member '{member_id}' at '{path}'"


def dirty_member(ws):
    (ws.repo("b") / "README").write_text("edited\n")


def dirty_root(ws):
    (ws.root / "notes.txt").write_text("notes\n")


def missing_source(ws):
    git(ws.repo("b"), "branch", "-D", "feature")


PLANNING_REFUSALS = [
    # (id, change, mode, code, member, text)
    ("source_missing", missing_source, None, "GitCommandFailed", ("mem_b", "repos/b"), "revspec 'feature' not found"),
    ("dirty_member", dirty_member, None, "DirtyMember", ("mem_b", "repos/b"), "has index or worktree changes"),
    ("dirty_root", dirty_root, None, "DirtyMember", ("@root", "."), "has index or worktree changes"),
    ("ff_only", None, "ff_only", "MergeValidationFailed", ("mem_b", "repos/b"),
     "merge requires a merge commit but --ff-only was requested"),
]


@pytest.mark.parametrize("dry_run", [False, True], ids=["start", "dry_run"])
@pytest.mark.parametrize("change, mode, code, member, text",
                         [pytest.param(*case[1:], id=case[0]) for case in PLANNING_REFUSALS])
def test_planning_refusals_name_their_participant(tmp_path, dry_run, change, mode, code, member, text):
    ws = MergeWorkspace(tmp_path, {"a": FAST_FORWARD, "b": CLEAN_MERGE})
    if change:
        change(ws)
    before = ws.qov_files()
    fields = {"source_ref": "feature", "meta_fields": {"dry_run": True} if dry_run else {}}
    if mode:
        fields["mode"] = mode
    refusal, events = ws.refused("start", **fields)
    assert (refusal.code, refusal.member) == (code, member)
    assert refusal.message == f"{label(*member)}: {text}"
    assert kinds(events) == [STARTED, FINISHED]
    result = mw.qov_messages.decode("OperationResult", cbor2.loads(core.operation_result(refusal.operation_id)))
    [error] = result["errors"]
    assert (error["code"], error["member_id"], error["member_path"]) == (code, *member)
    assert ws.qov_files() == before and not ws.merge_dir().exists()


def test_a_source_git_cannot_resolve_is_refused_saying_why(small):
    long_source = "refs/" + "x" * 5000
    for source, text in [
        (":/theirs", "revision ':/theirs' names no commit here"),
        (long_source, f"revision '{long_source[:64]}...' is too long: a Git reference name holds at most 1023 bytes"),
    ]:
        refusal, events = small.refused("start", source_ref=source)
        assert (refusal.code, refusal.message) == ("GitCommandFailed", f"{label(*refusal.member)}: {text}")
        assert kinds(events) == [STARTED, FINISHED]
        assert not small.merge_dir().exists()


def test_a_request_id_with_dots_cannot_name_preservation_refs_and_writes_nothing(tmp_path):
    ws = MergeWorkspace(tmp_path, {"a": FAST_FORWARD})
    heads = ws.heads()
    request_id = "py.." + uuid.uuid4().hex
    refusal, events = ws.refused("start", request_id=request_id, source_ref="feature")
    merge_id = merge_id_of(request_id)
    assert refusal.code == "MergeValidationFailed" and refusal.member == ("mem_a", "repos/a")
    assert refusal.message == (f"member 'mem_a' at 'repos/a': merge '{merge_id}' cannot name its preservation refs: "
                               f"'refs/qov/merge/{merge_id}/mem_a/head' is not a valid reference name")
    assert kinds(events) == [STARTED, FINISHED]
    assert ws.qov_files() == {} and not ws.merge_dir().exists()
    assert ws.heads() == heads


# ---------------------------------------------------------------------------------------------------
# A start that completes


def record_rows(answer):
    """An answer's rows without what a start adds to them from its plan."""
    return [{k: v for k, v in row.items() if k not in ("planned_action", "simulated", "live_head")}
            for row in answer["repos"]]


def record_yaml(path):
    return yaml.safe_load(path.read_text())


def lock_commits(text):
    return {member_id: row["commit"] for member_id, row in yaml.safe_load(text)["members"].items()}


def assert_framed_start_events(events, merge_id, answer, states):
    """The events of a start or continue that ran the lifecycle: started; the volume warning (when the
    volume is not supported); the record's and state's events; each member started once before it
    finished; the archive last; finished."""
    assert kinds(events)[0] == STARTED and kinds(events)[-1] == FINISHED
    warnings = [e for e in events if e["kind"] == WARNING]
    if answer["crash_recovery"]["supported"]:
        assert warnings == []
    else:
        assert [(e["level"], e["message"]) for e in warnings] == [(2, expected_warning(answer["crash_recovery"]))]
        assert events[1]["kind"] == WARNING
    changes = [e for e in events if e["kind"] == STATE_CHANGED]
    assert [e["message"] for e in changes] == [f"merge operation state changed to {s}" for s in states]
    assert [e["merge_state"] for e in changes] == states
    record_events = [e["artifact_path"] for e in events if e["kind"] == ARTIFACT]
    assert set(record_events) >= {f".qov/merge/{merge_id}.yaml"}
    started = [e["member_id"] for e in events if e["kind"] == MEMBER_STARTED]
    assert len(started) == len(set(started))
    for event in events:
        if event["kind"] == MEMBER_FINISHED:
            assert event["member_id"] in started
            assert started.index(event["member_id"]) < events.index(event)
    return record_events


def test_a_start_completes_settles_every_participant_and_archives_its_record(tmp_path):
    ws = MergeWorkspace(tmp_path, {"a": FAST_FORWARD, "b": CLEAN_MERGE})
    before, root_before = ws.heads(), git(ws.root, "rev-parse", "HEAD")
    sources = {name: git(ws.repo(name), "rev-parse", "feature") for name in ws.names}
    request_id = "py-complete-" + uuid.uuid4().hex
    merge_id = merge_id_of(request_id)
    answer, events = ws.merge("start", request_id=request_id, source_ref="feature")

    assert (answer["merge_id"], answer["state"], answer["open"]) == (merge_id, "Completed", False)
    assert answer["envelope"]["meta"]["operation_id"] == f"op_{request_id}"
    assert answer["record"]["archived"] is True
    assert answer["crash_recovery"] is not None

    # The members: a fast-forward to the source, a merge commit with the frozen message.
    assert git(ws.repo("a"), "rev-parse", "HEAD") == sources["a"]
    assert git(ws.repo("b"), "log", "-1", "--format=%P", "HEAD").split() == [before["b"], sources["b"]]
    assert git(ws.repo("b"), "log", "-1", "--format=%B", "HEAD") == frozen_message(merge_id, request_id)
    after = ws.heads()
    rows = {row["member_id"]: row for row in answer["repos"]}
    assert [(m, rows[m]["state"], rows[m]["resulting_commit"]) for m in ("mem_a", "mem_b")] == [
        ("mem_a", FAST_FORWARDED, after["a"]), ("mem_b", MERGED, after["b"])]
    assert rows["@root"]["target_kind"] == "Root"

    # The root's evidence commit publishes the lock of the merged members and the commit marker.
    root_after = git(ws.root, "rev-parse", "HEAD")
    assert git(ws.root, "log", "-1", "--format=%P", "HEAD") == root_before
    assert git(ws.root, "log", "-1", "--format=%B", "HEAD") == (
        f"qov merge: feature\n\nQOV-Merge-ID: {merge_id}\nQOV-Operation-ID: op_{request_id}")
    published = git(ws.root, "show", "HEAD:qov.conf/qov.lock.yml")
    assert lock_commits(published) == {"mem_a": after["a"], "mem_b": after["b"]}
    assert (ws.root / "qov.conf" / "qov.lock.yml").read_text().rstrip("\n") == published
    published_paths = git(ws.root, "diff", "--name-only", root_before, "HEAD").splitlines()
    assert "qov.conf/qov.lock.yml" in published_paths
    assert any(p.startswith("qov.conf/markers/") and p != "qov.conf/markers/conf-integrity.yml"
               for p in published_paths)
    assert git(ws.root, "status", "--porcelain") == ""

    # The record: archived, terminal, as the start wrote it.
    assert ws.open_records() == []
    archived = record_yaml(ws.archived(merge_id))
    assert (archived["schema"], archived["record_schema_version"], archived["state"]) == (
        "qov.merge-operation/v1", 1, "completed")
    assert (archived["merge_id"], archived["operation_id"], archived["source_ref"]) == (
        merge_id, f"op_{request_id}", "feature")
    assert archived["selected_targets"] == ["mem_a", "mem_b", "@root"]
    assert {t: p["state"] for t, p in archived["participants"].items()} == {
        "mem_a": "fast_forwarded", "mem_b": "merged", "@root": "up_to_date"}
    assert all(p["commit_message"] == frozen_message(merge_id, request_id) for p in archived["participants"].values())

    # Its events, in order: every commit of the record writes it again; around those, the record's
    # creation, each participant started and settled, the root publication's files, the archive.
    assert_framed_start_events(events, merge_id, answer, ["Executing", "Finalizing", "Completed"])
    record_file = f".qov/merge/{merge_id}.yaml"
    first_write = kinds(events).index(ARTIFACT)
    skeleton = [(e["kind"], e["member_id"], e["artifact_path"], e["merge_state"],
                 e["merge_summary"] and e["merge_summary"]["state"])
                for i, e in enumerate(events) if i == first_write or e["artifact_path"] != record_file]
    marker = next(path for path in published_paths if path != "qov.conf/markers/conf-integrity.yml")
    volume = [] if answer["crash_recovery"]["supported"] else [(WARNING, None, None, None, None)]
    assert skeleton == [(STARTED, None, None, None, None), *volume,
                        (ARTIFACT, None, record_file, None, None), (STATE_CHANGED, None, None, "Executing", None),
                        (MEMBER_STARTED, "mem_a", None, None, None),
                        (MEMBER_FINISHED, "mem_a", None, None, FAST_FORWARDED),
                        (MEMBER_STARTED, "mem_b", None, None, None), (MEMBER_FINISHED, "mem_b", None, None, MERGED),
                        (MEMBER_STARTED, "@root", None, None, None),
                        (MEMBER_FINISHED, "@root", None, None, P_UP_TO_DATE),
                        (STATE_CHANGED, None, None, "Finalizing", None),
                        (ARTIFACT, None, f"git:@root/{root_after}", None, None), (ARTIFACT, None, marker, None, None),
                        (ARTIFACT, None, "qov.conf/qov.lock.yml", None, None),
                        (ARTIFACT, None, ".git/info/exclude", None, None),
                        (ARTIFACT, None, "qov.conf/markers/conf-integrity.yml", None, None),
                        (STATE_CHANGED, None, None, "Completed", None),
                        (ARTIFACT, None, f".qov/merge/done/{merge_id}.yaml", None, None),
                        (FINISHED, None, None, None, None)]

    # The operation's record keeps the very answer; status of the archived merge answers its projection.
    assert core.merge_operation_response(f"op_{request_id}") == ws.last_bytes
    status, status_events = ws.merge("status", merge_id=merge_id)
    assert kinds(status_events) == [STARTED, FINISHED]
    assert (status["merge_id"], status["state"], status["open"], status["record"]) == (
        merge_id, "Completed", False, answer["record"])
    assert status["envelope"]["meta"]["aggregate_status"] == "Ok"
    assert (status["repos"], status["publication_step"], status["crash_recovery"]) == ([], None, None)


def test_a_submitted_start_is_accepted_at_once_and_ends_as_the_call_does(tmp_path):
    ws = MergeWorkspace(tmp_path, {"a": FAST_FORWARD, "b": CLEAN_MERGE})
    request_id = "py-submitted-" + uuid.uuid4().hex
    operation_id, merge_id = f"op_{request_id}", merge_id_of(request_id)
    accepted = mw.qov_messages.response("merge", core.submit(*ws.request("start", request_id, source_ref="feature")))
    assert accepted["envelope"]["meta"]["aggregate_status"] == "Accepted"
    assert (accepted["envelope"]["meta"]["operation_id"], accepted["state"]) == (operation_id, "Executing")

    seen, after, finished = [], 0, False
    while not finished:
        batch, finished = core.wait_events(operation_id, after, 10_000)
        for raw in batch:
            event = mw.qov_messages.decode("OperationEvent", cbor2.loads(raw))
            assert event["sequence"] == after
            seen.append(event)
            after += 1
    answer = mw.qov_messages.response("merge", core.merge_operation_response(operation_id))
    assert (answer["merge_id"], answer["state"], answer["record"]["archived"]) == (merge_id, "Completed", True)
    assert seen == mw.events_of(operation_id)
    assert_framed_start_events(seen, merge_id, answer, ["Executing", "Finalizing", "Completed"])
    result = mw.qov_messages.decode("OperationResult", cbor2.loads(core.operation_result(operation_id)))
    assert (result["action"], result["aggregate_status"], result["errors"]) == (
        "Merge", answer["envelope"]["meta"]["aggregate_status"], [])
    assert ws.archived(merge_id).is_file() and ws.open_records() == []


# ---------------------------------------------------------------------------------------------------
# Conflict and continue; abort


@pytest.fixture
def conflicted(tmp_path):
    """A start stopped on mem_b's conflict, with mem_a fast-forwarded."""
    ws = MergeWorkspace(tmp_path, {"a": FAST_FORWARD, "b": CONFLICT})
    ws.before = ws.heads()
    ws.request_id = "py-conflicted-" + uuid.uuid4().hex
    ws.merge_id = merge_id_of(ws.request_id)
    ws.answer, ws.events = ws.merge("start", request_id=ws.request_id, source_ref="feature")
    ws.record = ws.merge_dir() / f"{ws.merge_id}.yaml"
    return ws


def other_requests(ws):
    """Mutating requests of other commands, by name."""
    m = mw.meta(ws.root)
    return {
        "commit": {"meta": m, "message": "not now"},
        "branch": {"meta": mw.meta(ws.root), "op": "create", "name": "topic"},
        "create_repo": {"meta": mw.meta(ws.root), "member_path": "repos/new"},
    }


def test_a_conflict_stops_the_start_and_the_open_merge_refuses_everything_but_itself(conflicted):
    ws = conflicted
    answer = ws.answer
    assert (answer["merge_id"], answer["state"], answer["open"]) == (ws.merge_id, "AwaitingResolution", True)
    assert answer["envelope"]["meta"]["aggregate_status"] == "Conflicted"
    rows = {row["member_id"]: row for row in answer["repos"]}
    assert (rows["mem_a"]["state"], rows["mem_b"]["state"]) == (FAST_FORWARDED, CONFLICTED)
    assert rows["mem_b"]["conflict_paths"] == ["conflict.txt"]
    assert ws.open_records() == [f"{ws.merge_id}.yaml"]
    assert_framed_start_events(ws.events, ws.merge_id, answer, ["Executing", "AwaitingResolution"])
    record = ws.record.read_bytes()

    gate = ("OpenOperation", GATE.format(ws.merge_id))
    for method, body in other_requests(ws).items():
        with pytest.raises(RuntimeError) as caught:
            core.call(*mw.qov_messages.request(method, body))
        assert (caught.value.code, caught.value.machine_message) == gate, method
    for dry_run in (False, True):
        refusal, events = ws.refused("start", source_ref="feature", meta_fields={"dry_run": dry_run})
        assert (refusal.code, refusal.message) == gate
        assert kinds(events) == [STARTED, FINISHED]
    refusal, _ = ws.refused("gc")
    assert (refusal.code, refusal.message) == (
        "OpenOperation", f"cannot collect archived merge records while merge '{ws.merge_id}' is open")
    refusal, _ = ws.refused("status", merge_id="merge_other")
    assert (refusal.code, refusal.message) == (
        "MergeIdMismatch", f"requested merge does not match the open merge '{ws.merge_id}'")
    # An abort preserving the work of another merge is refused like any other request for it.
    refusal, events = ws.refused("abort", preserve=True, merge_id="merge_other")
    assert (refusal.code, refusal.message) == (
        "MergeIdMismatch", f"requested merge does not match the open merge '{ws.merge_id}'")
    assert kinds(events) == [STARTED, FINISHED]
    assert ws.record.read_bytes() == record


def test_continue_before_the_conflict_is_staged_is_refused_and_changes_nothing(conflicted):
    ws = conflicted
    record = ws.record.read_bytes()
    refusal, events = ws.refused("continue")
    assert (refusal.code, refusal.member) == ("MergeValidationFailed", ("mem_b", "repos/b"))
    assert refusal.message == ("member 'mem_b' at 'repos/b': conflict resolution is not ready; resolve and stage "
                               "every conflict before continuing")
    assert kinds(events)[0] == STARTED and kinds(events)[-1] == FINISHED
    assert ws.record.read_bytes() == record
    assert ws.open_records() == [f"{ws.merge_id}.yaml"]


def test_status_of_the_open_merge_answers_its_live_rows(conflicted):
    ws = conflicted
    status, events = ws.merge("status")
    assert kinds(events) == [STARTED, FINISHED]
    assert (status["merge_id"], status["state"], status["open"], status["crash_recovery"]) == (
        ws.merge_id, "AwaitingResolution", True, None)
    rows = {row["member_id"]: row for row in status["repos"]}
    live = ws.heads()
    assert rows["mem_a"]["live_head"] == live["a"] and rows["mem_b"]["live_head"] == live["b"] == ws.before["b"]
    assert (rows["mem_b"]["state"], rows["mem_b"]["conflict_paths"]) == (CONFLICTED, ["conflict.txt"])
    assert rows["mem_b"]["continuable"] is False
    assert all(row["drift"] == [] for row in status["repos"])

    # A member moved behind the merge's back shows as drift.
    (ws.repo("a") / "theirs.txt").write_text("changed\n")
    rows = {row["member_id"]: row for row in ws.merge("status")[0]["repos"]}
    assert [d["kind"] for d in rows["mem_a"]["drift"]] == ["worktree_modified"]


def resolve_with_stage(ws):
    (ws.repo("b") / "conflict.txt").write_text("resolved\n")
    staged = mw.call("stage", meta=mw.meta(ws.root), cwd=str(ws.root), pathspecs=["repos/b/conflict.txt"])
    assert staged["envelope"]["meta"]["aggregate_status"] == "Ok"


def resolve_with_git_add(ws):
    (ws.repo("b") / "conflict.txt").write_text("resolved\n")
    git(ws.repo("b"), "add", "conflict.txt")


@pytest.mark.parametrize("resolve", [resolve_with_stage, resolve_with_git_add], ids=["stage", "git_add"])
def test_a_staged_resolution_lets_continue_complete_and_publish(conflicted, resolve):
    ws = conflicted
    source_b = git(ws.repo("b"), "rev-parse", "feature")
    root_before = git(ws.root, "rev-parse", "HEAD")
    resolve(ws)
    request_id = "py-continue-" + uuid.uuid4().hex
    answer, events = ws.merge("continue", request_id=request_id)

    assert (answer["merge_id"], answer["state"], answer["open"]) == (ws.merge_id, "Completed", False)
    assert answer["crash_recovery"] is not None
    assert_framed_start_events(events, ws.merge_id, answer, ["Executing", "Finalizing", "Completed"])
    # The resolution commit carries the message frozen at the start, not the continue's ids.
    assert git(ws.repo("b"), "log", "-1", "--format=%P", "HEAD").split() == [ws.before["b"], source_b]
    assert git(ws.repo("b"), "log", "-1", "--format=%B", "HEAD") == frozen_message(ws.merge_id, ws.request_id)
    assert git(ws.repo("b"), "show", "HEAD:conflict.txt") == "resolved"
    assert git(ws.root, "log", "-1", "--format=%P", "HEAD") == root_before
    assert lock_commits(git(ws.root, "show", "HEAD:qov.conf/qov.lock.yml")) == {
        f"mem_{name}": head for name, head in ws.heads().items()}
    assert ws.open_records() == [] and ws.archived(ws.merge_id).is_file()
    assert core.merge_operation_response(f"op_{request_id}") == ws.last_bytes

    # The workspace takes structural commands again.
    created = mw.call("create_repo", meta=mw.meta(ws.root), member_path="repos/new")
    assert created["envelope"]["meta"]["aggregate_status"] == "Ok"


def test_an_abort_rolls_the_open_merge_back_and_archives_it(conflicted):
    ws = conflicted
    answer, events = ws.merge("abort")
    assert (answer["merge_id"], answer["state"], answer["open"]) == (ws.merge_id, "Aborted", False)
    assert answer["crash_recovery"] is None
    assert kinds(events)[0] == STARTED and kinds(events)[-1] == FINISHED
    # Both members are back where the merge found them, the conflict gone with it.
    assert ws.heads() == ws.before
    for name in ("a", "b"):
        assert git(ws.repo(name), "status", "--porcelain") == "", name
    assert ws.open_records() == [] and ws.archived(ws.merge_id).is_file()
    status, _ = ws.merge("status", merge_id=ws.merge_id)
    assert (status["state"], status["open"]) == ("Aborted", False)


# ---------------------------------------------------------------------------------------------------
# The volume and gc


def test_the_strict_start_is_refused_before_the_merge_directory_exists(tmp_path):
    ws = MergeWorkspace(tmp_path, {"a": FAST_FORWARD})
    heads = ws.heads()
    try:
        refusal, events = ws.refused("start", source_ref="feature", filesystem_strict=True)
    except AssertionError:
        pytest.skip("this disk supports crash recovery: a strict start runs")
    assert kinds(events) == [STARTED, FINISHED]
    assert not ws.merge_dir().exists() and ws.heads() == heads
    # The refusal names the volume that a start without the flag warns of and describes.
    answer, events = ws.merge("start", source_ref="feature")
    recovery = answer["crash_recovery"]
    assert recovery["supported"] is False
    assert refusal.code == "UnsupportedOperation"
    assert refusal.message.startswith(f"checked catalog: crash recovery is unsupported on {recovery['volume']} "
                                      f"({REASONS[recovery['reason']]}); this filesystem does not expose")
    assert [e["message"] for e in events if e["kind"] == WARNING] == [expected_warning(recovery)]


def test_gc_collects_an_archived_merge_and_retention_keeps_recent_ones(tmp_path):
    ws = MergeWorkspace(tmp_path, {"a": FAST_FORWARD})
    first = ws.merge("start", source_ref="feature")[0]
    # The fast-forward left main at feature; feature moves on for a second merge.
    git(ws.repo("a"), "checkout", "-q", "feature")
    mw.commit_file(ws.repo("a"), "more.txt", "more\n", "more")
    git(ws.repo("a"), "checkout", "-q", "main")
    second = ws.merge("start", source_ref="feature")[0]
    assert (first["state"], second["state"]) == ("Completed", "Completed")

    # Retention keeps the recent records, and one it cannot read, which only a gc naming it refuses.
    ws.archived("merge_broken").write_text("schema: [unclosed\n")
    idle, events = ws.merge("gc")
    assert (idle["state"], idle["merge_id"], idle["crash_recovery"]) == ("Idle", None, None)
    assert kinds(events) == [STARTED, FINISHED]
    assert all(ws.archived(m).is_file() for m in (first["merge_id"], second["merge_id"], "merge_broken"))
    refusal, _ = ws.refused("gc", merge_id="merge_broken")
    assert (refusal.code, refusal.message) == ("ArchivedRecordUnreadable",
                                               "archived merge record 'merge_broken' is unreadable")
    assert ws.archived("merge_broken").is_file()

    collected, events = ws.merge("gc", merge_id=first["merge_id"])
    assert kinds(events) == [STARTED, FINISHED]
    assert collected["crash_recovery"] is None
    assert (collected["merge_id"], collected["state"]) == (first["merge_id"], "Completed")
    assert record_rows(collected) == record_rows(first)
    assert not ws.archived(first["merge_id"]).exists() and ws.archived(second["merge_id"]).is_file()
    refusal, _ = ws.refused("status", merge_id=first["merge_id"])
    assert (refusal.code, refusal.message) == ("OperationNotFound", f"merge record '{first['merge_id']}' was not found")
