"""A tour of the qov-core module, called as a Python front end calls it: one method name, the two
message names and one CBOR request in, one CBOR response out; a submitted operation's events read as
they come; every output it opens released again.

It builds a workspace in a temporary directory with three members (one created, one adopted, one
cloned by a submitted operation whose events are printed live), lists it, reads the status and the
branch picture, records and lists a snapshot, materializes a removed checkout again, syncs the
manifest, reads a diff, stages, commits (showing each row), tags, pushes, makes a local clone of the
workspace beside it, commits in one of its members and merges that commit back through the family,
lists the family and deletes the clone again, reads the merged history, merges a branch across two
members and the root (one member conflicts: the merge stops, continuing too early is refused, its
resolution is staged and the merge continued), stashes a change and brings it back, gives up a second
merge while keeping the work done after it and brings that work back with a stash pop, pulls what the
remote gained meanwhile, creates and switches to a branch and goes back by materialize; last, it asks
about the transport settings and shows a refusal and a malformed call. Messages are written and read
by field name through qov_messages (generated field lists: docs/messages.md). Nothing outside the
temporary directory is touched."""

import datetime
import os
import pathlib
import shutil
import subprocess
import tempfile
import uuid

import cbor2

import qov._qov_core as core
import qov_messages

SCHEMA = "qov.protocol/v0"
ROW_STATUS = {"planned": "planned", "ok": "ok", "noop": "unchanged", "skipped": "skipped", "rejected": "rejected",
              "failed": "failed", "conflicted": "conflicts left"}
LOCK_MATCH = {"not_observed": "not observed", "matches": "matches the lock", "differs": "differs from the lock",
              "no_lock_row": "has no lock row"}
LOCK_REASON = {"dirty": "dirty", "commit": "other commit", "branch": "other branch",
               "detached": "detached state differs", "no_lock_row": "no lock row", "not_observed": "not observed"}
# OperationEvent.kind
EVENT = {0: "operation started", 1: "member started", 2: "progress", 3: "member finished", 4: "artifact written",
         5: "operation finished"}
# A merge participant's state (MergeRepoSummary.state)
MERGE_STATE = {0: "planned", 1: "up to date", 2: "fast-forwarded", 3: "merged", 4: "conflicted", 5: "failed",
               6: "unattempted", 7: "continued", 8: "aborted", 9: "rolled back"}


def call(method, **fields):
    return qov_messages.response(method, core.call(*qov_messages.request(method, fields)))


def meta(caller_dir, selection=None):
    """The request meta every workspace command takes: a request id unique in the process, the schema,
    and the directory the user is in."""
    return {"request_id": "tour-" + uuid.uuid4().hex[:12], "schema_version": SCHEMA, "selection": selection,
            "invocation": {"caller_cwd": str(caller_dir)}}


def only(*member_ids):
    return {"members": list(member_ids)}


