"""Staging while a merge is open: only the merge's conflicted participants, each by every path its
pathspecs cover (conflicted paths included) while the conflicts of other paths stay; pathspecs
route by the manifest the merge was planned against."""

import hashlib
import pathlib
import shutil
import subprocess

import cbor2
import pytest
import yaml

import qov._qov_core as core
from test_materialize import git, meta, private_git  # noqa: F401

# The record of "mrg_01" with member apps/web conflicted (the C++ fixture's awaiting_resolution).
RECORD = (pathlib.Path(__file__).parent / "open_merge_record.yaml").read_text()
BASELINE = yaml.safe_load(RECORD)["baseline"]
OK = 1
OUTSIDE = ("merge 'mrg_01' is open; add may target only its conflicted participants; use merge status to inspect "
           "the allowed repositories")


def sha256(text):
    return hashlib.sha256(text.encode()).hexdigest()


def indented(text, prefix):
    return "".join(prefix + line if line.strip() else line for line in text.splitlines(keepends=True))


def record_text(manifest, root_before=None, manifest_digest=True):
    """The record over `manifest` in place of its baseline's; with `root_before`, the root takes part
    too, conflicted on its manifest, from that before commit."""
    text = RECORD.replace(indented(BASELINE["manifest_yaml"], "    "), indented(manifest, "    "))
    text = text.replace(sha256(BASELINE["manifest_yaml"]), sha256(manifest))
    if not manifest_digest:
        text = text.replace(f"  manifest_commit_sha256: {sha256(manifest)}\n", "")
    if root_before:
        text = text.replace("a" * 40, root_before)
        text = text.replace("selected_targets:\n- mem_app\n", "selected_targets:\n- mem_app\n- '@root'\n")
        root = ("  '@root':\n    path: .\n    target_kind: root\n    target_branch: main\n"
                f"    before_commit: {root_before}\n    source_commit: '{'c' * 40}'\n"
                "    commit_message: |-\n      Merge 'feature' into 'main'\n\n      QOV-Merge-ID: mrg_01\n"
                "      QOV-Operation-ID: op_req1\n    state: conflicted\n"
                f"    expected_merge_head: '{'c' * 40}'\n    conflict_paths:\n    - qov.conf/qov.yml\n"
                f"    conflict_snapshot:\n    - path: qov.conf/qov.yml\n      sha256: {sha256('conflicted')}\n")
        text = text.replace("participants:\n", "participants:\n" + root, 1)
    return text


def conflicted_repo(repo, files):
    """A repository on "main" in a native merge of "feature" that conflicts on every one of `files`."""
    repo.mkdir(parents=True, exist_ok=True)
    git(repo, "init", "-q", "-b", "main")
    for name in files:
        (repo / name).parent.mkdir(parents=True, exist_ok=True)
        (repo / name).write_text("base\n")
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "base")
    git(repo, "checkout", "-q", "-b", "feature")
    for name in files:
        (repo / name).write_text("theirs\n")
    git(repo, "commit", "-q", "-a", "-m", "theirs")
    git(repo, "checkout", "-q", "main")
    for name in files:
        (repo / name).write_text("ours\n")
    git(repo, "commit", "-q", "-a", "-m", "ours")
    merged = subprocess.run(["git", "-C", str(repo), "merge", "-q", "feature"], capture_output=True)
    assert merged.returncode != 0


def conflicts(repo):
    return git(repo, "diff", "--name-only", "--diff-filter=U").splitlines()


def staged(repo):
    return git(repo, "diff", "--cached", "--name-only", "--diff-filter=ACDMRT").splitlines()


def inactive_new(manifest):
    return manifest.replace("  source_id: src_new\n  active: true", "  source_id: src_new\n  active: false")


