import fcntl
import hashlib
import json
import os
import shutil
import subprocess
import uuid

import cbor2
import pytest

import qov._qov_core as core

CREATE_WORKSPACE = ("create_workspace", "CreateWorkspaceRequest", "CreateWorkspaceResponse")
CREATE_REPO = ("create_repo", "CreateRepoRequest", "CreateRepoResponse")
ADD_EXISTING = ("add_existing_repo", "AddExistingRepoRequest", "AddExistingRepoResponse")
ACCEPTED, OK = 0, 1
ACTION_CREATE_WORKSPACE, ACTION_ADD_EXISTING, ACTION_CREATE_REPO = 0, 2, 3
ROW_PLANNED, ROW_DONE = 0, 1
CHANGE_CREATE, CHANGE_REGISTER, CHANGE_ATTACH = 5, 6, 16
MATCHES = 1
MEMBER = 1
EXCLUDE_BEGIN = "# BEGIN QOV managed member repositories"
EXCLUDE_END = "# END QOV managed member repositories"
MISSING_HISTORY_TAIL = "fetch the required history before retrying (QOV does not fetch automatically)"


@pytest.fixture(autouse=True, scope="module")
def private_git(tmp_path_factory):
    """Git and the module see a private home and configuration and commit with a fixed identity."""
    home = tmp_path_factory.mktemp("home")
    (home / ".gitconfig").write_text("")
    values = {
        "HOME": str(home),
        "GIT_CONFIG_GLOBAL": str(home / ".gitconfig"),
        "GIT_CONFIG_NOSYSTEM": "1",
        "GIT_AUTHOR_NAME": "Test",
        "GIT_AUTHOR_EMAIL": "test@example.com",
        "GIT_COMMITTER_NAME": "Test",
        "GIT_COMMITTER_EMAIL": "test@example.com",
    }
    with pytest.MonkeyPatch.context() as patch:
        for key, value in values.items():
            patch.setenv(key, value)
        yield


def git(cwd, *args):
    return subprocess.run(["git", "-C", str(cwd), *args], check=True, capture_output=True, text=True).stdout.strip()


def repo_with_commit(path, name="README"):
    path.mkdir(parents=True, exist_ok=True)
    git(path, "init", "-q", "-b", "main")
    (path / name).write_text("hello\n")
    git(path, "add", name)
    git(path, "commit", "-q", "-m", "first")
    return git(path, "rev-parse", "HEAD")


def meta(dry_run=None, caller=None, workspace=None, policy=None):
    invocation = {1: str(caller)} if caller is not None else None
    return {1: "py-" + uuid.uuid4().hex, 2: "qov.protocol/v0", 3: workspace, 4: None, 5: policy, 6: dry_run,
            7: None, 8: None, 9: invocation}


def call(names, request):
    return cbor2.loads(core.call(*names, cbor2.dumps(request)))[1]


def refused(names, request):
    with pytest.raises(RuntimeError) as caught:
        core.call(*names, cbor2.dumps(request))
    return caught.value.code, caught.value.machine_message


def create_workspace(root, **kw):
    workspace_id = kw.pop("workspace_id", None)
    return {1: meta(**kw), 2: str(root), 3: workspace_id}


def create_repo(root, member_path, branch=None, member_id=None, source_id=None, **kw):
    kw.setdefault("caller", root)
    return {1: meta(**kw), 2: member_path, 3: branch, 4: member_id, 5: source_id}


def add_existing(caller, operand, member_path=None, member_id=None, source_id=None, **kw):
    return {1: meta(caller=caller, **kw), 2: str(operand), 3: member_path, 4: member_id, 5: source_id}


def staged(root):
    return set(git(root, "diff", "--cached", "--name-only").splitlines())


def manifest_text(root):
    return (root / "qov.conf/qov.yml").read_text()


def new_workspace(tmp_path, name="ws"):
    root = tmp_path / name
    root.mkdir()
    envelope = call(CREATE_WORKSPACE, create_workspace(root))
    assert envelope[1][4] == OK
    git(root, "commit", "-q", "-m", "workspace")
    return root


def commit_hand_edit(root, old, new):
    """A committed change of the manifest, which the next structural command adopts."""
    text = manifest_text(root)
    assert old in text
    (root / "qov.conf/qov.yml").write_text(text.replace(old, new))
    git(root, "add", "qov.conf")
    git(root, "commit", "-q", "-m", "edit")


