import json
import os
import pathlib
import re
import subprocess
import sys
import textwrap
import uuid

import cbor2
import pytest

import qov._qov_core as core
from source_tree import SOURCE

sys.path.insert(0, str(SOURCE / "examples"))
from qov_catalog import ENUMS  # noqa: E402

PUSH = ("push", "PushRequest", "PushResponse")
MERGE = ("merge", "MergeRequest", "MergeResponse")
ACTION_PUSH, ACTION_MERGE = 10, 25
ACCEPTED, FAILED = 0, 5
WORKSPACE_NOT_FOUND = 2
EXECUTING = 0


def fresh_id():
    return "py-" + uuid.uuid4().hex


def meta(request_id):
    attribution = {1: {1: "alice", 2: None, 3: None, 4: None}, 2: None, 3: None, 4: None}
    return {1: request_id, 2: "qov.protocol/v0", 3: None, 4: None, 5: None, 6: None, 7: attribution, 8: None, 9: None}


def push_request(request_id):
    return cbor2.dumps({1: meta(request_id), 2: "origin", 3: None})


def merge_request(request_id):
    return cbor2.dumps({1: meta(request_id), 2: 0, 3: "feature", 4: None, 5: None, 6: None, 7: None, 8: None, 9: None})


def test_accepted_push_then_its_failed_result(tmp_path):
    request_id = fresh_id()
    op = "op_" + request_id
    # Called from a directory that is no workspace.
    request = {1: {**meta(request_id), 9: {1: str(tmp_path)}}, 2: "origin", 3: None}
    accepted = cbor2.loads(core.submit(*PUSH, cbor2.dumps(request)))
    envelope = accepted[1]
    assert list(accepted) == [1]
    assert envelope[2] == [] and envelope[3] == []
    assert envelope[1] == {
        1: request_id,
        2: "qov.protocol/v0",
        3: ACTION_PUSH,
        4: ACCEPTED,
        5: op,
        6: None,
        7: meta(request_id)[7],
        8: None,
    }

    # The run fails, and its own failure is the operation's result.
    encoded = core.operation_result(op)
    result = cbor2.loads(encoded)
    assert (result[1], result[2], result[3], result[4]) == (op, request_id, ACTION_PUSH, FAILED)
    assert result[5] <= result[6]
    assert result[7] == []
    assert [(e[1], e[2]) for e in result[8]] == [
        (WORKSPACE_NOT_FOUND, f"qov.conf/qov.yml missing in {tmp_path} and every directory above it")]
    assert core.try_operation_result(op) == encoded
    assert core.subscribe_events(op) == []
    assert core.wait_events(op, 0, 0) == ([], True)
    assert core.wait_events(operation_id=op, after_sequence=-5, timeout_ms=2**64 - 1) == ([], True)


def test_accepted_merge_and_its_missing_merge_response():
    request_id = fresh_id()
    op = "op_" + request_id
    accepted = cbor2.loads(core.submit(*MERGE, merge_request(request_id)))
    assert accepted[1][1][4] == ACCEPTED and accepted[1][1][5] == op and accepted[1][1][3] == ACTION_MERGE
    assert accepted[3] == EXECUTING and accepted[4] is False
    assert set(accepted[5].values()) == {0}
    assert accepted[6] == [] and accepted[7] == []
    assert [accepted[k] for k in (2, 8, 9, 10, 11)] == [None] * 5

    with pytest.raises(RuntimeError) as caught:
        core.merge_operation_response(op)
    result = cbor2.loads(core.operation_result(op))
    assert (result[3], result[4]) == (ACTION_MERGE, FAILED)
    # The refusal says why: it carries the merge's own error, as the result holds it.
    [error] = result[8]
    failure = caught.value
    assert ENUMS["ErrorCode"][failure.code] == error[1] and failure.machine_message == error[2]
    assert (failure.member_id, failure.member_path) == (error[3], error[4])
    assert str(failure) == f"operation {op} completed without a successful merge response: {failure.code}: {error[2]}"


def test_one_operation_id_per_submission():
    request_id = fresh_id()
    core.submit(*PUSH, push_request(request_id))
    first = core.operation_result("op_" + request_id)
    for method, payload in ((PUSH, push_request(request_id)), (MERGE, merge_request(request_id))):
        with pytest.raises(RuntimeError, match=rf"^operation op_{request_id} already exists$") as caught:
            core.submit(*method, payload)
        assert (caught.value.code, caught.value.machine_message) == (
            "InvalidRequest", f"operation op_{request_id} already exists")
    assert core.operation_result("op_" + request_id) == first


@pytest.mark.parametrize(
    "names, payload, error, text",
    [
        (("status", "StatusRequest", "StatusResponse"), b"", ValueError,
         "unsupported qov-core method: status; status is not submittable, run it with call"),
        (("push", "PushRequest", "pushResponse"), b"", ValueError, "push returns PushResponse, got pushResponse"),
        (PUSH, b"\x80", ValueError, 'decode PushRequest failed: WrongType { expected: "map" }'),
        (PUSH, b"", ValueError, "decode CBOR failed"),
    ],
)
def test_refused_submissions_register_nothing(names, payload, error, text):
    with pytest.raises(error) as caught:
        core.submit(*names, payload)
    assert str(caught.value) == text