def git(*args, cwd):
    subprocess.run(["git", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def git_output(*args, cwd=None, check=True):
    return subprocess.run(["git", *args], cwd=cwd, check=check, capture_output=True, text=True).stdout.strip()


def say(title):
    print()
    print(f"== {title}")


def when(milliseconds):
    return datetime.datetime.fromtimestamp(milliseconds / 1000, tz=datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")


def show_rows(rows):
    for row in rows:
        line = f"   - {row['member_id']} at {row['member_path']}: {ROW_STATUS[row['status']]}"
        compared = row["lock_match"] not in (None, "not_observed")
        if compared:  # a row the command did not compare with the lock says nothing of it
            line += f", {LOCK_MATCH[row['lock_match']]}"
        if compared and row["lock_differences"]:
            line += " (" + ", ".join(LOCK_REASON[reason] for reason in row["lock_differences"]) + ")"
        print(line)


def show_envelope(envelope):
    print(f"   aggregate status: {envelope['meta']['aggregate_status']}")
    if envelope["meta"]["message"]:
        print(f"   message: {envelope['meta']['message']}")
    show_rows(envelope["members"])


def bare_remote(scratch, name, text):
    """A bare repository with one commit, the remote a member is cloned from."""
    source = scratch / "sources" / name
    source.mkdir(parents=True)
    git("init", "-q", "-b", "main", cwd=source)
    (source / "README").write_text(text)
    git("add", "README", cwd=source)
    git("commit", "-q", "-m", "first commit", cwd=source)
    remote = scratch / "remotes" / f"{name}.git"
    git("clone", "-q", "--bare", str(source), str(remote), cwd=scratch)
    return remote


def local_family_round_trip(scratch, workspace):
    """A local clone of the workspace beside it, a commit in one of the clone's members, that commit
    merged back into the workspace through the family, the family listed and the clone deleted."""
    say("clone_local_workspace: a local clone of the committed workspace, beside it")
    cloned = call("clone_local_workspace", meta=meta(workspace), name="review", mode="verbatim")
    print("  ", cloned["envelope"]["meta"]["message"])
    clone = scratch / "workspace-review"
    print("   its members:", ", ".join(sorted(str(p.parent.relative_to(clone)) for p in clone.glob("*/*/.git"))))

    say("a commit in the clone: its tools/cli gains a usage file")
    reviewed = clone / "tools" / "cli"
    (reviewed / "USAGE").write_text("cli --help\n")
    git("add", "USAGE", cwd=reviewed)
    git("commit", "-q", "-m", "Review: a usage file", cwd=reviewed)

    say("merge from the family: the clone's tools/cli comes back into the workspace")
    # The merge records the workspace's new state in a commit of the root under the identity Git is
    # configured with, which this private tour has nowhere else.
    git("config", "user.name", "Tour", cwd=workspace)
    git("config", "user.email", "tour@example.invalid", cwd=workspace)
    merged = call("merge", meta=meta(workspace, only("mem_cli")), op="start", local_source_name="review")
    print(f"   merge {merged['merge_id']}: {merged['state']}")
    for repo in merged["repos"]:
        print(f"   - {repo['member_id']} at {repo['path']}: {repo['before_commit'][:12]} -> "
              f"{(repo['resulting_commit'] or '')[:12]} from {repo['source_ref']}")
    print("  ", merged["envelope"]["meta"]["message"])
    tool = workspace / "tools" / "cli"
    print("   tools/cli now holds:", git_output("log", "-1", "--format=%s", cwd=tool))
    print("   its import refs, kept:", git_output("for-each-ref", "--format=%(refname)", "refs/qov/local-imports/",
                                                 cwd=tool))

    say("local_family list: the family the clone made, its root first")
    family = call("local_family", meta=meta(workspace), op="list", force_hazards=[])
    for entry in family["members"]:
        print(f"   {entry['name']}: {entry['kind']}, {entry['state']}, {entry['list_state']}, at {entry['path']}")

    say("local_family dispose: the review clone is deleted; its history is in the workspace it came from")
    disposed = call("local_family", meta=meta(workspace), op="dispose", name="review", force_hazards=[])
    print("  ", disposed["envelope"]["meta"]["message"])
    print("   workspace-review after the dispose:", "present" if clone.exists() else "gone")


print(f"qov-core {core.version()}, health {core.health()}")

with tempfile.TemporaryDirectory(prefix="qov-tour-") as scratch:
    scratch = pathlib.Path(scratch)
    workspace = scratch / "workspace"
    # Git needs a name for the commits the tour makes in the repositories it adds.
    for variable, value in (("GIT_AUTHOR_NAME", "Tour"), ("GIT_AUTHOR_EMAIL", "tour@example.invalid"),
                            ("GIT_COMMITTER_NAME", "Tour"), ("GIT_COMMITTER_EMAIL", "tour@example.invalid")):
        os.environ.setdefault(variable, value)

    say("create_workspace: a new workspace")
    created = call("create_workspace", meta=meta(scratch), path=str(workspace))
    show_envelope(created["envelope"])
    print("   files:", ", ".join(sorted(p.name for p in (workspace / "qov.conf").iterdir())))

    say("create_repo: a new member repository at libs/core")
    made = call("create_repo", meta=meta(workspace), member_path="libs/core")
    show_envelope(made["envelope"])

    say("add_existing_repo: a repository cloned from a bare remote becomes a member")
    remote = bare_remote(scratch, "cli", "the command-line tool\n")
    existing = workspace / "tools" / "cli"
    git("clone", "-q", str(remote), str(existing), cwd=scratch)
    added = call("add_existing_repo", meta=meta(workspace), repository_path="tools/cli")
    show_envelope(added["envelope"])

    say("clone_repo_member, submitted: docs/site is cloned on the operation's thread, its events read live")
    site = bare_remote(scratch, "site", "the project's web site\n")
    request = {"meta": meta(workspace), "source": {"url": str(site), "path": "docs/site"}}
    accepted = qov_messages.response("clone_repo_member", core.submit(*qov_messages.request("clone_repo_member",
                                                                                             request)))
    operation_id = accepted["envelope"]["meta"]["operation_id"]
    print(f"   accepted as {operation_id}")
    after, finished = 0, False
    while not finished:
        # Every event from sequence `after` on (inclusive), waiting up to a second for the first.
        batch, finished = core.wait_events(operation_id, after, 1000)
        for event in (qov_messages.decode("OperationEvent", cbor2.loads(raw)) for raw in batch):
            where = f" {event['member_path']}" if event["member_path"] else ""
            print(f"   event {event['sequence']}: {EVENT.get(event['kind'], event['kind'])}{where}")
            after = event["sequence"] + 1
    result = qov_messages.decode("OperationResult", cbor2.loads(core.operation_result(operation_id)))
    print(f"   result: {result['aggregate_status']}, from {when(result['started_at_ms'])} "
          f"to {when(result['finished_at_ms'])}")
    show_rows(result["members"])

    say("ls: every target, the workspace root included")
    listed = call("ls", meta=meta(workspace, {"all": True}))
    for entry in listed["entries"]:
        print(f"   {entry['id']:<14} {entry['path']:<12} materialized={entry['materialized']}")

    say("status: tools/cli has a changed file")
    (existing / "README").write_text("the command-line tool, now with a change\n")
    status = call("status", meta=meta(workspace), mode="full")
    show_envelope(status["envelope"])
    for change in status["workspace"]["files"]:
        print(f"   changed: {change['display_path']} (index {change['index_status']!r}, "
              f"worktree {change['worktree_status']!r})")

    say("status: libs/core on a branch of its own, against the majority branch")
    git("switch", "-q", "-c", "experiment", cwd=workspace / "libs" / "core")
    status = call("status", meta=meta(workspace), mode="full", include_files=False)
    for group in status["workspace"]["branch_groups"]:
        print(f"   branch group {group['label']!r}: {', '.join(group['member_paths'])}")
    for difference in status["workspace"]["branch_differences"]:
        print(f"   differs: {difference['message']}")

    say("snapshot: every member's commit, recorded as first-tour")
    (existing / "README").write_text("the command-line tool\n")
    snapshot = call("snapshot", meta=meta(workspace), snapshot_id="first-tour")
    show_envelope(snapshot["envelope"])

    say("list_snapshots")
    for info in call("list_snapshots", meta=meta(workspace))["snapshots"]:
        # "unix-ms:<milliseconds since 1970>"
        made = info["created_at"].removeprefix("unix-ms:")
        print(f"   snapshot {info['snapshot_id']!r}: {info['member_count']} members, "
              f"made {when(int(made)) if made.isdigit() else info['created_at']}")

    say("materialize: the checkout of tools/cli is removed, and cloned again at the lock's commit")
    shutil.rmtree(existing)
    materialized = call("materialize", meta=meta(workspace, only("mem_cli")), target={"kind": "lock"})
    show_envelope(materialized["envelope"])
    print("   tools/cli is back:", (existing / "README").read_text().strip())

    say("repo_sync: tools/cli's second remote is recorded in the manifest")
    git("remote", "add", "mirror", str(scratch / "remotes" / "cli-mirror.git"), cwd=existing)
    synced = call("repo_sync", meta=meta(workspace))
    show_envelope(synced["envelope"])

    say("diff: tools/cli changed, read as a patch")
    (existing / "README").write_text("the command-line tool\nnow with a second line\n")
    diffed = call("diff", meta=meta(workspace), options={"output_format": "patch"})
    for entry in diffed["files"]:
        print(f"   {entry['new_path']}: +{entry['additions']} -{entry['deletions']}")
    log_id, patch, cursor = diffed["output_log"]["log_id"], b"", None
    try:
        while True:
            batch, cursor, state = core.diff_log_read(log_id, "tour", cursor=cursor, timeout_ms=0)
            for record in (qov_messages.decode("DiffOutputRecord", cbor2.loads(raw)) for raw in batch):
                if record["kind"] == "content":
                    patch += record["content"] or b""
            if state != "data":
                break
    finally:
        # The module keeps a diff log until each of its readers has ended its stream.
        core.diff_log_end_stream(log_id, "tour")
    for line in patch.decode().splitlines():
        print("   |", line)

    say("stage: everything")
    # The stage's cwd is absolute: the directory its pathspecs would be read from.
    staged = call("stage", meta=meta(workspace), cwd=str(workspace), all=True)
    show_envelope(staged["envelope"])
    print(f"   rows: {len(staged['envelope']['members'])} (a stage answers none); what is staged now, by status:")
    for change in call("status", meta=meta(workspace), mode="full")["workspace"]["files"]:
        if change["index_status"].strip():
            print(f"   staged: {change['display_path']} (index {change['index_status']!r})")

    say("commit: the members and the root, as one workspace commit")
    heads_before = {path: git_output("rev-parse", "-q", "--verify", "HEAD", cwd=workspace / path, check=False)
                    for path in ("libs/core", "tools/cli", "docs/site")}
    committed = call("commit", meta=meta(workspace), message="Tour: a second line for the tool")
    print(f"   aggregate status: {committed['envelope']['meta']['aggregate_status']}")
    # A row for every member of the lock, as the lock reads after the commit, then the root's:
    # a member with nothing staged keeps its row as it was, and one with no commit has none.
    for row in committed["envelope"]["members"]:
        commit = (row["resolved_state"] or {}).get("commit")
        if row["member_path"] == ".":
            what = f"committed {commit[:12]}"
        elif not commit:
            what = "no commit yet (nothing to commit on an empty repository)"
        elif commit == heads_before.get(row["member_path"]):
            what = f"nothing staged, still at {commit[:12]}"
        else:
            what = f"committed {commit[:12]}"
        print(f"   - {row['member_id']} at {row['member_path']}: {ROW_STATUS[row['status']]}, {what}")
    trailers = git_output("log", "-1", "--format=%(trailers)", cwd=existing)
    print("   tools/cli's commit carries:", trailers.replace("\n", "; "))

    say("tag: the workspace commit tagged tour-1 across the repositories, then listed")
    tagged = call("tag", meta=meta(workspace, only("mem_cli", "mem_site", "@root")), op="create", name="tour-1",
                  message="The tour's first tag")
    show_envelope(tagged["envelope"])
    for info in call("tag", meta=meta(workspace), op="list")["tags"] or []:
        print(f"   tag {info['name']}: in {info['member_count']} repositories")

    say("push: tools/cli to its remote")
    pushed = call("push", meta=meta(workspace, only("mem_cli")))
    show_envelope(pushed["envelope"])
    print("   the remote's main is now:", git_output("--git-dir", str(remote), "log", "-1", "--format=%s", "main"))

    local_family_round_trip(scratch, workspace)

    say("log: one merged history of the workspace, newest first")
    logged = call("log", meta=meta(workspace), options={"limit": 10})
    show_envelope(logged["envelope"])
    log_id, cursor = logged["output_log"]["log_id"], None
    try:
        while True:
            batch, cursor, state = core.log_output_read(log_id, cursor=cursor)
            for record in (qov_messages.decode("LogOutputRecord", cbor2.loads(raw)) for raw in batch):
                if record["kind"] == "degradation":  # a repository the history could not be read from
                    print(f"   (could not read {record['degradation']['path']}: {record['degradation']['message']})")
                    continue
                entry = record["entry"]
                where = ", ".join(member["path"] for member in entry["members"])
                together = {"marker": " (one workspace commit)", "heuristic": " (alike commits, grouped)"}
                together = together.get(entry["merge"]["kind"], "")
                print(f"   {when(entry['committer']['time_ms'])} {entry['subject']!r} in {where}{together}")
            if state != "data":
                break
    finally:
        # The module keeps the history's spool until it is released.
        core.log_output_release(log_id)

    say("merge: a branch 'feature' in tools/cli and docs/site, merged across the workspace with its root")
    site_checkout = workspace / "docs" / "site"
    for checkout, name in ((existing, "CHANGES"), (site_checkout, "README")):
        git("switch", "-q", "-c", "feature", cwd=checkout)
        (checkout / name).write_text("the feature's version\n")
        git("add", name, cwd=checkout)
        git("commit", "-q", "-m", "Tour: the feature", cwd=checkout)
        git("switch", "-q", "main", cwd=checkout)
    # Meanwhile the site's main changed the same line: that member will conflict.
    (site_checkout / "README").write_text("the project's web site, edited on main\n")
    git("commit", "-q", "-am", "Tour: the site on main", cwd=site_checkout)
    git("branch", "feature", cwd=workspace)
    # The root's evidence commit is signed with the identity the root's Git configuration names.
    git("config", "user.name", "Tour", cwd=workspace)
    git("config", "user.email", "tour@example.invalid", cwd=workspace)
    started = call("merge", meta=meta(workspace, only("mem_cli", "mem_site", "@root")), op="start",
                   source_ref="feature")
    print(f"   {started['merge_id']}: {started['state']}, open={started['open']}")
    for event in (qov_messages.decode("OperationEvent", cbor2.loads(raw))
                  for raw in core.subscribe_events(started["envelope"]["meta"]["operation_id"])):
        if event["kind"] in (1, 3, 7):
            where = f" {event['member_path']}" if event["member_path"] else ""
            what = event["message"] if event["kind"] == 7 else EVENT[event["kind"]]
            print(f"   merge event {event['sequence']}: {what}{where}")

    say("merge status: what the open merge waits for")
    status = call("merge", meta=meta(workspace), op="status")
    for row in status["repos"]:
        conflicts = f", conflicts in {', '.join(row['conflict_paths'])}" if row["conflict_paths"] else ""
        print(f"   - {row['member_id']} at {row['path']}: {MERGE_STATE[row['state']]}{conflicts}")

    say("merge continue too early: a refusal a user meets")
    # The conflict is neither resolved nor staged yet: the merge does not go on, and says why.
    try:
        call("merge", meta=meta(workspace), op="continue")
    except RuntimeError as refusal:
        print(f"   {refusal.code}: {refusal.machine_message}")

    say("stage the resolution, then merge continue")
    (site_checkout / "README").write_text("the project's web site, with the feature\n")
    call("stage", meta=meta(workspace), cwd=str(workspace), pathspecs=["docs/site/README"])
    continued = call("merge", meta=meta(workspace), op="continue")
    print(f"   {continued['merge_id']}: {continued['state']}, open={continued['open']}")
    print("   the root's last commit:", git_output("log", "-1", "--format=%s", cwd=workspace))
    print("   published with it:", ", ".join(git_output("diff", "--name-only", "HEAD~1", "HEAD",
                                                        cwd=workspace).splitlines()))
    print("   docs/site's merge commit:", git_output("log", "-1", "--format=%s", cwd=site_checkout))

    say("stash push: an unfinished file of tools/cli is put aside across the workspace")
    (existing / "NOTES").write_text("an idea, not ready to commit\n")
    stashed = call("stash", meta=meta(workspace), op="push", stash_id="stash_tour", include_untracked=True)
    show_envelope(stashed["envelope"])
    print("   tools/cli/NOTES after the stash:", "present" if (existing / "NOTES").exists() else "gone")

    say("stash list")
    bundles = call("stash", meta=meta(workspace), op="list")["bundles"]
    print("   stash bundles:", ", ".join(bundle["stash_id"] for bundle in bundles))

    say("stash pop: the file comes back")
    popped = call("stash", meta=meta(workspace), op="pop", stash_id="stash_tour")
    show_envelope(popped["envelope"])
    print("   tools/cli/NOTES after the pop:", (existing / "NOTES").read_text().strip())

    say("merge abort, keeping the work: a second merge is given up after tools/cli moved on")
    # The idea is dropped, so that tools/cli is clean for the next merge.
    (existing / "NOTES").unlink()
    for checkout, name in ((existing, "CHANGES"), (site_checkout, "README")):
        git("switch", "-q", "-c", "second", cwd=checkout)
        (checkout / name).write_text("the second feature's version\n")
        git("commit", "-q", "-am", "Tour: the second feature", cwd=checkout)
        git("switch", "-q", "main", cwd=checkout)
    (site_checkout / "README").write_text("the project's web site, edited on main again\n")
    git("commit", "-q", "-am", "Tour: the site on main again", cwd=site_checkout)
    before = git_output("rev-parse", "HEAD", cwd=existing)
    second = call("merge", meta=meta(workspace, only("mem_cli", "mem_site")), op="start", source_ref="second")
    print(f"   {second['merge_id']}: {second['state']}, open={second['open']}")
    # Work goes on in tools/cli meanwhile: a commit on top of the merge, and a draft not committed.
    (existing / "USAGE").write_text("how to call the tool\n")
    git("add", "USAGE", cwd=existing)
    git("commit", "-q", "-m", "Tour: work after the merge", cwd=existing)
    (existing / "DRAFT").write_text("a draft written after the merge\n")
    aborted = call("merge", meta=meta(workspace), op="abort", preserve=True)
    print(f"   {aborted['merge_id']}: {aborted['state']}, open={aborted['open']}")
    for row in aborted["preservation"]:
        print(f"   - {row['member_id']} at {row['path']}: its commit kept as {row['backup_ref']}, "
              f"its work in the stash {row['stash_id']}")
    print("   tools/cli is back where the merge found it:",
          git_output("rev-parse", "HEAD", cwd=existing) == before)
    print("   the kept commit:", git_output("log", "-1", "--format=%s", aborted["preservation"][0]["backup_ref"],
                                            cwd=existing))
    print("   tools/cli/DRAFT after the abort:", "present" if (existing / "DRAFT").exists() else "gone")

    say("stash pop: the preserved work comes back")
    popped = call("stash", meta=meta(workspace), op="pop", stash_id=aborted["preservation"][0]["stash_id"])
    show_envelope(popped["envelope"])
    print("   tools/cli/DRAFT after the pop:", (existing / "DRAFT").read_text().strip())

    say("pull_head, submitted: the remote of tools/cli moved on, and the member follows it")
    (existing / "DRAFT").unlink()  # the draft is done with: tools/cli is clean again
    # The merges since the push go to the remote first, so that what comes back is a fast-forward.
    call("push", meta=meta(workspace, only("mem_cli")))
    upstream = scratch / "elsewhere-cli"
    git("clone", "-q", str(remote), str(upstream), cwd=scratch)
    (upstream / "AUTHORS").write_text("someone else\n")
    git("add", "AUTHORS", cwd=upstream)
    git("commit", "-q", "-m", "Elsewhere: an authors file", cwd=upstream)
    git("push", "-q", "origin", "main", cwd=upstream)
    accepted = qov_messages.response("pull_head", core.submit(*qov_messages.request(
        "pull_head", {"meta": meta(workspace, only("mem_cli"))})))
    pulled = qov_messages.decode("OperationResult", cbor2.loads(core.operation_result(
        accepted["envelope"]["meta"]["operation_id"])))
    print(f"   result: {pulled['aggregate_status']}")
    show_rows(pulled["members"])
    for error in pulled["errors"]:
        print(f"   error: {error['code']}: {error['message']}")
    print("   tools/cli now holds:", git_output("log", "-1", "--format=%s", cwd=existing))

    say("branch: topic created and switched to in tools/cli, then back to main by materialize")
    branched = call("branch", meta=meta(workspace, only("mem_cli")), op="create", name="topic", switch=True)
    for repo in branched["repos"] or []:
        print(f"   - {repo['member_id']} at {repo['member_path']}: {repo['action']} {repo['branch']}, "
              f"on {repo['head_branch']}")
    # A branch that exists already is gone back to with materialize, whose target names it.
    back = call("materialize", meta=meta(workspace, only("mem_cli")), target={"kind": "branch", "name": "main"})
    show_envelope(back["envelope"])
    print("   tools/cli is on:", git_output("branch", "--show-current", cwd=existing))

say("transport_capabilities: what the transport layer lets a front end set")
caps = call("transport_capabilities", protocol_version=SCHEMA)
print(f"   runtime configuration: {caps['runtime_configuration']}, "
      f"per-operation configuration: {caps['per_operation_configuration']}")

say("configure_transport_runtime: a refusal")
# The time-out is process-wide: a front end sets it first, before any command. After the tour's
# commands the module refuses it, and the refusal carries its code.
try:
    call("configure_transport_runtime", timeout_ms=5000, protocol_version=SCHEMA)
except RuntimeError as refusal:
    print(f"   {refusal.code}: {refusal.machine_message}")

say("a malformed call")
try:
    core.call("LS", "LsRequest", "LsResponse", b"")
except ValueError as malformed:
    print(f"   a ValueError: {malformed}")