def write_snapshot(root, snapshot_id, rows):
    members = "".join(f"  {mid}:\n    path: {path}\n    source_kind: git\n    commit: {commit}\n"
                      for mid, path, commit in rows)
    target = root / "qov.conf/snapshots" / f"{snapshot_id}.yaml"
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(f"schema: qov.snapshot/v0\nworkspace_id: ws_default\nsnapshot_id: {snapshot_id}\n"
                      f"created_at: unix-ms:1\ncreated_by:\n  actor_id: test\nselected_members: []\n"
                      f"members:\n{members}")


def write_marker(root, marker_id, rows):
    members = "".join(f"  {mid}:\n    path: {path}\n    source_kind: git\n    commit: {commit}\n"
                      for mid, path, commit in rows)
    target = root / "qov.conf/markers" / f"{marker_id}.yaml"
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(f"schema: qov.marker/v0\nqov_commit_id: {marker_id}\nworkspace_id: ws_default\n"
                      f"created_at: unix-ms:1\ncreated_by:\n  actor_id: test\nroot:\n  path: .\n"
                      f"selected_targets: []\ncommitted_targets: []\nmembers:\n{members}")


# ---------------------------------------------------------------- create_workspace


def test_create_workspace_writes_and_stages_everything(tmp_path):
    root = tmp_path / "ws"
    root.mkdir()
    envelope = call(CREATE_WORKSPACE, create_workspace(root, workspace_id="ws_team"))
    assert envelope[1][3] == ACTION_CREATE_WORKSPACE
    assert envelope[1][4] == OK and envelope[1][6] is None
    assert envelope[2] == [] and envelope[3] == []

    assert manifest_text(root).endswith("schema: qov.workspace/v0\nworkspace:\n  id: ws_team\nmembers: []\n")
    lock = (root / "qov.conf/qov.lock.yml").read_text()
    assert "workspace_id: ws_team" in lock and "manifest_schema: qov.workspace/v0" in lock
    assert (root / "qov.conf/markers/conf-integrity.yml").is_file()
    assert git(root, "symbolic-ref", "--short", "HEAD") == "main"
    assert git(root, "config", "core.autocrlf") == "false"

    exclude = (root / ".git/info/exclude").read_text()
    assert exclude.count(EXCLUDE_BEGIN) == 1 and exclude.count(EXCLUDE_END) == 1

    guide = (root / "AGENTS_QOV.md").read_text()
    header, _, body = guide.partition("\n\n")
    assert header == f"<!-- qov-managed-file: sha256={hashlib.sha256(body.encode()).hexdigest()} -->"
    assert "Read and follow `AGENTS_QOV.md` before doing any work in this workspace." in (root / "AGENTS.md").read_text()
    settings = json.loads((root / ".claude/settings.json").read_text())
    assert "Edit(/qov.conf/**)" in settings["permissions"]["deny"]

    assert {"qov.conf/qov.yml", "qov.conf/qov.lock.yml", "qov.conf/markers/conf-integrity.yml", "AGENTS_QOV.md",
            "AGENTS.md", ".claude/settings.json"} <= staged(root)

    code, message = refused(CREATE_WORKSPACE, create_workspace(root))
    assert (code, message) == ("WorkspaceAlreadyExists", "target already contains a QOV workspace")
    code, message = refused(CREATE_WORKSPACE, create_workspace(root / "inner"))
    assert (code, message) == ("NestedWorkspace", "cannot create a QOV workspace inside another QOV workspace")


def test_create_workspace_dry_run_creates_nothing(tmp_path):
    root = tmp_path / "fresh"
    root.mkdir()
    envelope = call(CREATE_WORKSPACE, create_workspace(root, dry_run=True))
    assert envelope[1][4] == ACCEPTED and envelope[2] == []
    assert envelope[1][6] == f"would create workspace 'ws_default' at {root}"
    assert list(root.iterdir()) == []


