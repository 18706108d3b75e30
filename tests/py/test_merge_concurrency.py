"""The coordinated merge among other processes: twenty processes start the same merge at one instant
and make one merge while the others are refused at once (with the lock text, or the open merge's
advice once the merge exists); readers (merge status, status, log) running while a merge is open and
while one runs never fail with an internal error; merge status read beside merge commands running in
another process never says the merge needs recovery or is gone, while a record really left torn
still gets its own answer."""

import json
import os
import subprocess
import sys
import textwrap
import time

import cbor2
import pytest

import qov._qov_core as core
from test_create import CREATE_WORKSPACE, add_existing, call, create_workspace, git  # noqa: F401
from test_create import private_git  # noqa: F401
from merge_workspace import CLEAN_MERGE, CONFLICT, FAST_FORWARD, HeldLock, MergeWorkspace, meta, qov_messages

ADD_EXISTING = ("add_existing_repo", "AddExistingRepoRequest", "AddExistingRepoResponse")
LOCK_REFUSAL = ["UnsupportedOperation", "workspace mutator lock is already held"]
START, CONTINUE, STATUS = 0, 1, 3
COMPLETED, AWAITING_RESOLUTION = 6, 1

# One process of the tests below. "start <root> <instant>" waits for the instant, starts the merge
# of "feature" and prints its outcome and when it ended; "read <root> <stop file>" runs merge
# status, status and log until the stop file exists and prints every refusal it met.
CHILD = textwrap.dedent("""
    import json, sys, time, uuid
    import cbor2
    import qov._qov_core as core

    def meta(root):
        return {1: "py-" + uuid.uuid4().hex, 2: "qov.protocol/v0", 3: {1: root, 2: None}, 4: None, 5: None,
                6: None, 7: None, 8: None, 9: None}

    def merge(root, op, source=None):
        request = {1: meta(root), 2: op, 3: source, 4: None, 5: None, 6: None, 7: None, 8: None, 9: None}
        return cbor2.loads(core.call("merge", "MergeRequest", "MergeResponse", cbor2.dumps(request)))

    def attempt(fn):
        try:
            fn()
            return None
        except RuntimeError as e:
            return [e.code, e.machine_message]

    kind, root = sys.argv[1], sys.argv[2]
    if kind == "start":
        instant = float(sys.argv[3])
        while time.time() < instant:
            pass
        began = time.time()
        try:
            outcome = {"state": merge(root, 0, "feature")[3]}
        except RuntimeError as e:
            outcome = {"refused": [e.code, e.machine_message]}
        outcome["began"], outcome["ended"] = began, time.time()
        print(json.dumps(outcome))
    else:
        stop = sys.argv[3]
        readers = [
            lambda: merge(root, 3),
            lambda: core.call("status", "StatusRequest", "StatusResponse",
                              cbor2.dumps({1: meta(root), 2: 1, 3: None, 4: None, 5: None})),
            lambda: core.call("log", "LogRequest", "LogResponse",
                              cbor2.dumps({1: meta(root), 2: None, 3: [], 4: [], 5: None, 6: None})),
        ]
        refusals, runs = [], 0
        import os
        while not os.path.exists(stop) or runs < len(readers):
            refusal = attempt(readers[runs % len(readers)])
            if refusal:
                refusals.append(refusal)
            runs += 1
        print(json.dumps({"runs": runs, "refusals": refusals}))
""")


def child(*args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.Popen([sys.executable, "-c", CHILD, *map(str, args)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def outcome_of(process):
    out, err = process.communicate(timeout=300)
    assert process.returncode == 0, err
    return json.loads(out.strip().splitlines()[-1])


def member(root, path, shape, files=1):
    """A member whose "feature" fast-forwards ("ff"), merges cleanly ("tm") or conflicts ("cf")."""
    repo = root / path
    repo.mkdir(parents=True)
    git(repo, "init", "-q", "-b", "main")
    for i in range(files):
        (repo / f"file{i}.txt").write_text(f"line {i}\n")
    (repo / "shared.txt").write_text("base\n")
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "first")
    git(repo, "checkout", "-q", "-b", "feature")
    (repo / "shared.txt" if shape == "cf" else repo / "feature.txt").write_text("feature\n")
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "feature work")
    git(repo, "checkout", "-q", "main")
    if shape != "ff":
        (repo / "shared.txt" if shape == "cf" else repo / "main.txt").write_text("main\n")
        git(repo, "add", "-A")
        git(repo, "commit", "-q", "-m", "main work")
    answer = call(ADD_EXISTING, add_existing(root, repo))
    assert answer[1][4] == 1


def workspace(tmp_path, shapes, files=1):
    """A committed workspace root with one member per shape and an identity for its evidence commit;
    the root's own "feature" is its head."""
    root = tmp_path / "ws"
    root.mkdir()
    assert call(CREATE_WORKSPACE, create_workspace(root))[1][4] == 1
    for i, shape in enumerate(shapes):
        member(root, f"m{i}_{shape}", shape, files)
    git(root, "config", "user.name", "Workspace Keeper")
    git(root, "config", "user.email", "keeper@example.invalid")
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "workspace")
    git(root, "branch", "feature")
    return root