class Workspace:
    """The record's workspace: the root holds its baseline manifest (mem_new made inactive) and lock;
    apps/web conflicts on two files and carries a new file; libs/core and libs/new are repositories
    with a file each to stage."""

    def __init__(self, tmp_path, root_takes_part=False, manifest_digest=True):
        self.root = tmp_path / "ws"
        self.manifest = inactive_new(BASELINE["manifest_yaml"])
        (self.root / "qov.conf").mkdir(parents=True)
        git(self.root, "init", "-q", "-b", "main")
        (self.root / "qov.conf" / "qov.yml").write_text(self.manifest)
        (self.root / "qov.conf" / "qov.lock.yml").write_text(BASELINE["lock_yaml"])
        (self.root / ".git" / "info" / "exclude").write_text("/apps/web/\n/libs/core/\n/libs/new/\n/.qov/\n")
        git(self.root, "add", "-A")
        git(self.root, "commit", "-q", "-m", "workspace")
        self.before = git(self.root, "rev-parse", "HEAD")
        self.web = self.root / "apps" / "web"
        conflicted_repo(self.web, ["src/main.c", "docs/guide.md"])
        (self.web / "src" / "extra.c").write_text("extra\n")
        for name in ("core", "new"):
            repo = self.root / "libs" / name
            repo.mkdir(parents=True)
            git(repo, "init", "-q", "-b", "main")
            git(repo, "commit", "-q", "--allow-empty", "-m", "empty")
            (repo / f"{name}.txt").write_text(f"{name}\n")
        (self.root / ".qov" / "merge").mkdir(parents=True)
        self.record = record_text(self.manifest, self.before if root_takes_part else None, manifest_digest)
        (self.root / ".qov" / "merge" / "mrg_01.yaml").write_text(self.record)

    def stage(self, pathspecs=(), all_=None, selection=None, caller=None, dry_run=None):
        m = meta(self.root, dry_run)
        m[4] = selection
        caller = caller or self.root
        request = {1: m, 2: str(caller), 3: list(pathspecs), 4: all_}
        return cbor2.loads(core.call("stage", "StageRequest", "StageResponse", cbor2.dumps(request)))

    def refusal(self, *args, **kwargs):
        with pytest.raises(RuntimeError) as caught:
            self.stage(*args, **kwargs)
        return caught.value.code, caught.value.machine_message


def selection(members=(), paths=(), selectors=(), exclude=(), all_=None):
    return {1: all_, 2: list(members), 3: list(paths), 4: list(selectors), 5: list(exclude)}


def test_a_conflicted_participant_stages_its_path_and_its_other_conflicts_stay(tmp_path):
    ws = Workspace(tmp_path)
    (ws.web / "src" / "main.c").write_text("resolved\n")
    answer = ws.stage(["apps/web/src/main.c"])
    assert answer[1][1][4] == OK and answer[1][2] == []
    assert conflicts(ws.web) == ["docs/guide.md"]
    assert staged(ws.web) == ["src/main.c"]
    assert git(ws.web, "show", ":src/main.c") == "resolved"
    # The record and the root's exclude file are as they were.
    assert (ws.root / ".qov" / "merge" / "mrg_01.yaml").read_text() == ws.record
    assert (ws.root / ".git" / "info" / "exclude").read_text().startswith("/apps/web/\n")


@pytest.mark.parametrize("how", ["all", "selected_by_id", "selected_by_path", "directory", "dot_inside"])
def test_every_path_a_target_covers_is_staged_conflicted_ones_included(tmp_path, how):
    ws = Workspace(tmp_path)
    requests = {
        "all": lambda: ws.stage(all_=True, selection=selection(members=["mem_app"])),
        "selected_by_id": lambda: ws.stage(all_=True, selection=selection(selectors=["mem_app"])),
        "selected_by_path": lambda: ws.stage(all_=True, selection=selection(paths=["apps/web"])),
        "directory": lambda: ws.stage(["apps/web"]),
        "dot_inside": lambda: ws.stage(["."], caller=ws.web),
    }
    assert requests[how]()[1][1][4] == OK
    assert conflicts(ws.web) == []
    assert staged(ws.web) == ["docs/guide.md", "src/extra.c", "src/main.c"]
    assert git(ws.web, "show", ":docs/guide.md").startswith("<<<<<<<")
    assert staged(ws.root / "libs" / "core") == []


def test_a_directory_pathspec_stages_what_it_covers_and_nothing_else(tmp_path):
    ws = Workspace(tmp_path)
    assert ws.stage(["apps/web/src"])[1][1][4] == OK
    assert conflicts(ws.web) == ["docs/guide.md"]
    assert staged(ws.web) == ["src/extra.c", "src/main.c"]
    # A pathspec that covers nothing stages nothing.
    assert ws.stage(["apps/web/none"])[1][1][4] == OK
    assert conflicts(ws.web) == ["docs/guide.md"]


def test_a_pathspec_through_a_symbolic_link_is_refused_as_the_ordinary_stage_refuses_it(tmp_path):
    ws = Workspace(tmp_path)
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_text("secret\n")
    (ws.web / "out").symlink_to(outside)
    assert ws.refusal(["apps/web/out/secret.txt"]) == (
        "PathEscape", "pathspec 'apps/web/out/secret.txt' runs through the symbolic link 'apps/web/out', which can "
                      "lead outside the workspace; name the link itself or a path without it")
    assert conflicts(ws.web) == ["docs/guide.md", "src/main.c"] and staged(ws.web) == []