def test_create_workspace_root_operand(tmp_path):
    # Relative without an invocation context: nothing says what it is relative to.
    assert refused(CREATE_WORKSPACE, create_workspace("rel")) == (
        "InvalidRequest", "workspace root must be an absolute path")
    # With one, it is taken relative to the caller directory, whatever the process directory is.
    (tmp_path / "caller").mkdir()
    envelope = call(CREATE_WORKSPACE, create_workspace("../made", caller=tmp_path / "caller", dry_run=True))
    assert envelope[1][6] == f"would create workspace 'ws_default' at {tmp_path / 'made'}"
    # An invalid id is refused before anything is created.
    code, message = refused(CREATE_WORKSPACE, create_workspace(tmp_path / "bad", workspace_id="team"))
    assert code == "InvalidRequest" and "ws_" in message
    assert not (tmp_path / "bad").exists()


def test_create_workspace_keeps_an_existing_repository(tmp_path):
    root = tmp_path / "existing"
    head = repo_with_commit(root)
    git(root, "checkout", "-q", "-b", "topic")
    call(CREATE_WORKSPACE, create_workspace(root))
    assert git(root, "rev-parse", "HEAD") == head
    assert git(root, "symbolic-ref", "--short", "HEAD") == "topic"
    assert (root / "README").read_text() == "hello\n"


def test_create_workspace_succeeds_with_the_settings_warning(tmp_path):
    root = tmp_path / "agent"
    (root / ".claude").mkdir(parents=True)
    (root / ".claude/settings.json").write_text("[1, 2]\n")
    envelope = call(CREATE_WORKSPACE, create_workspace(root))
    assert envelope[1][4] == OK
    assert envelope[1][6] == ("left .claude/settings.json untouched (top level is not a JSON object); "
                              "add Edit(/qov.conf/**) to its permissions.deny by hand")
    assert (root / ".claude/settings.json").read_text() == "[1, 2]\n"
    assert (root / "qov.conf/qov.yml").is_file()


def test_create_workspace_refused_while_the_mutator_lock_is_held(tmp_path):
    root = tmp_path / "locked"
    repo_with_commit(root)
    lock_file = root / ".qov/locks/workspace-mutator.lock"
    lock_file.parent.mkdir(parents=True)
    with open(lock_file, "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        assert refused(CREATE_WORKSPACE, create_workspace(root)) == (
            "UnsupportedOperation", "workspace mutator lock is already held")
    assert not (root / "qov.conf").exists()


# ---------------------------------------------------------------- create_repo


def test_create_repo_derives_ids_and_records_a_local_only_member(tmp_path):
    root = new_workspace(tmp_path)
    envelope = call(CREATE_REPO, create_repo(root, "tools/My CLI"))
    assert envelope[1][3] == ACTION_CREATE_REPO and envelope[1][4] == OK and envelope[1][6] is None
    [row] = envelope[2]
    assert (row[1], row[2], row[3], row[4], row[10]) == ("mem_my_cli", "tools/My CLI", 0, ROW_DONE, MEMBER)
    assert row[9] == MATCHES and row[11] is None and row[6] is None
    state = row[7]
    assert (state[1], state[2], state[3]) == ("mem_my_cli", "tools/My CLI", "src_my_cli")
    # An unborn repository on main: no commit, not detached, clean, materialized, no remotes.
    assert (state[5], state[6], state[7], state[9], state[10], state[11]) == (None, "main", False, False, True, [])

    member_dir = root / "tools/My CLI"
    assert git(member_dir, "symbolic-ref", "--short", "HEAD") == "main"
    assert git(member_dir, "config", "core.eol") == "lf"
    manifest = manifest_text(root)
    assert "id: mem_my_cli" in manifest and "source_id: src_my_cli" in manifest
    assert "local_only: true" in manifest and "remotes: []" in manifest
    lock = (root / "qov.conf/qov.lock.yml").read_text()
    assert "mem_my_cli:" in lock and "branch: main" in lock and "materialized: true" in lock
    exclude = (root / ".git/info/exclude").read_text()
    assert "tools/My CLI" in exclude.split(EXCLUDE_BEGIN)[1].split(EXCLUDE_END)[0]
    assert {"qov.conf/qov.yml", "qov.conf/qov.lock.yml"} <= staged(root)


