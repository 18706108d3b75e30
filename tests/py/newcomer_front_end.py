"""A small front end written the way a newcomer writes one, from the README and docs/messages.md
alone: a workspace with two members, a workspace commit, the status and a diff, a merge of a branch
that conflicts in one member, its resolution staged and the merge continued, and the merged history.
It checks what it reads and prints one line per step. Run as a script: its one argument is an empty
directory to work in."""

import pathlib
import subprocess
import sys
import uuid
from typing import TYPE_CHECKING, Any, cast

import cbor2

import qov._qov_core as core

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
import qov_messages  # noqa: E402

if TYPE_CHECKING:
    from qov._qov_core import CoreError

SCHEMA = "qov.protocol/v0"


def meta(caller: pathlib.Path, members: list[str] | None = None) -> dict[str, Any]:
    selection = {"members": members} if members else None
    return {"request_id": "newcomer-" + uuid.uuid4().hex, "schema_version": SCHEMA, "selection": selection,
            "invocation": {"caller_cwd": str(caller)}}


def call(method: str, **fields: Any) -> dict[str, Any]:
    return cast(dict[str, Any], qov_messages.response(method, core.call(*qov_messages.request(method, fields))))


def git(cwd: pathlib.Path, *args: str) -> str:
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True).stdout.strip()


def repository(path: pathlib.Path, text: str) -> None:
    path.mkdir(parents=True)
    git(path, "init", "-q", "-b", "main")
    (path / "README").write_text(text)
    git(path, "add", "README")
    git(path, "commit", "-q", "-m", "first commit")


def rows(envelope: dict[str, Any]) -> list[tuple[str, str]]:
    return [(row["member_path"], row["status"]) for row in envelope["members"]]


def main(scratch: pathlib.Path) -> None:
    root = scratch / "ws"
    created = call("create_workspace", meta=meta(scratch), path=str(root))
    assert created["envelope"]["meta"]["aggregate_status"] == "Ok", created
    for name in ("a", "b"):
        repository(root / "libs" / name, f"library {name}\n")
        call("add_existing_repo", meta=meta(root), repository_path=f"libs/{name}", member_id=f"mem_{name}")
    print("members:", ", ".join(entry["id"] for entry in call("ls", meta=meta(root))["entries"]))

    # A workspace commit: the root's new files and a change in libs/a; the stage's cwd is absolute.
    (root / "libs" / "a" / "README").write_text("library a, changed\n")
    staged = call("stage", meta=meta(root), cwd=str(root), pathspecs=[], all=True)
    print("stage:", rows(staged["envelope"]))
    committed = call("commit", meta=meta(root), message="First workspace commit")
    print("commit:", rows(committed["envelope"]))
    assert "QOV-Commit-ID:" in git(root / "libs" / "a", "log", "-1", "--format=%B")

    # The status carries the workspace's files and branches only when a mode is given.
    (root / "libs" / "b" / "README").write_text("library b, being edited\n")
    status = call("status", meta=meta(root), mode="full")
    files = [change["display_path"] for change in status["workspace"]["files"]]
    groups = {group["label"]: group["member_paths"] for group in status["workspace"]["branch_groups"]}
    print("status files:", files, "branch groups:", groups)
    assert files == ["libs/b/README"], files

    # A diff answers the changed files at once and the patch through a diff log, read on a stream
    # whose name the caller picks; the stream is ended once read.
    diffed = call("diff", meta=meta(root), options={"output_format": "patch"})
    log_id, patch, cursor = diffed["output_log"]["log_id"], b"", None
    try:
        while True:
            batch, cursor, state = core.diff_log_read(log_id, "newcomer", cursor=cursor, timeout_ms=-1)
            for raw in batch:
                record = qov_messages.decode("DiffOutputRecord", cbor2.loads(raw))
                if record["kind"] == "content":
                    patch += record["content"] or b""
            if state != "data":
                break
    finally:
        core.diff_log_end_stream(log_id, "newcomer")
    assert state == "eof", state
    print("diff:", [entry["new_path"] for entry in diffed["files"]], "patch adds:",
          [line for line in patch.decode().splitlines() if line.startswith("+") and not line.startswith("+++")])
    git(root / "libs" / "b", "checkout", "README")

    # A branch "feature" in both members: libs/a conflicts with its main, libs/b fast-forwards.
    for name, text in (("a", "library a, on the feature\n"), ("b", "library b, on the feature\n")):
        member = root / "libs" / name
        git(member, "switch", "-q", "-c", "feature")
        (member / "README").write_text(text)
        git(member, "commit", "-q", "-am", f"feature for {name}")
        git(member, "switch", "-q", "main")
    (root / "libs" / "a" / "README").write_text("library a, changed again on main\n")
    git(root / "libs" / "a", "commit", "-q", "-am", "main moves on")
    # The root commits the merge's evidence under the identity its own configuration names.
    git(root, "config", "user.name", "Newcomer")
    git(root, "config", "user.email", "newcomer@example.invalid")

    # The merge selects the members: the root has no branch "feature". Submitted, it answers at once;
    # its MergeResponse is read when it is done.
    start = meta(root, ["mem_a", "mem_b"])
    accepted = qov_messages.response("merge", core.submit(*qov_messages.request(
        "merge", {"meta": start, "op": "start", "source_ref": "feature"})))
    operation_id = accepted["envelope"]["meta"]["operation_id"]
    started = qov_messages.decode("MergeResponse", cbor2.loads(core.merge_operation_response(operation_id)))
    print("merge start:", started["state"], "open:", started["open"])
    assert started["open"], started

    # Continuing before the conflict is staged is refused, with a code to branch on.
    try:
        call("merge", meta=meta(root), op="continue")
        raise AssertionError("continue was not refused")
    except RuntimeError as raised:
        refusal = cast("CoreError", raised)
        print("continue too early:", refusal.code, "-", refusal.machine_message)

    (root / "libs" / "a" / "README").write_text("library a, with the feature\n")
    call("stage", meta=meta(root), cwd=str(root), pathspecs=["libs/a/README"])
    continued = call("merge", meta=meta(root), op="continue")
    print("merge continue:", continued["state"], "open:", continued["open"])
    assert not continued["open"], continued
    assert git(root / "libs" / "a", "log", "-1", "--format=%s") == "Merge 'feature' into 'main'"

    # The merged history: LogOutputRecords read from the log output, which is released afterwards.
    logged = call("log", meta=meta(root), options={"limit": 20})
    log_id, cursor, subjects = logged["output_log"]["log_id"], None, []
    try:
        while True:
            batch, cursor, state = core.log_output_read(log_id, cursor=cursor)
            for raw in batch:
                record = qov_messages.decode("LogOutputRecord", cbor2.loads(raw))
                if record["kind"] == "entry":
                    entry = record["entry"]
                    subjects.append((entry["subject"], sorted(member["path"] for member in entry["members"])))
            if state != "data":
                break
    finally:
        core.log_output_release(log_id)
    print("log:", subjects)
    # The workspace commit is one entry; libs/b, which had nothing staged, got no commit.
    assert ("First workspace commit", [".", "libs/a"]) in subjects, subjects


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]))
