"""The way out that every refusal of merge continue and merge abort names under an open merge, on real
workspaces: a member the merge left alone or fast-forwarded that got a commit of its own, or a
conflicted member that got an untracked file. Each refusal keeps its own text and names the Git
commands that keep the work and bring the member back to what the merge expects; following them
word for word, the refused command then ends the merge, and the later commit, the uncommitted file
and the untracked one are all still there."""

import re
import shlex
import subprocess

import pytest

import merge_workspace as mw
from merge_workspace import CONFLICT, FAST_FORWARD, UP_TO_DATE, commit_file, git
from test_merge import private_git  # noqa: F401


def resolve(ws):
    (ws.repo("cf") / "conflict.txt").write_text("resolved\n")
    git(ws.repo("cf"), "add", "conflict.txt")


def later_work(repo):
    """A commit on the member's branch, an uncommitted edit and an untracked file; gives the commit."""
    commit_file(repo, "later.txt", "later\n", "later")
    (repo / "README").write_text("edited\n")
    (repo / "notes.txt").write_text("notes\n")
    return git(repo, "rev-parse", "HEAD")


REFUSED_CHECKOUT = "no-mutation rollback participant does not exactly match its recorded checkout; "
NOT_READY = "participant is not ready to continue; blockers: [TargetRefChanged, HeadAdvanced, WorktreeModified]; "
NEITHER = "participant is neither at the exact rollback before nor after state; "


# (the members, the member that gets the later work, whether the conflict is resolved first, the
# command and its fields, the refusal, then the command that ends the merge once the way out is
# followed and the state it ends it in). With a resolution staged, the abort meets the conflicted
# member next, whose refusal names merge continue, which keeps the resolution.
@pytest.mark.parametrize("shapes, worked, resolved, op, fields, refusal, then, ended", [
    ({"up": UP_TO_DATE, "cf": CONFLICT}, "up", False, "abort", {}, ("MergeRecoveryRequired", REFUSED_CHECKOUT),
     "abort", "Aborted"),
    ({"up": UP_TO_DATE, "cf": CONFLICT}, "up", False, "abort", {"preserve": True},
     ("MergeRecoveryRequired", REFUSED_CHECKOUT), "abort", "Aborted"),
    ({"up": UP_TO_DATE, "cf": CONFLICT}, "up", True, "continue", {}, ("MergeDrift", NOT_READY), "continue",
     "Completed"),
    ({"ff": FAST_FORWARD, "cf": CONFLICT}, "ff", True, "continue", {}, ("MergeDrift", NOT_READY), "continue",
     "Completed"),
    ({"ff": FAST_FORWARD, "cf": CONFLICT}, "ff", False, "abort", {}, ("MergeRecoveryRequired", NEITHER), "abort",
     "Aborted"),
    ({"ff": FAST_FORWARD, "cf": CONFLICT}, "ff", True, "abort", {}, ("MergeRecoveryRequired", NEITHER), "continue",
     "Completed"),
], ids=["no-mutation-abort", "no-mutation-preserving-abort", "no-mutation-continue", "fast-forwarded-continue",
        "fast-forwarded-abort", "fast-forwarded-abort-beside-a-resolution"])
def test_the_named_git_commands_keep_the_later_work_and_let_the_command_end_the_merge(
        tmp_path, shapes, worked, resolved, op, fields, refusal, then, ended):
    ws = mw.MergeWorkspace(tmp_path, shapes)
    assert ws.merge("start", source_ref="feature")[0]["state"] == "AwaitingResolution"
    if resolved:
        resolve(ws)
    repo = ws.repo(worked)
    later = later_work(repo)

    refused, _ = ws.refused(op, **fields)
    assert (refused.code, refused.member) == (refusal[0], ("mem_" + worked, "repos/" + worked))
    assert refused.message.startswith(f"member 'mem_{worked}' at 'repos/{worked}': {refusal[1]}"), refused.message
    commands = re.findall(r"`([^`]*)`", refused.message)
    assert [c.split()[3:5] for c in commands] == [["stash", "push"], ["branch", "<name>"], ["checkout", "-B"]]
    for command in commands:
        subprocess.run(shlex.split(command.replace("<name>", "kept")), check=True, capture_output=True)

    if then != op:
        refused, _ = ws.refused(op, **fields)
        assert refused.member == ("mem_cf", "repos/cf")
        assert refused.message.endswith("a staged resolution is kept by merge continue"), refused.message
    answer, _ = ws.merge(then, **(fields if then == op else {}))
    assert (answer["state"], ws.open_records()) == (ended, [])
    # The later commit on the branch the user named, the edit and the untracked file in the stash.
    assert git(repo, "rev-parse", "kept") == later
    assert git(repo, "show", "stash@{0}:README") == "edited"
    assert git(repo, "show", "stash@{0}^3:notes.txt") == "notes"
    if ended == "Completed":
        assert (ws.repo("cf") / "conflict.txt").read_text() == "resolved\n"


def test_an_untracked_file_in_a_conflicted_member_is_moved_out_and_the_abort_ends_the_merge(tmp_path):
    ws = mw.MergeWorkspace(tmp_path, {"cf": CONFLICT})
    assert ws.merge("start", source_ref="feature")[0]["state"] == "AwaitingResolution"
    repo = ws.repo("cf")
    (repo / "mine.txt").write_text("mine\n")

    for fields in ({}, {"preserve": True}):
        refused, _ = ws.refused("abort", **fields)
        assert refused.code == "MergeRecoveryRequired"
        [branch, listing] = re.findall(r"`([^`]*)`", refused.message)
        assert refused.message.endswith(
            f"; keep any commit made in it with `{branch}` and move the untracked files `{listing}` lists with ?? "
            f"out of it, then run merge {'abort --preserve' if fields else 'abort'} again; a staged resolution is "
            "kept by merge continue")
    subprocess.run(shlex.split(branch.replace("<name>", "kept")), check=True, capture_output=True)
    listed = subprocess.run(shlex.split(listing), check=True, capture_output=True, text=True).stdout.splitlines()
    assert listed[-1] == "?? mine.txt"
    (repo / "mine.txt").rename(tmp_path / "mine.txt")

    assert ws.merge("abort")[0]["state"] == "Aborted"
    assert (tmp_path / "mine.txt").read_text() == "mine\n"
