"""Real workspaces for the status tests: a root repository with the manifest and lock, and real
member repositories below it, built with the real `git`."""

import os
import pathlib
import subprocess
import uuid

import cbor2

import qov._qov_core as core

STATUS = ("status", "StatusRequest", "StatusResponse")
MANIFEST_HEADER = (
    "# Machine-managed by qov. Hand edits to qov.conf/ are detected and refused.\n"
    "# Structural changes: `qov repo <add|clone|create|detach|attach|sync>`.\n"
    "# Already edited? Revert it, or `qov init --update --force` to accept this state.\n"
)


def git_env(home):
    env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
    env.update(
        HOME=str(home),
        GIT_CONFIG_GLOBAL=str(pathlib.Path(home) / ".gitconfig"),
        GIT_CONFIG_NOSYSTEM="1",
        GIT_AUTHOR_NAME="Test",
        GIT_AUTHOR_EMAIL="test@example.invalid",
        GIT_COMMITTER_NAME="Test",
        GIT_COMMITTER_EMAIL="test@example.invalid",
    )
    return env


class Workspace:
    def __init__(self, root, home):
        self.root = pathlib.Path(root)
        self.env = git_env(home)
        self.members = []  # (id, path, type)
        self.lock_rows = {}  # id -> dict of lock keys

    def git(self, cwd, *args):
        done = subprocess.run(["git", "-C", str(cwd), *args], env=self.env, capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        return done.stdout.strip()

    def init_repo(self, path, files=1, commit=True, branch="main"):
        repo = self.root / path
        repo.mkdir(parents=True, exist_ok=True)
        self.git(repo, "init", "-q", "-b", branch)
        if commit:
            for i in range(files):
                (repo / f"file{i}.txt").write_text(f"content {i}\n")
            self.git(repo, "add", "-A")
            self.git(repo, "commit", "-q", "-m", "initial")
        return repo

    def head(self, path):
        return self.git(self.root / path, "rev-parse", "HEAD")

    def declare(self, member_id, path, kind="git"):
        self.members.append((member_id, path, kind))

    def lock(self, member_id, path, **keys):
        self.lock_rows[member_id] = dict(path=path, **keys)

    def manifest_text(self, workspace_id="ws_status"):
        lines = [MANIFEST_HEADER, "schema: qov.workspace/v0\n", f"workspace:\n  id: {workspace_id}\n"]
        if not self.members:
            lines.append("members: []\n")
        else:
            lines.append("members:\n")
        for member_id, path, kind in self.members:
            lines.append(
                f"- id: {member_id}\n  path: {path}\n  type: {kind}\n  source_id: src_{member_id}\n"
                f"  active: true\n  remotes:\n  - name: origin\n    url: https://example.invalid/{member_id}.git\n"
                "    fetch: true\n    push: true\n"
            )
        return "".join(lines)

    def lock_text(self, workspace_id="ws_status"):
        lines = [f"schema: qov.lock/v0\nworkspace_id: {workspace_id}\nmanifest_schema: qov.workspace/v0\n"]
        if not self.lock_rows:
            lines.append("members: {}\n")
        else:
            lines.append("members:\n")
        for member_id in sorted(self.lock_rows):
            row = self.lock_rows[member_id]
            kind = dict(self.members_by_id())[member_id]
            lines.append(f"  {member_id}:\n    path: {row['path']}\n    source_id: src_{member_id}\n")
            lines.append(f"    source_kind: {kind}\n")
            for key in ("commit", "branch", "detached", "upstream", "dirty", "materialized"):
                if key in row:
                    value = row[key]
                    text = ("true" if value else "false") if isinstance(value, bool) else value
                    lines.append(f"    {key}: {text}\n")
        return "".join(lines)

    def members_by_id(self):
        return [(member_id, kind) for member_id, _, kind in self.members]

    def write_conf(self, with_lock=True):
        conf = self.root / "qov.conf"
        conf.mkdir(parents=True, exist_ok=True)
        (conf / "qov.yml").write_text(self.manifest_text())
        if with_lock:
            (conf / "qov.lock.yml").write_text(self.lock_text())


def make_workspace(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    ws = Workspace(tmp_path / "ws", home)
    ws.root.mkdir()
    ws.git(ws.root, "init", "-q", "-b", "main")
    return ws


def request_meta(root, selection=None, workspace_id=None):
    workspace = {1: str(root), 2: workspace_id}
    return {
        1: "py-status-" + uuid.uuid4().hex,
        2: "qov.protocol/v0",
        3: workspace,
        4: selection,
        5: None,
        6: None,
        7: None,
        8: None,
        9: None,
    }


def selection(members=(), selectors=()):
    return {1: None, 2: list(members), 3: [], 4: list(selectors), 5: []}


def status(root, mode=1, include_files=None, include_branches=None, path_style=None, **meta_keys):
    request = {1: request_meta(root, **meta_keys), 2: mode, 3: include_files, 4: include_branches, 5: path_style}
    return cbor2.loads(core.call(*STATUS, cbor2.dumps(request)))
