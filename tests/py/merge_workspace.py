"""Real workspaces for the coordinated merge, built through the module itself: a workspace created by
`create_workspace`, members adopted with `add_existing_repo`, each member shaped with the real `git`
against a branch "feature", and the root committed with a "feature" of its own. Requests and answers
are written and read by field name (the catalogue of examples/qov_messages)."""

import subprocess
import sys
import uuid

import cbor2

import qov._qov_core as core
from source_tree import SOURCE

sys.path.insert(0, str(SOURCE / "examples"))
import qov_messages  # noqa: E402

SCHEMA = "qov.protocol/v0"
ACTOR = {"actor": {"actor_id": "alice"}}

# What a member's "feature" holds against its "main".
UP_TO_DATE, FAST_FORWARD, CLEAN_MERGE, CONFLICT = "up_to_date", "fast_forward", "clean_merge", "conflict"

# OperationEvent kinds.
STARTED, MEMBER_STARTED, MEMBER_FINISHED, ARTIFACT, FINISHED, STATE_CHANGED, WARNING = 0, 1, 3, 4, 5, 7, 8


def git(cwd, *args):
    done = subprocess.run(["git", "-C", str(cwd), *args], capture_output=True, text=True)
    assert done.returncode == 0, (args, done.stderr)
    return done.stdout.strip()


def commit_file(repo, name, text, message):
    (repo / name).parent.mkdir(parents=True, exist_ok=True)
    (repo / name).write_text(text)
    git(repo, "add", name)
    git(repo, "commit", "-q", "-m", message)


def shape_repository(repo, shape):
    """A repository on "main" whose "feature" is `shape` against it."""
    repo.mkdir(parents=True)
    git(repo, "init", "-q", "-b", "main")
    commit_file(repo, "README", "hello\n", "base")
    git(repo, "branch", "feature")
    if shape == UP_TO_DATE:
        return
    git(repo, "checkout", "-q", "feature")
    commit_file(repo, "conflict.txt" if shape == CONFLICT else "theirs.txt", "theirs\n", "theirs")
    git(repo, "checkout", "-q", "main")
    if shape == CLEAN_MERGE:
        commit_file(repo, "ours.txt", "ours\n", "ours")
    elif shape == CONFLICT:
        commit_file(repo, "conflict.txt", "ours\n", "ours")


def meta(caller, request_id=None, **fields):
    return {"request_id": request_id or "py-" + uuid.uuid4().hex, "schema_version": SCHEMA,
            "invocation": {"caller_cwd": str(caller)}, "attribution": ACTOR, **fields}


def call(method, **fields):
    return qov_messages.response(method, core.call(*qov_messages.request(method, fields)))


def events_of(operation_id):
    return [qov_messages.decode("OperationEvent", cbor2.loads(raw)) for raw in core.subscribe_events(operation_id)]


def kinds(events):
    return [event["kind"] for event in events]


class Refusal:
    """A refused call as the module raised it."""

    def __init__(self, error, request_id):
        self.code = error.code
        self.message = error.machine_message
        self.member = (error.member_id, error.member_path)
        self.operation_id = "op_" + request_id

    def __repr__(self):
        return f"Refusal({self.code}, {self.message!r}, {self.member})"


class MergeWorkspace:
    """A workspace with a member at "repos/<name>" ("mem_<name>") per entry of `shapes`, in that order,
    each shaped against "feature"; the root is committed and its "feature" is its "main"."""

    def __init__(self, base, shapes):
        self.root = base / "ws"
        self.root.mkdir(parents=True)
        call("create_workspace", meta=meta(base), path=str(self.root), workspace_id="ws_merge")
        # The root's evidence commit takes the identity the root's own configuration names (there
        # is no fallback), and the module may have read the global configuration before the tests
        # isolated it.
        git(self.root, "config", "user.name", "Test")
        git(self.root, "config", "user.email", "test@example.com")
        for name, shape in shapes.items():
            repo = self.repo(name)
            shape_repository(repo, shape)
            git(repo, "remote", "add", "origin", f"https://example.invalid/{name}.git")
            call("add_existing_repo", meta=meta(self.root), repository_path=str(repo))
        git(self.root, "add", "-A")
        git(self.root, "commit", "-q", "-m", "workspace")
        git(self.root, "branch", "feature")
        self.names = list(shapes)

    def repo(self, name):
        return self.root / "repos" / name

    def request(self, op, request_id=None, caller=None, meta_fields=None, **fields):
        """The names and bytes of a merge request, `op` by its name."""
        body = {"meta": meta(caller or self.root, request_id, **(meta_fields or {})), "op": op, **fields}
        return qov_messages.request("merge", body)

    def merge(self, op, request_id=None, **fields):
        """The answer of `call`, with the operation's events; its bytes stay in `last_bytes`."""
        request_id = request_id or "py-" + uuid.uuid4().hex
        self.last_bytes = core.call(*self.request(op, request_id, **fields))
        return qov_messages.response("merge", self.last_bytes), events_of("op_" + request_id)

    def refused(self, op, request_id=None, **fields):
        """The refusal of `call`, with the operation's events."""
        request_id = request_id or "py-" + uuid.uuid4().hex
        try:
            core.call(*self.request(op, request_id, **fields))
        except RuntimeError as error:
            refusal = Refusal(error, request_id)
            return refusal, events_of(refusal.operation_id)
        raise AssertionError(f"merge {op} was not refused")

    def merge_dir(self):
        return self.root / ".qov" / "merge"

    def open_records(self):
        return sorted(p.name for p in self.merge_dir().glob("*.yaml")) if self.merge_dir().is_dir() else []

    def archived(self, merge_id):
        return self.merge_dir() / "done" / f"{merge_id}.yaml"

    def qov_files(self, with_locks=False):
        """Every file below `.qov/` with its bytes; the lock files only when asked for."""
        top = self.root / ".qov"
        found = {}
        for path in sorted(top.rglob("*")) if top.exists() else []:
            relative = path.relative_to(top).as_posix()
            if path.is_file() and (with_locks or not relative.startswith("locks/")):
                found[relative] = path.read_bytes()
        return found

    def heads(self):
        return {name: git(self.repo(name), "rev-parse", "HEAD") for name in self.names}


class HeldLock:
    """The workspace mutator lock held by another process until closed."""

    def __init__(self, root):
        path = root / ".qov" / "locks" / "workspace-mutator.lock"
        path.parent.mkdir(parents=True, exist_ok=True)
        script = ("import fcntl, sys\n"
                  f"f = open({str(path)!r}, 'a')\n"
                  "fcntl.flock(f, fcntl.LOCK_EX)\n"
                  "print('held', flush=True)\n"
                  "sys.stdin.read()\n")
        self.child = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      text=True)
        assert self.child.stdout.readline() == "held\n"

    def close(self):
        self.child.stdin.close()
        self.child.wait(timeout=30)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def private_git_environment(home):
    home.mkdir(parents=True, exist_ok=True)
    (home / ".gitconfig").write_text("")
    return {"HOME": str(home), "GIT_CONFIG_GLOBAL": str(home / ".gitconfig"), "GIT_CONFIG_NOSYSTEM": "1",
            "GIT_AUTHOR_NAME": "Test", "GIT_AUTHOR_EMAIL": "test@example.com", "GIT_COMMITTER_NAME": "Test",
            "GIT_COMMITTER_EMAIL": "test@example.com"}

