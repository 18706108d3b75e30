import subprocess
import sys
import time

from test_branch_stash import LIST, OK, PUSH, cloned_workspace, stash
from test_materialize import git, private_git  # noqa: F401

MERGE = "mrg_py"

# A preserving merge whose one owner, mem_a, is backed up at its merge result and stashed.
RECORD = """schema: qov.merge-operation/v1
record_schema_version: 1
writer_version: 1.0.12
workspace_id: ws_py
merge_id: {merge}
operation_id: op_py
state: preserving
source_ref: feature
created_at: '{created}'
baseline:
  lock_sha256: {zeros}
  manifest_sha256: {zeros}
selected_targets:
- mem_a
participants:
  mem_a:
    path: a
    target_kind: member
    target_branch: main
    before_commit: '{before}'
    source_commit: '{result}'
    commit_message: merge
    state: fast_forwarded
    resulting_commit: '{result}'
    preservation:
    - backup_ref: refs/qov/merge/{merge}/mem_a/head
      backup_commit: '{result}'
      stash_id: stash_{merge}
      stash_object_id: '{stash}'
      noop_commit: null
      reset_commit: null
"""


# The probe carries a copy of the core of its own; both would register the same Git filters in one
# process, so the bundle is written from a child that loads only the probe.
WRITE = "import sys, _qov_core_probe as probe; probe.write_merge_preservation_bundle(sys.argv[1], sys.stdin.read())"


def write_bundle(root, record):
    subprocess.run([sys.executable, "-c", WRITE, str(root)], input=record, text=True, check=True)


def now_ms():
    return str(time.time_ns() // 1_000_000)


def test_stash_list_orders_the_merge_preservation_bundle_by_its_time_among_ordinary_bundles(tmp_path):
    root = cloned_workspace(tmp_path)
    member = root / "a"
    (member / "early.txt").write_text("early\n")
    assert stash(root, PUSH, "stash_early", untracked=True)[1][1][4] == OK
    time.sleep(0.02)
    created = now_ms()
    time.sleep(0.02)
    (member / "late.txt").write_text("late\n")
    assert stash(root, PUSH, "stash_late", untracked=True)[1][1][4] == OK

    before = git(member, "rev-parse", "HEAD")
    (member / "merged.txt").write_text("merged\n")
    git(member, "add", "merged.txt")
    git(member, "commit", "-q", "-m", "merge result")
    result = git(member, "rev-parse", "HEAD")
    (member / "work.txt").write_text("work\n")
    git(member, "stash", "push", "-q", "-u", "-m", f"qov:stash_{MERGE}: merge preservation")
    stash_oid = git(member, "rev-parse", "stash@{0}")
    git(member, "update-ref", f"refs/qov/merge/{MERGE}/mem_a/head", result)

    write_bundle(root, RECORD.format(merge=MERGE, created=created, zeros="0" * 64, before=before, result=result,
                                     stash=stash_oid))

    listed = stash(root, LIST)
    assert listed[1][1][4] == OK
    assert [bundle[3] for bundle in listed[2]] == ["stash_late", f"stash_{MERGE}", "stash_early"]
    preserved = listed[2][1]
    assert preserved[4] == "unix-ms:" + created
    [row] = preserved[8]
    assert (row[1], row[2], row[7], row[8], row[10]) == ("mem_a", "a", result,
                                                         f"qov:stash_{MERGE}: merge preservation", stash_oid)