def test_create_repo_dry_run_and_initial_branch(tmp_path):
    root = new_workspace(tmp_path)
    envelope = call(CREATE_REPO, create_repo(root, "libs/core", dry_run=True))
    assert envelope[1][4] == ACCEPTED and envelope[1][6] is None
    [row] = envelope[2]
    assert (row[1], row[2], row[4], row[6]) == (
        "mem_core", "libs/core", ROW_PLANNED, {1: CHANGE_CREATE, 2: None, 3: None, 4: "create and register a Git repository"})
    assert not (root / "libs").exists()

    for dry_run in (None, True):
        assert refused(CREATE_REPO, create_repo(root, "libs/core", branch="master", dry_run=dry_run)) == (
            "UnsupportedOperation", "custom initial branches are not supported in v0")
    envelope = call(CREATE_REPO, create_repo(root, "libs/core", branch="main"))
    assert envelope[2][0][1] == "mem_core"


def test_create_repo_refusals(tmp_path):
    root = new_workspace(tmp_path)
    call(CREATE_REPO, create_repo(root, "apps/web"))
    call(CREATE_REPO, create_repo(root, "libs/old"))
    git(root, "commit", "-q", "-m", "members")
    commit_hand_edit(root, "id: mem_old\n  path: libs/old\n  type: git\n  source_id: src_old\n  active: true",
                     "id: mem_old\n  path: libs/old\n  type: git\n  source_id: src_old\n  active: false")
    shutil.rmtree(root / "libs/old")
    (root / "full").mkdir()
    (root / "full/.hidden").write_text("")
    (root / "file").write_text("x")

    cases = [
        (create_repo(root, "apps/web/inner"), ("PathCollision", "member paths 'apps/web' and 'apps/web/inner' collide")),
        (create_repo(root, "apps"), ("PathCollision", "member paths 'apps/web' and 'apps' collide")),
        (create_repo(root, "libs/old"), (
            "InvalidRequest", "member path has inactive history; pass a new --member-id or use qov repo attach <id>")),
        (create_repo(root, "full"), ("PathCollision", "member path is not empty")),
        (create_repo(root, "file"), ("PathCollision", "member path exists and is not a directory")),
        (create_repo(root, "other", member_id="mem_old"), ("InvalidRequest", "member id is already registered")),
        (create_repo(root, "other", source_id="src_web", member_id="mem_x", dry_run=True), None),
        (create_repo(root, "other", source_id="src_shared"), None),
        (create_repo(root, "shared"), (
            "InvalidRequest", "source id src_shared already exists; pass --source-id src_shared to confirm reuse")),
        (create_repo(root, "x", member_id="member_x"), (
            "InvalidRequest", "id must start with mem_ and contain only portable characters")),
        (create_repo(root, "..."), ("InvalidRequest", "member path does not contain a usable id slug")),
    ]
    for request, expected in cases:
        if expected is None:
            call(CREATE_REPO, request)
        else:
            assert refused(CREATE_REPO, request) == expected, request[2]

    # A new member id takes the inactive member's path; the old designation keeps its id.
    envelope = call(CREATE_REPO, create_repo(root, "libs/old", member_id="mem_new"))
    assert envelope[2][0][1] == "mem_new"
    manifest = manifest_text(root)
    assert "id: mem_old" in manifest and "id: mem_new" in manifest


def test_create_repo_failed_history_proof_removes_the_new_directory(tmp_path):
    root = new_workspace(tmp_path)
    call(CREATE_REPO, create_repo(root, "lib"))
    head = repo_with_commit(root / "lib", "lib.txt")
    write_snapshot(root, "s1", [("mem_lib", "lib", head)])
    before = manifest_text(root)

    code, message = refused(CREATE_REPO, create_repo(root, "copy", source_id="src_lib"))
    assert code == "SourceIdentityMismatch"
    assert message == f"repository is missing historical commit(s): {head} (snapshot:s1); {MISSING_HISTORY_TAIL}"
    assert not (root / "copy").exists()
    assert manifest_text(root) == before

    # Without recorded history the reuse is accepted, with a warning.
    (root / "qov.conf/snapshots/s1.yaml").unlink()
    envelope = call(CREATE_REPO, create_repo(root, "copy", source_id="src_lib"))
    assert envelope[1][6] == ("accepted source identity src_lib; no snapshot or marker commit evidence was available "
                              "to verify repository identity")