def merge(root, op, source=None):
    request = {1: {1: "py-merge-" + str(time.time_ns()), 2: "qov.protocol/v0", 3: {1: str(root), 2: None}, 4: None,
                   5: None, 6: None, 7: None, 8: None, 9: None},
               2: op, 3: source, 4: None, 5: None, 6: None, 7: None, 8: None, 9: None}
    return cbor2.loads(core.call("merge", "MergeRequest", "MergeResponse", cbor2.dumps(request)))


def test_twenty_starts_at_one_instant_make_one_merge_and_the_others_meet_the_lock(tmp_path):
    root = workspace(tmp_path, ["ff", "tm", "ff", "tm"])
    instant = time.time() + 3
    outcomes = [outcome_of(p) for p in [child("start", root, instant) for _ in range(20)]]
    ran = [o for o in outcomes if "state" in o]
    refused = [o for o in outcomes if "refused" in o]
    assert len(ran) + len(refused) == 20 and [o["state"] for o in ran] in ([], [COMPLETED]), outcomes

    # One merge came of it: archived, or still open when the start that made it met the lock.
    done = root / ".qov" / "merge" / "done"
    archived = sorted(os.listdir(done)) if done.exists() else []
    opened = sorted(p.name for p in (root / ".qov" / "merge").glob("*.yaml"))
    assert len(archived + opened) == 1, (archived, opened)
    merge_id = (archived + opened)[0].removesuffix(".yaml")
    open_text = ["OpenOperation", f"merge '{merge_id}' is open; this command is blocked until it is recovered; use "
                 "merge status, merge continue, or merge abort"]
    # Every other start was refused at once, with the lock text or, once the merge existed, the
    # open merge's advice; none waited for the lock until the merge was done.
    assert all(o["refused"] in (LOCK_REFUSAL, open_text) for o in refused), outcomes
    assert sum(o["refused"] == LOCK_REFUSAL for o in refused) >= 1, outcomes
    if ran:
        assert all(o["ended"] < ran[0]["ended"] for o in refused), outcomes
    else:
        # The advice followed finishes the merge.
        assert merge(root, CONTINUE)[3] == COMPLETED
    assert len(os.listdir(done)) == 1
    for i in range(4):
        assert git(root / f"m{i}_{['ff', 'tm'][i % 2]}", "log", "-1", "--format=%s").startswith(
            "feature work" if i % 2 == 0 else "Merge")


def read_while(root, stop, busy):
    """Ten readers until `busy()` returns; gives their reports."""
    readers = [child("read", root, stop) for _ in range(10)]
    try:
        busy()
    finally:
        stop.write_text("")
    return [outcome_of(r) for r in readers]


def test_readers_never_fail_internally_while_a_merge_is_open_or_running(tmp_path):
    root = workspace(tmp_path, ["ff", "cf", "tm", "tm", "ff", "tm"], files=50)
    stop = tmp_path / "stop"

    # Open: the start stopped at the conflict; the readers run for a while.
    assert merge(root, START, "feature")[3] == AWAITING_RESOLUTION
    reports = read_while(root, stop, lambda: time.sleep(2))

    # Running: the resolution staged, the continue runs here while the readers run.
    conflicted = root / "m1_cf"
    (conflicted / "shared.txt").write_text("resolved\n")
    git(conflicted, "add", "shared.txt")
    stop.unlink()
    answers = []
    reports += read_while(root, stop, lambda: answers.append(merge(root, CONTINUE)[3]))
    assert answers == [COMPLETED]

    assert all(report["runs"] >= 3 for report in reports), reports
    internal = [r for report in reports for r in report["refusals"] if r[0] == "InternalError"]
    assert internal == [], internal


