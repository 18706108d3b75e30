"""A tour of the qov-core module, called as the Python front end calls it: one method name, the two
message names and one CBOR request in, one CBOR response out.

It first asks the module about itself and its transport layer, then builds a workspace in a
temporary directory: creates it, creates one member repository, adds an existing repository as a
second member (cloned from a local bare remote), lists the targets, changes a file and reads the
status rows and the branch picture, records a snapshot, lists the snapshots, materializes the
lock again after a member's checkout was removed, syncs the manifest with a new remote, then
changes a file, reads the diff, stages and commits across the workspace, pushes the member to its
remote, reads the merged history of the workspace, and stashes a change and brings it back.
Nothing outside the temporary directory is touched."""

import os
import pathlib
import shutil
import subprocess
import tempfile

import cbor2

import qov._qov_core as core


def call(method, request_message, response_message, request):
    return cbor2.loads(core.call(method, request_message, response_message, cbor2.dumps(request)))


print("health:     ", core.health())
print("version:    ", core.version())
print("provenance: ", core.provenance())

caps = call("transport_capabilities", "TransportCapabilitiesRequest", "TransportCapabilitiesResponse",
            {1: "qov.protocol/v0"})
print("transport capabilities: runtime configuration =", caps[1], ", per-operation configuration =", caps[2])

runtime = call("configure_transport_runtime", "TransportRuntimeRequest", "TransportRuntimeResponse",
               {1: 5000, 2: "qov.protocol/v0"})
print("transport time-out now in force:", runtime[1], "ms")

try:
    call("configure_transport_runtime", "TransportRuntimeRequest", "TransportRuntimeResponse",
         {1: 5000, 2: "qov.protocol/v9"})
except RuntimeError as refusal:
    print("a refusal carries its code:", refusal.code, "-", refusal.machine_message)

try:
    core.call("LS", "LsRequest", "LsResponse", b"")
except ValueError as malformed:
    print("a malformed call is a ValueError:", malformed)

# --- the workspace tour -------------------------------------------------------------------------

AGGREGATE = {0: "Accepted", 1: "Ok", 2: "Noop", 3: "Rejected", 4: "Partial", 5: "Failed", 6: "Dirty", 7: "Conflicted"}
ROW_STATUS = {0: "planned", 1: "ok", 2: "unchanged", 3: "skipped", 4: "rejected", 5: "failed", 6: "conflicts left"}
LOCK_MATCH = {0: "not observed", 1: "matches the lock", 2: "differs from the lock", 3: "has no lock row"}
LOCK_REASON = {0: "dirty", 1: "other commit", 2: "other branch", 3: "detached state differs", 4: "no lock row",
               5: "not observed"}
request_count = 0


def meta(caller_dir, selection=None):
    """The request meta every workspace command takes: ids, schema, and the directory the user is in."""
    global request_count
    request_count += 1
    # Every key of a message is present on the wire; an absent optional value is null.
    fields = {key: None for key in range(1, 10)}
    fields.update({1: f"tour-{request_count}", 2: "qov.protocol/v0", 9: {1: str(caller_dir)}})
    fields[4] = selection
    return fields


