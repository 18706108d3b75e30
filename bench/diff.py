"""Side by side: `call("diff")` over a workspace of M members with F modified files of L changed
lines each, against `git diff` per member run with xargs -P<cores>: the summary (format 2) against
`git diff --find-renames --numstat`, and the patch stream (format 0, read to "eof" with
`diff_log_read`) against `git diff --find-renames --src-prefix=a/<m>/ --dst-prefix=b/<m>/`. Every
file's patch bytes must equal git's apart from "index" lines. Then one member with growing F:
t(F)/t(F/10) for both sides. Prints time(system)/time(git) ratios."""

import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time
import uuid

build = pathlib.Path(os.environ.get("QOV_BUILD_DIR", "build")).resolve()
sys.path.insert(0, str(build / "python"))
import cbor2  # noqa: E402

import qov._qov_core as core  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from support.fixtures import git_env  # noqa: E402

MEMBERS = int(os.environ.get("QOV_BENCH_DIFF_MEMBERS", "20"))
FILES = int(os.environ.get("QOV_BENCH_DIFF_FILES", "50"))
LINES = int(os.environ.get("QOV_BENCH_DIFF_LINES", "40"))
GROWTH = [int(n) for n in os.environ.get("QOV_BENCH_DIFF_GROWTH", "100,1000,5000").split(",")]
ROUNDS = int(os.environ.get("QOV_BENCH_ROUNDS", "3"))
CORES = os.cpu_count() or 1
DIFF = ("diff", "DiffRequest", "DiffManifestResponse")


def git(env, cwd, *args):
    return subprocess.run(["git", "-C", str(cwd), *args], env=env, check=True, capture_output=True).stdout


def make_member(env, repo, files, lines):
    repo.mkdir(parents=True)
    git(env, repo, "init", "-q", "-b", "main")
    for f in range(files):
        (repo / f"f{f:05}.txt").write_text("".join(f"base line {i}\n" for i in range(lines * 3)))
    git(env, repo, "add", "-A")
    git(env, repo, "commit", "-q", "-m", "base")
    for f in range(files):
        (repo / f"f{f:05}.txt").write_text(
            "".join(f"{'changed' if i % 3 == 0 else 'base'} line {i}\n" for i in range(lines * 3)))


def make_workspace(top, env, members, files, lines):
    root = top / f"ws-{uuid.uuid4().hex[:8]}"
    root.mkdir()
    git(env, root, "init", "-q", "-b", "main")
    rows = []
    for m in range(members):
        make_member(env, root / f"m{m:03}", files, lines)
        rows.append(f"- id: mem_{m:03}\n  path: m{m:03}\n  type: git\n  source_id: src_{m:03}\n  active: true\n"
                    f"  remotes:\n  - name: origin\n    url: https://example.invalid/m{m}.git\n"
                    "    fetch: true\n    push: true\n")
    (root / "qov.conf").mkdir()
    (root / "qov.conf/qov.yml").write_text(
        "# Machine-managed by qov. Hand edits to qov.conf/ are detected and refused.\n"
        "# Structural changes: `qov repo <add|clone|create|detach|attach|sync>`.\n"
        "# Already edited? Revert it, or `qov init --update --force` to accept this state.\n"
        "schema: qov.workspace/v0\nworkspace:\n  id: ws_bench\nmembers:\n" + "".join(rows))
    (root / ".gitignore").write_text("".join(f"m{m:03}/\n" for m in range(members)))
    git(env, root, "add", "-A")
    git(env, root, "commit", "-q", "-m", "workspace")
    return root, [f"m{m:03}" for m in range(members)]


def diff_call(root, output_format):
    options = {key: None for key in range(1, 24)}
    options[1] = output_format
    options[6] = True
    meta = {1: "bench-" + uuid.uuid4().hex, 2: "qov.protocol/v0", 3: {1: str(root), 2: None}, 4: None, 5: None,
            6: None, 7: None, 8: None, 9: None}
    request = {1: meta, 2: None, 3: [], 4: [], 5: options, 6: None, 7: None, 8: None}
    return cbor2.loads(core.call(*DIFF, cbor2.dumps(request)))


def read_stream(log_id):
    records, cursor = [], None
    while True:
        batch, cursor, state = core.diff_log_read(log_id, "bench", cursor=cursor, timeout_ms=0)
        records.extend(cbor2.loads(b) for b in batch)
        if state != "data":
            assert state == "eof", state
            return records


def git_side(root, env, members, args_of):
    script = "\n".join(" ".join(["git", "-C", str(root / m), *args_of(m)]) for m in members)
    return subprocess.run(["xargs", f"-P{CORES}", "-L1", "sh", "-c", 'exec "$0" "$@"'], input=script.encode(),
                          env=env, check=True, capture_output=True).stdout


def best(fn):
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def numstat(m):
    return ["diff", "--find-renames", "--numstat"]


def patch(m):
    return ["diff", "--find-renames", f"--src-prefix=a/{m}/", f"--dst-prefix=b/{m}/"]


INDEX = re.compile(rb"^index [^\n]*\n", re.M)


def check_patches(root, env, members):
    records = read_stream(diff_call(root, 0)[5][1])
    ours = {}
    for r in records:
        if r[1] == 0:
            ours[r[3]] = bytes(r[5])
    for m in members:
        theirs = git(env, root / m, *patch(m))
        files = [b"diff --git" + part for part in theirs.split(b"diff --git")[1:]]
        mine = [ours[f"mem_{m[1:]}#{i}"] for i in range(len(files))]
        for a, b in zip(mine, files):
            assert INDEX.sub(b"", a) == INDEX.sub(b"", b), (a[:200], b[:200])


def main():
    with tempfile.TemporaryDirectory() as tmp:
        top = pathlib.Path(tmp)
        home = top / "home"
        home.mkdir()
        env = git_env(home)
        os.environ.update({k: v for k, v in env.items() if k.startswith(("GIT_", "HOME"))})
        root, members = make_workspace(top, env, MEMBERS, FILES, LINES)
        check_patches(root, env, members)
        print(f"diff: {CORES} cores, load {os.getloadavg()[0]:.1f}, {MEMBERS} members x {FILES} files x "
              f"{LINES} changed lines, best of {ROUNDS}")
        t_sum = best(lambda: diff_call(root, 2))
        g_sum = best(lambda: git_side(root, env, members, numstat))
        t_pat = best(lambda: read_stream(diff_call(root, 0)[5][1]))
        g_pat = best(lambda: git_side(root, env, members, patch))
        print(f"  summary: ratio {t_sum / g_sum:.2f}   patch stream: ratio {t_pat / g_pat:.2f}")

        previous = None
        for files in GROWTH:
            one, names = make_workspace(top, env, 1, files, 4)
            t = best(lambda: read_stream(diff_call(one, 0)[5][1]))
            g = best(lambda: git_side(one, env, names, patch))
            growth = "" if previous is None else (f"  growth t(F)/t(F/10): system {t / previous[0]:.1f}, "
                                                  f"git {g / previous[1]:.1f}")
            print(f"  one member, F={files}: ratio {t / g:.2f}{growth}")
            previous = (t, g)


if __name__ == "__main__":
    main()