def test_unknown_operation_ids():
    op = "op_" + fresh_id()
    for call in (
        lambda: core.subscribe_events(op),
        lambda: core.wait_events(op, 0, 0),
        lambda: core.operation_result(op),
        lambda: core.try_operation_result(op),
        lambda: core.merge_operation_response(op),
    ):
        with pytest.raises(RuntimeError) as caught:
            call()
        failure = caught.value
        assert str(failure) == f"operation {op} not found"
        # Tagged like every failure of the module, so that a front end branches on the code alone.
        assert (failure.code, failure.machine_message, failure.member_id, failure.target_kind, failure.detail) == (
            "OperationNotFound", f"operation {op} not found", None, None, None)


# Runs in its own interpreter, whose threads all start late (preloaded library), so every submitted
# operation is still running when it is waited for. A second Python thread samples the clock while
# the main thread waits; it can only run if the wait gave up the interpreter lock.
WAIT_WHILE_RUNNING = """
import json, threading, time, uuid, cbor2
import qov._qov_core as core
import test_operations as t

samples, stop = [], [False]
def spin():
    n = 0
    while not stop[0]:
        n += 1
        if n % 1000 == 0:
            samples.append(time.monotonic())
spinner = threading.Thread(target=spin)
spinner.start()

def measure(submit_args, wait):
    request_id = t.fresh_id()
    core.submit(*submit_args[0], submit_args[1](request_id))
    start = time.monotonic()
    try:
        answer = wait("op_" + request_id)
    except RuntimeError as e:
        answer = str(e)
    end = time.monotonic()
    inside = sum(1 for s in samples if start + 0.05 < s < end - 0.05)
    return {"waited": end - start, "other_thread_samples": inside, "answer": answer}

report = {
    "operation_result": measure((t.PUSH, t.push_request), lambda op: cbor2.loads(core.operation_result(op))[4]),
    "wait_events": measure((t.PUSH, t.push_request), lambda op: core.wait_events(op, 0, 60000)[1]),
    "merge_operation_response": measure((t.MERGE, t.merge_request), core.merge_operation_response),
}
stop[0] = True
spinner.join()
print(json.dumps(report))
"""


def test_waiting_for_a_running_operation_lets_other_python_threads_run():
    library = os.environ.get("QOV_THREAD_START_DELAY_LIB")
    if not library:
        pytest.skip("run through CTest, which names the thread start delay library")
    env = dict(
        os.environ,
        LD_PRELOAD=library,
        QOV_TEST_THREAD_START_DELAY_MS="400",
        PYTHONPATH=os.pathsep.join([str(pathlib.Path(__file__).parent)] + [p for p in sys.path if p]),
    )
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(WAIT_WHILE_RUNNING)], env=env,
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    assert report["operation_result"]["answer"] == FAILED
    assert report["wait_events"]["answer"] is True
    # The failed merge's refusal goes on with the merge's own error: its code, then its message.
    refusal, reason = report["merge_operation_response"]["answer"].split(" completed without a successful merge "
                                                                           "response: ")
    assert refusal.startswith("operation op_") and re.fullmatch(r"[A-Za-z]+: .+", reason), reason
    for name, measured in report.items():
        assert measured["waited"] >= 0.3, (name, measured)
        assert measured["other_thread_samples"] > 0, (name, measured)


def test_a_member_that_is_not_there_on_disk_is_named_by_its_id(tmp_path, monkeypatch):
    import newcomer_front_end as front

    for key, value in (("GIT_AUTHOR_NAME", "A"), ("GIT_AUTHOR_EMAIL", "a@example.invalid"),
                       ("GIT_COMMITTER_NAME", "A"), ("GIT_COMMITTER_EMAIL", "a@example.invalid")):
        monkeypatch.setenv(key, value)
    root = tmp_path / "ws"
    front.call("create_workspace", meta=front.meta(tmp_path), path=str(root))
    for name in ("a", "b"):
        front.repository(root / "libs" / name, f"library {name}\n")
        front.call("add_existing_repo", meta=front.meta(root), repository_path=f"libs/{name}", member_id=f"mem_{name}")
    front.call("commit", meta=front.meta(root), message="first")
    subprocess.run(["rm", "-rf", str(root / "libs" / "b")], check=True)
    # Each command keeps its own text; the member it could not find rides in member_id, so that a
    # front end can point at it without parsing the text.
    for method, fields, text in (
        ("commit", {"message": "x"}, "member 'mem_b' is not materialized; cannot commit"),
        ("diff", {"revisions": []}, "member 'mem_b' is not materialized; cannot diff"),
        ("branch", {"op": "create", "name": "topic"}, "member 'mem_b' is not materialized"),
        ("stash", {"op": "push"}, "selected target 'mem_b' is not materialized"),
    ):
        with pytest.raises(RuntimeError) as caught:
            front.call(method, meta=front.meta(root, ["mem_b"]), **fields)
        failure = caught.value
        assert (failure.code, failure.machine_message, failure.member_id) == ("MemberNotFound", text, "mem_b"), method
