"""Side by side: `call("log")` over a workspace of M members with C commits each, against `git log`
per member run with xargs -P<cores> plus a merge by committer time in Python. A fifth of the
commits belong to workspace commits, each spanning 10 members within 5 seconds under one
"QOV-Commit-ID" trailer. The fixtures are written by `git fast-import` from a fixed seed.

- First page: the default log (50 groups) read through `log_output_read`, against
  `git log -n 50` per member and the same merge.
- Full history: the unlimited log, against `git log` per member and the same merge.

Both sides must find the same commit ids and the same marker groups over the full history; the
first page is compared as well. Prints time(system)/time(git) ratios with the core count."""

import os
import pathlib
import random
import re
import subprocess
import sys
import tempfile
import time
import uuid
from concurrent.futures import ThreadPoolExecutor

build = pathlib.Path(os.environ.get("QOV_BUILD_DIR", "build")).resolve()
sys.path.insert(0, str(build / "python"))
import cbor2  # noqa: E402

import qov._qov_core as core  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from support.fixtures import git, git_env  # noqa: E402

MEMBERS = int(os.environ.get("QOV_BENCH_LOG_MEMBERS", "50"))
COMMITS = int(os.environ.get("QOV_BENCH_LOG_COMMITS", "2000"))
SPAN = 10  # members per workspace commit
ROUNDS = int(os.environ.get("QOV_BENCH_ROUNDS", "3"))
CORES = os.cpu_count() or 1
LOG = ("log", "LogRequest", "LogResponse")
T0 = 1_600_000_000
MARKER = re.compile(r"\n\nQOV-Commit-ID: ([0-9a-f-]{36})\nQOV-Workspace-ID: [^\n]+\n?$")
FORMAT = "%H%x00%ct%x00%B%x1e"


def histories():
    """Each member's commits, oldest first, as (time, message). Workspace commit w lands in members
    w*SPAN .. w*SPAN+SPAN-1 (mod M), so every member gets the same share; the other commits fall at
    random times over the same span."""
    rng = random.Random(7)
    per_member = [[] for _ in range(MEMBERS)]
    workspace_commits = MEMBERS * COMMITS // 5 // SPAN
    gap = 60
    for w in range(workspace_commits):
        commit_id = f"{w:08x}-0000-7000-8000-{w:012x}"
        message = f"workspace change {w}\n\nQOV-Commit-ID: {commit_id}\nQOV-Workspace-ID: ws_bench\n"
        for j in range(SPAN):
            per_member[(w * SPAN + j) % MEMBERS].append((T0 + w * gap + j % 5, message))
    end = T0 + workspace_commits * gap
    for m, commits in enumerate(per_member):
        for i in range(COMMITS - len(commits)):
            commits.append((rng.randrange(T0, end), f"change {i} of member {m}\n"))
        commits.sort(key=lambda c: c[0])
    return per_member


def import_member(env, repo, commits):
    repo.mkdir(parents=True)
    git(env, repo, "init", "-q", "-b", "main")
    git(env, repo, "config", "core.untrackedCache", "false")
    parts = []
    for i, (when, message) in enumerate(commits):
        data = message.encode()
        content = f"{i}\n".encode()
        parts.append(b"commit refs/heads/main\n")
        parts.append(f"author Bench <bench@example.invalid> {when} +0000\n".encode())
        parts.append(f"committer Bench <bench@example.invalid> {when} +0000\n".encode())
        parts.append(f"data {len(data)}\n".encode() + data + b"\n")
        parts.append(f"M 644 inline f\ndata {len(content)}\n".encode() + content + b"\n")
    subprocess.run(["git", "-C", str(repo), "fast-import", "--quiet"], input=b"".join(parts), env=env, check=True)
    git(env, repo, "reset", "-q", "--hard")