def git(*args, cwd):
    subprocess.run(["git", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def say(title):
    print()
    print(f"== {title}")


def show_envelope(envelope):
    meta_fields = envelope[1]
    print(f"   aggregate status: {AGGREGATE.get(meta_fields[4], meta_fields[4])}")
    if meta_fields.get(6):
        print(f"   message: {meta_fields[6]}")
    for row in envelope[2]:
        line = f"   - {row[1]} at {row[2]}: {ROW_STATUS.get(row[4], row[4])}"
        if row.get(9):  # a row the command did not compare with the lock says nothing of it
            line += f", {LOCK_MATCH[row[9]]}"
        if row.get(9) and row.get(11):
            line += " (" + ", ".join(LOCK_REASON[reason] for reason in row[11]) + ")"
        print(line)


with tempfile.TemporaryDirectory(prefix="qov-tour-") as scratch:
    scratch = pathlib.Path(scratch)
    workspace = scratch / "workspace"
    # Git needs a name for the commits the tour makes in the repository it adds later.
    os.environ.setdefault("GIT_AUTHOR_NAME", "Tour")
    os.environ.setdefault("GIT_AUTHOR_EMAIL", "tour@example.invalid")
    os.environ.setdefault("GIT_COMMITTER_NAME", "Tour")
    os.environ.setdefault("GIT_COMMITTER_EMAIL", "tour@example.invalid")

    say("create a workspace")
    created = call("create_workspace", "CreateWorkspaceRequest", "CreateWorkspaceResponse",
                   {1: meta(scratch), 2: str(workspace), 3: None})
    show_envelope(created[1])
    print("   files:", ", ".join(sorted(p.name for p in (workspace / "qov.conf").iterdir())))

    say("create a new member repository at libs/core")
    made = call("create_repo", "CreateRepoRequest", "CreateRepoResponse", {1: meta(workspace), 2: "libs/core", 3: None, 4: None, 5: None})
    show_envelope(made[1])

    say("add an existing repository, cloned from a bare remote, as a member")
    source = scratch / "cli-source"
    source.mkdir()
    git("init", "-q", "-b", "main", cwd=source)
    (source / "README").write_text("the command-line tool\n")
    git("add", "README", cwd=source)
    git("commit", "-q", "-m", "first commit", cwd=source)
    remote = scratch / "remotes" / "cli.git"
    git("clone", "-q", "--bare", str(source), str(remote), cwd=scratch)
    existing = workspace / "tools" / "cli"
    git("clone", "-q", str(remote), str(existing), cwd=scratch)
    added = call("add_existing_repo", "AddExistingRepoRequest", "AddExistingRepoResponse",
                 {1: meta(workspace), 2: "tools/cli", 3: None, 4: None, 5: None})
    show_envelope(added[1])

    say("list every target, the workspace root included")
    everything = {1: True, 2: [], 3: [], 4: [], 5: []}
    listed = call("ls", "LsRequest", "LsResponse", {1: meta(workspace, everything), 2: None})
    for entry in listed[2]:
        print(f"   {entry[1]:<14} {entry[2]:<12} materialized={entry[4]}")

    say("change a file in tools/cli and ask for the status")
    (existing / "README").write_text("the command-line tool, now with a change\n")
    status = call("status", "StatusRequest", "StatusResponse", {1: meta(workspace), 2: 1, 3: None, 4: None, 5: None})
    show_envelope(status[1])
    picture = status[2]
    for change in picture[2]:
        print(f"   changed: {change[4]} (index {change[5]!r}, worktree {change[6]!r})")
    for group in picture[4]:
        print(f"   branch group {group[1]!r}: {', '.join(group[3])}")
    for difference in picture[5]:
        print(f"   differs: {difference[5]}")

    say("put libs/core on its own branch and look at the branch picture again")
    git("switch", "-q", "-c", "experiment", cwd=workspace / "libs" / "core")
    status = call("status", "StatusRequest", "StatusResponse", {1: meta(workspace), 2: 1, 3: False, 4: None, 5: None})
    show_envelope(status[1])
    for group in status[2][4]:
        print(f"   branch group {group[1]!r}: {', '.join(group[3])}")
    for difference in status[2][5]:
        print(f"   differs: {difference[5]}")

    say("record a snapshot of every member's commit, and list the snapshots")
    (existing / "README").write_text("the command-line tool\n")
    snapshot = call("snapshot", "SnapshotRequest", "SnapshotResponse", {1: meta(workspace), 2: "first-tour", 3: None})
    show_envelope(snapshot[1])
    listed = call("list_snapshots", "ListSnapshotsRequest", "ListSnapshotsResponse", {1: meta(workspace)})
    for info in listed[2]:
        print(f"   snapshot {info[1]!r}: {info[4]} members, made {info[2]}")

    say("remove the checkout of tools/cli and materialize the lock again")
    shutil.rmtree(existing)
    materialized = call("materialize", "MaterializeRequest", "MaterializeResponse",
                        {1: meta(workspace, {1: False, 2: ["mem_cli"], 3: [], 4: [], 5: []}), 2: {1: 0, 2: None, 3: None}})
    show_envelope(materialized[1])
    print("   tools/cli is back:", (existing / "README").read_text().strip())

    say("tools/cli gains a second remote; repo_sync records it in the manifest")
    git("remote", "add", "mirror", str(scratch / "remotes" / "cli-mirror.git"), cwd=existing)
    synced = call("repo_sync", "RepoSyncRequest", "RepoSyncResponse", {1: meta(workspace), 2: None})
    show_envelope(synced[1])

    say("change tools/cli and read the diff as a patch")
    (existing / "README").write_text("the command-line tool\nnow with a second line\n")
    options = {key: None for key in range(1, 24)}
    options[1] = 0  # patch
    diffed = call("diff", "DiffRequest", "DiffManifestResponse",
                  {1: meta(workspace), 2: None, 3: [], 4: [], 5: options, 6: None, 7: None, 8: None})
    for entry in diffed[2]:
        print(f"   {entry[5]}: +{entry[9]} -{entry[10]}")
    cursor, patch = None, b""
    while True:
        batch, cursor, state = core.diff_log_read(diffed[5][1], "tour", cursor=cursor, timeout_ms=0)
        patch += b"".join(cbor2.loads(record)[5] or b"" for record in batch if cbor2.loads(record)[1] == 0)
        if state != "data":
            break
    for line in patch.decode().splitlines():
        print("   |", line)

    say("stage everything and commit across the workspace")
    staged = call("stage", "StageRequest", "StageResponse", {1: meta(workspace), 2: str(workspace), 3: [], 4: True})
    show_envelope(staged[1])
    committed = call("commit", "CommitRequest", "CommitResponse",
                     {1: meta(workspace), 2: "Tour: a second line for the tool", 3: None, 4: None})
    show_envelope(committed[1])
    trailers = subprocess.run(["git", "log", "-1", "--format=%(trailers)"], cwd=existing, check=True,
                              capture_output=True, text=True).stdout.strip()
    print("   tools/cli's commit carries:", trailers.replace("\n", "; "))

    say("push tools/cli to its remote")
    pushed = call("push", "PushRequest", "PushResponse",
                  {1: meta(workspace, {1: False, 2: ["mem_cli"], 3: [], 4: [], 5: []}), 2: None, 3: None})
    show_envelope(pushed[1])
    remote_head = subprocess.run(["git", "--git-dir", str(remote), "log", "-1", "--format=%s", "main"], check=True,
                                 capture_output=True, text=True).stdout.strip()
    print("   the remote's main is now:", remote_head)

    say("read one merged history of the workspace, newest first")
    options = {key: None for key in range(1, 11)}
    options[1] = 10  # at most ten entries
    logged = call("log", "LogRequest", "LogResponse", {1: meta(workspace), 2: None, 3: [], 4: [], 5: options, 6: None})
    show_envelope(logged[1])
    cursor = None
    while True:
        batch, cursor, state = core.log_output_read(logged[2][1], cursor=cursor)
        for record in map(cbor2.loads, batch):
            if record[1] != 0:  # a repository the history could not be read from
                print(f"   (could not read {record[3][2]}: {record[3][6]})")
                continue
            entry = record[2]
            where = ", ".join(member[2] for member in entry[1])
            print(f"   {entry[5]!r} in {where}" + (" (one workspace commit)" if entry[2][1] == 1 else ""))
        if state != "data":
            break

    say("stash a change in tools/cli across the workspace, then bring it back")
    (existing / "NOTES").write_text("an idea, not ready to commit\n")
    stashed = call("stash", "StashRequest", "StashResponse",
                   {1: meta(workspace), 2: 0, 3: "stash_tour", 4: None, 5: True, 6: None, 7: None, 8: None})
    show_envelope(stashed[1])
    print("   tools/cli/NOTES after the stash:", "present" if (existing / "NOTES").exists() else "gone")
    listed = call("stash", "StashRequest", "StashResponse",
                  {1: meta(workspace), 2: 1, 3: None, 4: None, 5: None, 6: None, 7: None, 8: None})
    print("   stash bundles:", ", ".join(bundle[3] for bundle in listed[2]))
    popped = call("stash", "StashRequest", "StashResponse",
                  {1: meta(workspace), 2: 3, 3: "stash_tour", 4: None, 5: None, 6: None, 7: None, 8: None})
    show_envelope(popped[1])
    print("   tools/cli/NOTES after the pop:", (existing / "NOTES").read_text().strip())