def test_create_repo_keeps_the_repository_once_the_manifest_names_it(tmp_path):
    root = new_workspace(tmp_path)
    # The integrity marker is written after manifest and lock; a directory in its place fails
    # that last step only.
    marker = root / "qov.conf/markers/conf-integrity.yml"
    marker.unlink()
    marker.mkdir()
    (marker / "x").write_text("")
    code, _ = refused(CREATE_REPO, create_repo(root, "lib"))
    assert code == "IoError"
    assert "id: mem_lib" in manifest_text(root)
    assert git(root / "lib", "symbolic-ref", "--short", "HEAD") == "main"


# ---------------------------------------------------------------- add_existing_repo


def test_add_existing_resolves_operands_against_the_caller_directory(tmp_path):
    root = new_workspace(tmp_path)
    call(CREATE_REPO, create_repo(root, "apps/web"))
    head = repo_with_commit(root / "apps/lib")
    git(root / "apps/lib", "remote", "add", "origin", "https://example.com/lib.git")
    caller = root / "apps/web"

    envelope = call(ADD_EXISTING, add_existing(caller, "../lib", dry_run=True))
    assert envelope[1][4] == ACCEPTED and envelope[1][6] is None
    assert envelope[2][0][6] == {1: CHANGE_REGISTER, 2: None, 3: None,
                                 4: "register existing Git repository as a new designation"}

    envelope = call(ADD_EXISTING, add_existing(caller, "../lib"))
    assert envelope[1][3] == ACTION_ADD_EXISTING and envelope[1][4] == OK and envelope[1][6] is None
    [row] = envelope[2]
    assert (row[1], row[2], row[4], row[9]) == ("mem_lib", "apps/lib", ROW_DONE, MATCHES)
    assert (row[7][3], row[7][5], row[7][6]) == ("src_lib", head, "main")
    assert row[7][11] == [{1: "origin", 2: "https://example.com/lib.git", 3: True, 4: True}]
    manifest = manifest_text(root)
    assert "id: mem_lib" in manifest and "branch: main" in manifest

    outside = tmp_path / "outside"
    repo_with_commit(outside)
    code, message = refused(ADD_EXISTING, add_existing(caller, "../../../outside"))
    assert code == "PathEscape"
    assert message == (
        "repository_path must be inside the workspace when member_path is omitted; repository operand "
        f"\"../../../outside\" resolved to {outside} from caller directory {caller}; allowed workspace root is "
        f"{root}. --root selects the workspace; it does not change the base of relative operands.")

    code, message = refused(ADD_EXISTING, add_existing(caller, "missing"))
    assert code == "GitCommandFailed"
    assert message == (f"repository operand \"missing\" resolved to {caller / 'missing'} from caller directory "
                       f"{caller}; it is not a Git repository. --root selects the workspace; it does not change the "
                       "base of relative operands.")

    assert refused(ADD_EXISTING, add_existing(caller, "."))[0] == "PathCollision"


def test_add_existing_member_path_must_name_the_repository(tmp_path):
    root = new_workspace(tmp_path)
    repo_with_commit(root / "real")
    (root / "other").mkdir()
    os.symlink(root / "real", root / "alias")

    code, message = refused(ADD_EXISTING, add_existing(root, "real", member_path="other"))
    assert code == "PathEscape" and message.startswith("member_path must point at repository_path; repository operand")
    # A link may be pointed elsewhere later, outside the workspace too: no member is reached through one.
    code, message = refused(ADD_EXISTING, add_existing(root, "real", member_path="alias", member_id="mem_alias"))
    assert code == "PathEscape" and "runs through the symbolic link 'alias'" in message


def test_add_existing_detached_and_unborn_heads(tmp_path):
    root = new_workspace(tmp_path)
    head = repo_with_commit(root / "detached")
    git(root / "detached", "checkout", "-q", "--detach")
    (root / "unborn").mkdir()
    git(root / "unborn", "init", "-q", "-b", "trunk")
    call(ADD_EXISTING, add_existing(root, "detached"))
    call(ADD_EXISTING, add_existing(root, "unborn"))
    manifest = manifest_text(root)
    assert f"commit: {head}" in manifest
    # An unborn branch is still a branch to follow.
    assert "branch: trunk" in manifest