# "cycle <root> <rounds>": merge start, continue and abort, round after round, printing each answer's
# state or refusal.
CYCLE = textwrap.dedent("""
    import json, sys
    import qov._qov_core as core
    from merge_workspace import meta, qov_messages

    root, rounds = sys.argv[1], int(sys.argv[2])

    def merge(op, **fields):
        body = {"meta": meta(root), "op": op, **fields}
        try:
            return qov_messages.response("merge", core.call(*qov_messages.request("merge", body)))["state"]
        except RuntimeError as e:
            return [e.code, e.machine_message]

    answers = []
    for _ in range(rounds):
        answers.append([merge("start", source_ref="feature"), merge("continue"), merge("abort")])
    print(json.dumps(answers))
""")
WRITTEN_UNDER_READ = {"MergeRecoveryRequired", "OperationNotFound", "GitCommandFailed"}
RUNNING = ["OpenOperation", "a merge command running in another process changed the merge under every read; run "
           "merge status again when it has finished"]


def merge_status(root):
    """The state merge status answers, or its refusal."""
    try:
        body = {"meta": meta(root), "op": "status"}
        return qov_messages.response("merge", core.call(*qov_messages.request("merge", body)))["state"]
    except RuntimeError as e:
        return (e.code, e.machine_message)


def test_merge_status_beside_merge_commands_in_another_process_answers_the_merge(tmp_path):
    ws = MergeWorkspace(tmp_path, {"ff": FAST_FORWARD, "cf": CONFLICT, "tm": CLEAN_MERGE})
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    cycle = subprocess.Popen([sys.executable, "-c", CYCLE, str(ws.root), "8"], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    answers = []
    while cycle.poll() is None:
        answers.append(merge_status(ws.root))
    out, err = cycle.communicate(timeout=60)
    assert cycle.returncode == 0, err

    # The cycle itself ran as it would alone: no command was refused for the reads beside it.
    rounds = json.loads(out)
    assert all(start == "AwaitingResolution" and abort == "Aborted" for start, _, abort in rounds), rounds
    assert all(not isinstance(continued, list) or continued[0] != "UnsupportedOperation"
               for _, continued, _ in rounds), rounds
    # The reads met the merge open: it was read while the commands ran.
    assert "AwaitingResolution" in answers, answers
    refusals = [a for a in answers if isinstance(a, tuple)]
    assert [r for r in refusals if r[0] in WRITTEN_UNDER_READ] == [], refusals
    assert all(list(r) == RUNNING for r in refusals), refusals
    assert ws.open_records() == []


def truncated_index(ws, record):
    index = ws.repo("cf") / ".git" / "index"
    index.write_bytes(index.read_bytes()[:40])


def truncated_record(ws, record):
    record.write_bytes(record.read_bytes()[: len(record.read_bytes()) // 2])


# A merge left torn with no command running (a member's index cut short, or the record itself) is
# answered as it always was, at once; while a command holds the lease, status answers the record
# as last committed, and when it cannot read even that, keeps trying for its bound and then says a
# merge command is running.
@pytest.mark.parametrize("tear, held, expected", [
    (truncated_index, False, "GitCommandFailed"),
    (truncated_index, True, "AwaitingResolution"),
    (truncated_record, False, "MergeRecordUnreadable"),
    (truncated_record, True, RUNNING),
])
def test_merge_status_of_a_torn_merge_without_and_with_a_holder(tmp_path, tear, held, expected):
    ws = MergeWorkspace(tmp_path, {"cf": CONFLICT})
    assert ws.merge("start", source_ref="feature")[0]["state"] == "AwaitingResolution"
    [record] = ws.open_records()
    tear(ws, ws.merge_dir() / record)

    began = time.monotonic()
    if held:
        with HeldLock(ws.root):
            answer = merge_status(ws.root)
    else:
        answer = merge_status(ws.root)
    took = time.monotonic() - began
    if expected == RUNNING:
        assert list(answer) == RUNNING
        assert took >= 2, took
    elif isinstance(answer, tuple):
        assert answer[0] == expected, answer
        assert took < 2, took
    else:
        assert answer == expected