def make_workspace(top, env):
    root = top / "ws"
    root.mkdir()
    git(env, root, "init", "-q", "-b", "main")
    names = [f"m{m:03}" for m in range(MEMBERS)]
    with ThreadPoolExecutor(CORES) as pool:
        list(pool.map(lambda m: import_member(env, root / names[m], HISTORIES[m]), range(MEMBERS)))
    rows = "".join(f"- id: mem_{m:03}\n  path: {names[m]}\n  type: git\n  source_id: src_{m:03}\n  active: true\n"
                   f"  remotes: []\n" for m in range(MEMBERS))
    (root / "qov.conf").mkdir()
    (root / "qov.conf/qov.yml").write_text(
        "schema: qov.workspace/v0\nworkspace:\n  id: ws_bench\nmembers:\n" + rows)
    (root / ".gitignore").write_text("".join(f"{n}/\n" for n in names))
    git(env, root, "add", "-A")
    git(env, root, "commit", "-q", "-m", "workspace")
    return root, names


def our_log(root, options=None):
    """The groups as (time, sorted (member, commit) pairs, marker or None), in output order."""
    meta = {1: "bench-" + uuid.uuid4().hex, 2: "qov.protocol/v0", 3: {1: str(root), 2: None},
            4: {1: None, 2: [f"mem_{m:03}" for m in range(MEMBERS)], 3: [], 4: [], 5: []},
            5: None, 6: None, 7: None, 8: None, 9: None}
    if options is not None:
        options = {key: options.get(key) for key in range(1, 11)}
    request = {1: meta, 2: None, 3: [], 4: [], 5: options, 6: None}
    answer = cbor2.loads(core.call(*LOG, cbor2.dumps(request)))
    log_id = answer[2][1]
    groups, cursor = [], None
    while True:
        batch, cursor, state = core.log_output_read(log_id, cursor=cursor, max_records=1024)
        groups.extend(decode_groups(batch))
        if state == "eof":
            break
    core.log_output_release(log_id)
    return groups


def decode_groups(batch):
    """The groups of a batch of encoded records, as `our_log` gives them."""
    groups = []
    for raw in batch:
        record = cbor2.loads(raw)
        entry = record[2]
        marker = entry[2][2] if entry[2][1] == 1 else None
        groups.append((entry[10], tuple((m[1], m[4]) for m in entry[1]), marker))
    return groups


def encoded_records(root):
    """Every encoded record of the full history, as `log_output_read` gives them."""
    meta = {1: "bench-" + uuid.uuid4().hex, 2: "qov.protocol/v0", 3: {1: str(root), 2: None},
            4: {1: None, 2: [f"mem_{m:03}" for m in range(MEMBERS)], 3: [], 4: [], 5: []},
            5: None, 6: None, 7: None, 8: None, 9: None}
    request = {1: meta, 2: None, 3: [], 4: [], 5: {key: 0 if key == 1 else None for key in range(1, 11)}, 6: None}
    log_id = cbor2.loads(core.call(*LOG, cbor2.dumps(request)))[2][1]
    records, cursor = [], None
    while True:
        batch, cursor, state = core.log_output_read(log_id, cursor=cursor, max_records=1024)
        records.extend(batch)
        if state == "eof":
            break
    core.log_output_release(log_id)
    return records


def git_logs_alone(root, env, names):
    """Each member's `git log` through xargs, without merging their outputs."""
    with tempfile.TemporaryDirectory() as out_dir:
        script = "\n".join(f"git -C {root / n} log --format={FORMAT} > {out_dir}/{n}" for n in names)
        subprocess.run(["xargs", f"-P{CORES}", "-I{}", "sh", "-c", "{}"], input=script.encode(), env=env, check=True)