def test_add_existing_reattaches_the_one_verified_inactive_member(tmp_path):
    root = new_workspace(tmp_path)
    call(CREATE_REPO, create_repo(root, "lib"))
    head = repo_with_commit(root / "lib", "lib.txt")
    write_snapshot(root, "s1", [("mem_lib", "lib", head)])
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "lib")
    commit_hand_edit(root, "source_id: src_lib\n  active: true", "source_id: src_lib\n  active: false")

    envelope = call(ADD_EXISTING, add_existing(root, "lib", dry_run=True))
    assert envelope[1][4] == ACCEPTED
    assert envelope[1][6] == "would reattach mem_lib; verified 1 historical commit(s)"
    assert envelope[2][0][6] == {1: CHANGE_ATTACH, 2: None, 3: None,
                                 4: "reattach after verifying 1 historical commit(s)"}
    assert "active: false" in manifest_text(root)

    envelope = call(ADD_EXISTING, add_existing(root, "lib"))
    assert envelope[1][4] == OK
    assert envelope[1][6] == "reattached mem_lib; verified 1 historical commit(s)"
    [row] = envelope[2]
    assert (row[1], row[2], row[4], row[7][3], row[7][5]) == ("mem_lib", "lib", ROW_DONE, "src_lib", head)
    manifest = manifest_text(root)
    assert "active: false" not in manifest and "branch: main" in manifest


def test_add_existing_refuses_to_guess_between_inactive_members(tmp_path):
    root = new_workspace(tmp_path)
    call(CREATE_REPO, create_repo(root, "lib"))
    call(CREATE_REPO, create_repo(root, "lib2"))
    head = repo_with_commit(root / "lib", "lib.txt")
    write_snapshot(root, "s1", [("mem_lib", "lib", head), ("mem_lib2", "lib", head)])
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "lib")
    commit_hand_edit(root, "source_id: src_lib\n  active: true", "source_id: src_lib\n  active: false")
    commit_hand_edit(root, "path: lib2\n  type: git\n  source_id: src_lib2\n  active: true",
                     "path: lib\n  type: git\n  source_id: src_lib2\n  active: false")

    code, message = refused(ADD_EXISTING, add_existing(root, "lib"))
    assert (code, message) == ("InvalidRequest", "cannot infer an inactive designation for lib; verified matches: "
                               "[mem_lib, mem_lib2]; ; use qov repo attach <id> or pass a new --member-id")
    # Naming a new member id registers a new designation at the same path.
    envelope = call(ADD_EXISTING, add_existing(root, "lib", member_id="mem_fresh"))
    assert envelope[2][0][1] == "mem_fresh"
    assert refused(ADD_EXISTING, add_existing(root, "lib2", member_id="mem_lib")) == (
        "InvalidRequest", "member id already exists; use qov repo attach <id> to reactivate it")


def test_add_existing_reports_every_rejected_candidate(tmp_path):
    root = new_workspace(tmp_path)
    call(CREATE_REPO, create_repo(root, "lib"))
    call(CREATE_REPO, create_repo(root, "lib2"))
    repo_with_commit(root / "lib", "lib.txt")
    x, y = "a" * 40, "b" * 40
    marker_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"
    write_snapshot(root, "s2", [("mem_lib", "lib", x)])
    write_snapshot(root, "s1", [("mem_lib", "lib", x)])
    write_snapshot(root, "s3", [("mem_lib", "lib", y)])
    write_marker(root, marker_id, [("mem_lib", "lib", x)])
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "history")
    commit_hand_edit(root, "source_id: src_lib\n  active: true", "source_id: src_lib\n  active: false")
    commit_hand_edit(root, "path: lib2\n  type: git\n  source_id: src_lib2\n  active: true",
                     "path: lib\n  type: git\n  source_id: src_lib2\n  active: false")

    code, message = refused(ADD_EXISTING, add_existing(root, "lib"))
    assert code == "InvalidRequest"
    assert message == (
        "cannot infer an inactive designation for lib; verified matches: []; "
        f"mem_lib: repository is missing historical commit(s): {x} (marker:{marker_id}, snapshot:s1, snapshot:s2); "
        f"{y} (snapshot:s3); {MISSING_HISTORY_TAIL}; mem_lib2: no historical commit evidence; "
        "use qov repo attach <id> or pass a new --member-id")
