"""An abort that keeps the post-merge work, through the module on real workspaces: each owner's later
commit pinned by a backup ref and its uncommitted work in a native stash listed by one stash bundle,
its branch reset and then rolled back with the rest of the merge, the record archived as aborted, and
the work brought back with the workspace's own stash commands; the same abort submitted and followed
through its events; and gc of the archived record, which removes the backup refs but never the work:
it keeps a backup ref that alone holds its commits, and refuses one moved by hand."""

import uuid

import cbor2
import pytest
import yaml

import qov._qov_core as core
import merge_workspace as mw
from merge_workspace import CONFLICT, FAST_FORWARD, FINISHED, MEMBER_STARTED, STARTED, STATE_CHANGED, git, kinds

OWNERS = ("a", "b")
# StashOp and the bundle row's restore state, as the stash answer carries them.
LIST, POP = "list", "pop"
POPPED = 2


@pytest.fixture(autouse=True, scope="module")
def private_git(tmp_path_factory):
    with pytest.MonkeyPatch.context() as patch:
        for key, value in mw.private_git_environment(tmp_path_factory.mktemp("home")).items():
            patch.setenv(key, value)
        yield


@pytest.fixture
def worked(tmp_path):
    """A start stopped on mem_c's conflict with mem_a and mem_b fast-forwarded, after which each of
    them got a commit of its own, an edited tracked file and a new untracked one."""
    ws = mw.MergeWorkspace(tmp_path, {"a": FAST_FORWARD, "b": FAST_FORWARD, "c": CONFLICT})
    ws.before = ws.heads()
    answer, _ = ws.merge("start", source_ref="feature")
    assert answer["state"] == "AwaitingResolution"
    ws.merge_id = answer["merge_id"]
    ws.results = {name: git(ws.repo(name), "rev-parse", "HEAD") for name in OWNERS}
    ws.later = {}
    for name in OWNERS:
        mw.commit_file(ws.repo(name), "later.txt", f"later work of {name}\n", "later")
        ws.later[name] = git(ws.repo(name), "rev-parse", "HEAD")
        (ws.repo(name) / "README").write_text(f"edited in {name}\n")
        (ws.repo(name) / "notes.txt").write_text(f"notes of {name}\n")
    return ws


def backup_ref(ws, name):
    return f"refs/qov/merge/{ws.merge_id}/mem_{name}/head"


def stash_message(ws):
    return f"qov:stash_{ws.merge_id}: merge preservation"


def stash_call(ws, op, **fields):
    return mw.call("stash", meta=mw.meta(ws.root), op=op, **fields)


def assert_preserved_and_aborted(ws, answer):
    """What an abort with preservation leaves: the record archived as aborted, each owner's later
    commit under its backup ref, one native stash of its work, its branch
    moved once by the preservation reset and once by the rollback, and every member back where the
    merge found it with a clean checkout; the one bundle lists both owners' stashes."""
    assert (answer["merge_id"], answer["state"], answer["open"]) == (ws.merge_id, "Aborted", False)
    assert ws.open_records() == []
    archived = yaml.safe_load(ws.archived(ws.merge_id).read_text())
    assert archived["state"] == "aborted"
    assert ws.heads() == ws.before
    for name in ("a", "b", "c"):
        assert git(ws.repo(name), "status", "--porcelain", "--untracked-files=all") == "", name
    stash_oids = {}
    for name in OWNERS:
        repo = ws.repo(name)
        assert git(repo, "for-each-ref", "--format=%(refname) %(objectname)", "refs/qov") == (
            f"{backup_ref(ws, name)} {ws.later[name]}")
        assert git(repo, "stash", "list", "--format=%gs") == f"On main: {stash_message(ws)}"
        assert git(repo, "rev-parse", "stash@{0}^1") == ws.later[name]
        moves = git(repo, "reflog", "show", "--format=%gs", "main").splitlines()
        assert moves[:2] == ["qov checked merge rollback", "qov checked merge rollback"]
        stash_oids[name] = git(repo, "rev-parse", "stash@{0}")
        [row] = archived["participants"][f"mem_{name}"]["preservation"]
        assert row == {"backup_ref": backup_ref(ws, name), "backup_commit": ws.later[name],
                       "stash_id": f"stash_{ws.merge_id}", "stash_object_id": stash_oids[name],
                       "reset_commit": ws.results[name]}
    assert "preservation" not in archived["participants"]["mem_c"]
    return stash_oids