def merge_git_output(per_member, limit=None):
    groups = {}
    for member, text in per_member.items():
        for record in text.split("\x1e"):
            record = record.lstrip("\n")
            if not record:
                continue
            commit, when, message = record.split("\x00", 2)
            found = MARKER.search(message)
            key = ("marker", found.group(1)) if found else ("single", member, commit)
            group = groups.setdefault(key, [0, [], found.group(1) if found else None])
            group[0] = max(group[0], int(when))
            group[1].append((member, commit))
    ordered = sorted(((t, tuple(sorted(pairs)), marker) for t, pairs, marker in groups.values()),
                     key=lambda g: (-g[0], g[1][0]))
    return ordered if limit is None else ordered[:limit]


def git_side(root, env, names, limit=None):
    """Each member's `git log` through xargs, kept per member, then merged."""
    count = [] if limit is None else [f"-n{limit}"]
    with tempfile.TemporaryDirectory() as out_dir:
        script = "\n".join(
            f"git -C {root / n} log {' '.join(count)} --format={FORMAT} > {out_dir}/{n}" for n in names)
        subprocess.run(["xargs", f"-P{CORES}", "-I{}", "sh", "-c", "{}"], input=script.encode(), env=env, check=True)
        per_member = {f"mem_{n[1:]}": pathlib.Path(out_dir, n).read_text() for n in names}
    return merge_git_output(per_member, limit)


def best(fn):
    times, result = [], None
    for _ in range(ROUNDS):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def compare(ours, theirs):
    """How many groups each side has that the other lacks, by their (member, commit) pairs."""
    a = {g[1] for g in ours}
    b = {g[1] for g in theirs}
    return len(a - b), len(b - a)


HISTORIES = histories()


def main():
    with tempfile.TemporaryDirectory() as tmp:
        top = pathlib.Path(tmp)
        home = top / "home"
        home.mkdir()
        env = git_env(home)
        os.environ.update({k: v for k, v in env.items() if k.startswith(("GIT_", "HOME"))})
        root, names = make_workspace(top, env)

        full_ours = our_log(root, {1: 0})
        full_git = git_side(root, env, names)
        commits = lambda groups: sorted(pair for g in groups for pair in g[1])  # noqa: E731
        assert commits(full_ours) == commits(full_git), "the two sides found different commits"
        markers = lambda groups: {g[2]: g[1] for g in groups if g[2]}  # noqa: E731
        assert markers(full_ours) == markers(full_git), "the two sides found different marker groups"
        assert len(full_ours) == len(full_git)

        first_ours = our_log(root)
        first_git = git_side(root, env, names, 50)[:50]
        missing, extra = compare(first_ours, first_git)

        print(f"log: {CORES} cores, load {os.getloadavg()[0]:.1f}, {MEMBERS} members x {COMMITS} commits, "
              f"{len(markers(full_git))} workspace commits of {SPAN} members, best of {ROUNDS}")
        t_first, _ = best(lambda: our_log(root))
        g_first, _ = best(lambda: git_side(root, env, names, 50))
        print(f"  first page (50 groups): ratio {t_first / g_first:.2f} (aim <= 0.3); "
              f"groups only ours {missing}, only git's {extra}")
        t_full, _ = best(lambda: our_log(root, {1: 0}))
        g_full, _ = best(lambda: git_side(root, env, names))
        print(f"  full history ({len(full_git)} groups): ratio {t_full / g_full:.2f} (aim <= 1.2); "
              "same commits and marker groups")
        # The floor: the reader has to decode every record whatever the core does, and the core
        # answers only once every history has been read.
        records = encoded_records(root)
        t_decode, _ = best(lambda: decode_groups(records))
        t_largest, _ = best(lambda: git(env, root / names[0], "log", f"--format={FORMAT}"))
        t_logs, _ = best(lambda: git_logs_alone(root, env, names))
        print(f"  full history floor: decoding our records alone {t_decode / g_full:.2f}, "
              f"plus the largest member's git log {(t_decode + t_largest) / g_full:.2f}, "
              f"plus every member's git log side by side {(t_decode + t_logs) / g_full:.2f}")


if __name__ == "__main__":
    main()