def test_only_conflicted_participants_may_be_staged(tmp_path):
    ws = Workspace(tmp_path)
    # "-A" from the root reaches the root and every active member, not only the participant.
    assert ws.refusal(all_=True) == ("OpenOperation", OUTSIDE)
    assert ws.refusal(["libs/core/core.txt"]) == ("OpenOperation", OUTSIDE)
    assert ws.refusal(["apps/web/src/main.c", "libs/core/core.txt"]) == ("OpenOperation", OUTSIDE)
    # A selector that names no frozen participant, however valid the others.
    assert ws.refusal(all_=True, selection=selection(members=["mem_app", "mem_lib"])) == (
        "OpenOperation", "merge 'mrg_01' is open; selected add target 'mem_lib' is not a frozen merge participant")
    assert ws.refusal(all_=True, selection=selection(members=["mem_app"], exclude=["libs/core"])) == (
        "OpenOperation", "merge 'mrg_01' is open; selected add target 'libs/core' is not a frozen merge participant")
    assert conflicts(ws.web) == ["docs/guide.md", "src/main.c"]
    assert staged(ws.web) == [] and staged(ws.root / "libs" / "core") == []


def test_exclusions_alone_select_no_participant(tmp_path):
    ws = Workspace(tmp_path)
    assert ws.stage(all_=True, selection=selection(exclude=["mem_app"]))[1][1][4] == OK
    assert ws.stage(all_=True, selection=selection(selectors=["@all"], exclude=["mem_app"]))[1][1][4] == OK
    assert conflicts(ws.web) == ["docs/guide.md", "src/main.c"]
    assert staged(ws.web) == []


def test_an_inactive_member_is_never_a_stage_path(tmp_path):
    ws = Workspace(tmp_path)
    # libs/new is inactive in the frozen manifest: its path routes to the root, which is no participant.
    assert ws.refusal(["libs/new/new.txt"]) == ("OpenOperation", OUTSIDE)


def test_routing_follows_the_working_manifest_when_the_root_takes_no_part(tmp_path):
    ws = Workspace(tmp_path, manifest_digest=False)
    assert ws.refusal(["libs/new/new.txt"]) == ("OpenOperation", OUTSIDE)
    # Made active in the working manifest, libs/new is a member of its own, and no participant.
    (ws.root / "qov.conf" / "qov.yml").write_text(BASELINE["manifest_yaml"])
    assert ws.refusal(["libs/new/new.txt"]) == ("OpenOperation", OUTSIDE)
    # apps/web made inactive: its paths route to the root, and the participant is out of reach.
    (ws.root / "qov.conf" / "qov.yml").write_text(
        ws.manifest.replace("  source_id: src_app\n  active: true", "  source_id: src_app\n  active: false"))
    assert ws.refusal(["apps/web/src/main.c"]) == ("OpenOperation", OUTSIDE)
    (ws.root / "qov.conf" / "qov.yml").write_text(ws.manifest)
    assert ws.stage(["apps/web/src/main.c"])[1][1][4] == OK


def test_an_edited_working_manifest_is_refused_when_the_baseline_recorded_it(tmp_path):
    ws = Workspace(tmp_path)
    (ws.root / "qov.conf" / "qov.yml").write_text(BASELINE["manifest_yaml"])
    assert ws.refusal(["apps/web/src/main.c"]) == (
        "MergeDrift", "frozen workspace manifest does not match the merge baseline")


def test_a_conflicted_root_routes_by_its_before_commit_whatever_its_working_manifest_holds(tmp_path):
    ws = Workspace(tmp_path, root_takes_part=True)
    # The root's working manifest holds conflict markers, and apps/web made inactive there.
    (ws.root / "qov.conf" / "qov.yml").write_text(
        "<<<<<<< ours\n" + ws.manifest.replace("  source_id: src_app\n  active: true",
                                                "  source_id: src_app\n  active: false") + "=======\n>>>>>>> x\n")
    assert ws.stage(["apps/web/src/main.c"])[1][1][4] == OK
    assert staged(ws.web) == ["src/main.c"]
    # The root itself is a conflicted participant: its manifest is staged as it stands.
    assert ws.stage(["qov.conf/qov.yml"])[1][1][4] == OK
    assert staged(ws.root) == ["qov.conf/qov.yml"]
    # An inactive member still routes to the root, which now may be staged; its repository stays out.
    assert ws.stage(["libs/new/new.txt"])[1][1][4] == OK
    assert staged(ws.root / "libs" / "new") == []


def test_a_dry_run_stages_nothing_and_refuses_a_participant_that_is_not_a_repository(tmp_path):
    ws = Workspace(tmp_path)
    assert ws.stage(["apps/web"], dry_run=True)[1][1][4] == OK
    assert staged(ws.web) == []
    shutil.rmtree(ws.web)
    ws.web.mkdir()
    assert ws.refusal(all_=True, selection=selection(members=["mem_app"]), dry_run=True) == (
        "MemberNotFound", "merge participant 'apps/web' is not materialized")
    assert ws.refusal(["apps/web/src/main.c"]) == (
        "MemberNotFound", "merge participant 'apps/web' is not materialized")