def assert_bundle_lists_both_owners(ws, stash_oids):
    listed = stash_call(ws, LIST)
    [bundle] = [b for b in listed["bundles"] if b["stash_id"] == f"stash_{ws.merge_id}"]
    rows = {row["member_id"]: row for row in bundle["members"]}
    assert sorted(rows) == ["mem_a", "mem_b"]
    for name in OWNERS:
        row = rows[f"mem_{name}"]
        assert (row["path"], row["head_before"], row["full_stash_message"], row["native_stash_object_id"]) == (
            f"repos/{name}", ws.later[name], stash_message(ws), stash_oids[name])


def assert_pop_restores_the_work(ws):
    popped = stash_call(ws, POP, stash_id=f"stash_{ws.merge_id}")
    assert popped["envelope"]["meta"]["aggregate_status"] == "Ok", popped["envelope"]
    for name in OWNERS:
        repo = ws.repo(name)
        assert (repo / "README").read_text() == f"edited in {name}\n"
        assert (repo / "notes.txt").read_text() == f"notes of {name}\n"
        assert git(repo, "stash", "list") == ""
        # The later commit is not in the checkout; its backup ref keeps it.
        assert not (repo / "later.txt").exists()


def test_an_abort_with_preservation_keeps_each_owners_work_and_stash_pop_brings_it_back(worked):
    ws = worked
    answer, events = ws.merge("abort", preserve=True)
    stash_oids = assert_preserved_and_aborted(ws, answer)
    assert kinds(events)[0] == STARTED and kinds(events)[-1] == FINISHED
    states = [e["merge_state"] for e in events if e["kind"] == STATE_CHANGED]
    assert states == ["Preserving", "RollingBack", "Aborted"]
    # The owners are preserved in owner order, all before the rollback begins.
    rollback_at = next(i for i, e in enumerate(events) if e.get("merge_state") == "RollingBack")
    assert [e["member_id"] for e in events[:rollback_at] if e["kind"] == MEMBER_STARTED] == ["mem_a", "mem_b"]
    status, _ = ws.merge("status", merge_id=ws.merge_id)
    assert (status["state"], status["open"]) == ("Aborted", False)

    assert_bundle_lists_both_owners(ws, stash_oids)
    assert_pop_restores_the_work(ws)


def test_a_submitted_abort_with_preservation_ends_as_the_call_does(worked):
    ws = worked
    request_id = "py-preserve-" + uuid.uuid4().hex
    operation_id = f"op_{request_id}"
    accepted = mw.qov_messages.response("merge", core.submit(*ws.request("abort", request_id, preserve=True)))
    assert accepted["envelope"]["meta"]["aggregate_status"] == "Accepted"
    seen, after, finished = [], 0, False
    while not finished:
        batch, finished = core.wait_events(operation_id, after, 10_000)
        for raw in batch:
            event = mw.qov_messages.decode("OperationEvent", cbor2.loads(raw))
            assert event["sequence"] == after
            seen.append(event)
            after += 1
    assert seen == mw.events_of(operation_id)
    assert [e["merge_state"] for e in seen if e["kind"] == STATE_CHANGED] == ["Preserving", "RollingBack", "Aborted"]
    answer = mw.qov_messages.response("merge", core.merge_operation_response(operation_id))
    assert_preserved_and_aborted(ws, answer)
    assert_pop_restores_the_work(ws)


def unheld_refusal(ws, name):
    ref = backup_ref(ws, name)
    return (f"member 'mem_{name}' at 'repos/{name}': "
            f"archived merge '{ws.merge_id}' still preserves commits that no branch holds: {ref} at "
            f"{ws.later[name]} in 'repos/{name}'; bring them back with `git merge --ff-only {ref}` "
            f"(or `git branch <name> {ref}`), then run merge gc again")


def test_gc_keeps_the_backup_refs_while_they_alone_hold_the_later_commits(worked):
    ws = worked
    ws.merge("abort", preserve=True)
    record = ws.archived(ws.merge_id).read_bytes()
    assert_pop_restores_the_work(ws)

    # With the stash popped, the backup refs are the only refs that reach the later commits: gc of
    # all keeps the record, and gc of this merge refuses, naming the first owner, and deletes nothing.
    ws.merge("gc")
    assert ws.archived(ws.merge_id).read_bytes() == record
    refusal, events = ws.refused("gc", merge_id=ws.merge_id)
    assert (refusal.code, refusal.message, refusal.member) == ("MergeDrift", unheld_refusal(ws, "a"),
                                                               ("mem_a", "repos/a"))
    assert kinds(events) == [STARTED, FINISHED]
    assert ws.archived(ws.merge_id).read_bytes() == record
    for name in OWNERS:
        assert git(ws.repo(name), "rev-parse", backup_ref(ws, name)) == ws.later[name]

    # The refusal's own commands bring them back; until both owners have them, it names the other.
    git(ws.repo("a"), "merge", "-q", "--ff-only", backup_ref(ws, "a"))
    refusal, _ = ws.refused("gc", merge_id=ws.merge_id)
    assert (refusal.code, refusal.message) == ("MergeDrift", unheld_refusal(ws, "b"))
    git(ws.repo("b"), "tag", "kept", backup_ref(ws, "b"))

    collected, events = ws.merge("gc", merge_id=ws.merge_id)
    assert kinds(events) == [STARTED, FINISHED]
    assert (collected["merge_id"], collected["state"]) == (ws.merge_id, "Aborted")
    assert [(row["member_id"], row["backup_ref"], row["stash_id"]) for row in collected["preservation"]] == [
        (f"mem_{name}", None, f"stash_{ws.merge_id}") for name in OWNERS]
    assert not ws.archived(ws.merge_id).exists()
    for name in OWNERS:
        assert git(ws.repo(name), "for-each-ref", "refs/qov") == ""
    assert git(ws.repo("a"), "rev-parse", "main") == ws.later["a"]
    assert (ws.repo("a") / "README").read_text() == "edited in a\n"
    assert git(ws.repo("b"), "rev-parse", "kept") == ws.later["b"]


def test_gc_of_the_preserving_abort_removes_backup_refs_a_branch_holds_and_keeps_the_stash(worked):
    ws = worked
    ws.merge("abort", preserve=True)
    for name in OWNERS:
        git(ws.repo(name), "branch", "later", backup_ref(ws, name))

    collected, _ = ws.merge("gc", merge_id=ws.merge_id)
    assert collected["state"] == "Aborted"
    assert not ws.archived(ws.merge_id).exists()
    for name in OWNERS:
        assert git(ws.repo(name), "for-each-ref", "refs/qov") == ""
        assert git(ws.repo(name), "stash", "list", "--format=%gs") == f"On main: {stash_message(ws)}"
    assert_pop_restores_the_work(ws)


def test_gc_refuses_a_backup_ref_moved_by_hand_and_deletes_nothing(worked):
    ws = worked
    ws.merge("abort", preserve=True)
    record = ws.archived(ws.merge_id).read_bytes()
    git(ws.repo("b"), "update-ref", backup_ref(ws, "b"), ws.before["b"])

    refusal, events = ws.refused("gc", merge_id=ws.merge_id)
    assert refusal.code == "MergeDrift", refusal
    assert kinds(events) == [STARTED, FINISHED]
    assert ws.archived(ws.merge_id).read_bytes() == record
    assert git(ws.repo("a"), "rev-parse", backup_ref(ws, "a")) == ws.later["a"]
    assert git(ws.repo("b"), "rev-parse", backup_ref(ws, "b")) == ws.before["b"]


def test_status_advice_offers_the_preserving_abort_that_keeps_the_later_work(worked):
    ws = worked
    (ws.repo("c") / "stray.txt").write_text("stray\n")
    rows = {row["member_id"]: row for row in ws.merge("status")[0]["repos"]}
    for name in OWNERS:
        where = f"participant 'mem_{name}' at 'repos/{name}': "
        assert {d["kind"]: d["message"] for d in rows[f"mem_{name}"]["drift"]} == {
            "target_ref_changed": where + "restore the target ref to its recorded commit before continuing or "
                                          "aborting; merge abort --preserve keeps its later commits",
            "head_advanced": where + "preserve or remove post-merge work and restore the recorded result before "
                                     "recovery; merge abort --preserve keeps it",
            "worktree_modified": where + "preserve or remove unrelated worktree changes before recovery; merge abort "
                                         "--preserve keeps them",
        }
    # A conflicted participant's changes are not the preserving abort's to keep: no such offer.
    assert [d["message"] for d in rows["mem_c"]["drift"] if d["kind"] == "worktree_modified"] == [
        "participant 'mem_c' at 'repos/c': preserve or remove unrelated worktree changes before recovery"]
    (ws.repo("c") / "stray.txt").unlink()
    # The step offered keeps the work.
    answer, _ = ws.merge("abort", preserve=True)
    assert_preserved_and_aborted(ws, answer)
