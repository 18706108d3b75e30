"""Side by side: one coordinated merge abort through `_qov_core.call`, over a workspace of N
fast-forwarded members (FILES files each) and one member left in its conflict, which holds the merge
open (the root selected, up to date), against the same work in plain git on an identical copy, one
member after another (as the engine runs its participants): `git reset --hard <before>` per
fast-forwarded member and `git merge --abort` in the conflicted one. Before timing, both sides must
end with the same branch targets and clean worktrees.

With QOV_BENCH_ABORT_PRESERVE=1 (once the engine has abort with preservation), the preserving abort
too: each member has three changed files after the merge (one modified, one deleted, one new), and
git's side is `git update-ref` of the backup ref, `git stash push -u`, `git reset --hard <before>` per
member; both sides must then also hold the same stashed files.

The record's own transitions (its decode, validation, write and flushes: every step rewrites and
re-reads the whole record) are counted and timed apart: their count is the record rewrites strace
sees (a rename into .qov/merge), their time the samples `perf` takes inside the record store and the
transition's preparation (inclusive, on the CPU) plus the flushes of the record files and their
directory (strace's own durations). Prints both ratios (with and without the record's share), the
transitions per member, t(100)/t(32), the peak memory, the core count and the load."""

import os
import pathlib
import re
import shutil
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
from support import fixtures  # noqa: E402
from support.fixtures import (  # noqa: E402
    commit_workspace, git, git_env, member_path, print_growth, timed, xargs)

SIZES = [int(n) for n in os.environ.get("QOV_BENCH_ABORT_SIZES", "32,100").split(",")]
FILES = int(os.environ.get("QOV_BENCH_ABORT_FILES", "300"))
ROUNDS = int(os.environ.get("QOV_BENCH_ROUNDS", "3"))
PRESERVE = os.environ.get("QOV_BENCH_ABORT_PRESERVE", "") == "1"
CORES = os.cpu_count() or 1
START, ABORT = 0, 2
AWAITING_RESOLUTION, ABORTED = 1, 7
# QOV_BENCH_ABORT_PROFILE=0 leaves out the runs under strace and perf and the peak memory.
PROFILE = os.environ.get("QOV_BENCH_ABORT_PROFILE", "1") != "0"
# perf takes about this many samples of a run, whatever its length, so that reading back their call
# stacks stays short.
PERF_SAMPLES = 4000

# The functions whose inclusive time is the record's own: loading, re-reading, preparing and
# committing a transition, and the archive's move.
RECORD_SYMBOLS = re.compile(r"CheckedV1Store::(load_open|reload_unchanged|commit|archive)\b|transition::prepare\b")

# Runs one request in a fresh process and prints its peak resident size: the module's own cost,
# without the fixtures this process built.
ONE_CALL = """
import resource, sys, cbor2
sys.path.insert(0, sys.argv[1])
import qov._qov_core as core
answer = cbor2.loads(core.call("merge", "MergeRequest", "MergeResponse", bytes.fromhex(sys.argv[2])))
assert answer[3] == %d, answer
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
""" % ABORTED


def template_repo(env, path):
    """FILES files; "ff" changes one slice of them on top of main; "cf" changes conflict.txt, which
    main changed too: merging "cf" into main stops in a conflict."""
    head = fixtures.template_repo(env, path, FILES, 1)
    (path / "conflict.txt").write_text("base\n")
    git(env, path, "add", "conflict.txt")
    git(env, path, "commit", "-q", "-m", "base")
    base = git(env, path, "rev-parse", "HEAD")
    git(env, path, "checkout", "-q", "-b", "ff")
    for i in range(1, FILES, 10):
        (path / f"dir{i % 10}" / f"file{i}.txt").write_text(f"line {i} fast-forward\n" * 20)
    git(env, path, "commit", "-q", "-am", "fast-forward")
    git(env, path, "checkout", "-q", "-b", "cf", base)
    (path / "conflict.txt").write_text("theirs\n")
    git(env, path, "commit", "-q", "-am", "theirs")
    git(env, path, "checkout", "-q", "main")
    (path / "conflict.txt").write_text("ours\n")
    git(env, path, "commit", "-q", "-am", "ours")
    del head
    return git(env, path, "rev-parse", "main")


def request_bytes(root, op, preserve=None):
    meta = {1: "bench-" + uuid.uuid4().hex, 2: "qov.protocol/v0", 3: {1: str(root), 2: None}, 4: None, 5: None,
            6: None, 7: None, 8: None, 9: None}
    return cbor2.dumps({1: meta, 2: op, 3: "feature" if op == START else None, 4: None, 5: None, 6: None,
                        7: preserve, 8: None, 9: None})


def call(root, op, state, preserve=None):
    answer = cbor2.loads(core.call("merge", "MergeRequest", "MergeResponse", request_bytes(root, op, preserve)))
    assert answer[3] == state, f"the merge ended in state {answer[3]}, not {state}: {answer}"
    return answer


def members(root, n):
    """The N fast-forwarded members, then the conflicted one."""
    return [root / member_path(i) for i in range(n + 1)]


def later_work(member):
    """Three changed files after the merge: one modified, one deleted, one new."""
    (member / "dir1" / "file1.txt").write_text("later work\n")
    (member / "dir2" / "file2.txt").unlink()
    (member / "later.txt").write_text("new after the merge\n")


def workspace(env, base_dir, n, template, head):
    """N members on main at `head` whose "feature" fast-forwards, one more whose "feature" conflicts;
    the root has "feature" at its own head. A merge start fast-forwards the N and stops at the
    conflict, holding the merge open; with preservation each fast-forwarded member then gains later
    work (the conflicted one has nothing to keep)."""
    root = base_dir / f"ws{n}"
    root.mkdir()
    git(env, root, "init", "-q", "-b", "main")
    commit_workspace(env, root, head, [None] * (n + 1), materialized=True)
    git(env, root, "branch", "feature")
    for i, member in enumerate(members(root, n)):
        git(env, base_dir, "clone", "-q", "--no-local", str(template), str(member))
        git(env, member, "branch", "-q", "feature", "origin/" + ("ff" if i < n else "cf"))
        git(env, member, "remote", "remove", "origin")
    call(root, START, AWAITING_RESOLUTION)
    if PRESERVE:
        for member in members(root, n)[:n]:
            later_work(member)
    return root


def restore(env, n, pristine, root):
    """A fresh copy of the pristine workspace whose indexes git has refreshed: a copy changes every
    file's inode and change time, and without a refresh every status would hash every file, which
    no repository in use does."""
    shutil.rmtree(root, ignore_errors=True)
    shutil.copytree(pristine, root, symlinks=True)
    time.sleep(1.1)
    xargs(env, [root] + members(root, n), CORES, ["-I{}"],
          ["git", "-C", "{}", "update-index", "-q", "--unmerged", "--refresh"])


def git_abort(env, root, n, before, merge_id):
    for i, member in enumerate(members(root, n)):
        def run(*args):
            subprocess.run(["git", "-C", str(member), *args], env=env, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        if i == n:
            run("merge", "--abort")
        elif PRESERVE:
            run("update-ref", f"refs/qov/merge/{merge_id}/mem_{i:04d}/head", "HEAD", "")
            run("stash", "push", "-q", "-u", "-m", "merge preservation")
            run("reset", "-q", "--hard", before)
        else:
            run("reset", "-q", "--hard", before)


def stashed_files(env, member):
    """What the newest stash holds against its base, tracked and untracked; empty without one."""
    if git(env, member, "stash", "list") == "":
        return ""
    tracked = git(env, member, "stash", "show", "--name-status", "stash@{0}")
    untracked = subprocess.run(["git", "-C", str(member), "show", "--name-only", "--format=", "stash@{0}^3"],
                               env=env, capture_output=True, text=True).stdout.strip()
    return tracked + "\n" + untracked


def check_same(env, aborted, by_git, n, before):
    """Every member of both sides is on main at its commit before the merge with a clean worktree and
    the same stashed files; the root is clean and no merge is open."""
    assert not any((aborted / ".qov" / "merge").glob("*.yaml")), "the merge is still open"
    for ours, theirs in zip(members(aborted, n), members(by_git, n)):
        for side in (ours, theirs):
            assert git(env, side, "symbolic-ref", "--short", "HEAD") == "main", f"{side} is not on main"
            assert git(env, side, "rev-parse", "HEAD") == before, f"{side} is not back where the merge found it"
            assert git(env, side, "status", "--porcelain") == "", f"{side} is not clean after the abort"
            assert not (side / ".git" / "MERGE_HEAD").exists(), f"{side} still merges"
        assert stashed_files(env, ours) == stashed_files(env, theirs), f"{ours} keeps other files than git's stash"


def record_share(env, root, n, preserve):
    """Runs one abort under strace and once under perf; gives (transitions per member, seconds of the
    record's own work), or None for what a missing tool cannot give."""
    if shutil.which("strace") is None:
        return None, None
    trace = root.parent / f"strace{n}.txt"
    # Stopped only at the traced calls (seccomp), the run keeps close to its own speed.
    subprocess.run(["strace", "-f", "--seccomp-bpf", "-qq", "-y", "-T", "-o", str(trace), "-e",
                    "trace=rename,renameat,renameat2,fsync,fdatasync", sys.executable, "-c", ONE_CALL,
                    str(build / "python"), request_bytes(root, ABORT, preserve).hex()],
                   env=env, check=True, stdout=subprocess.DEVNULL)
    rewrites, flushed = 0, 0.0
    merge_dir = str(root / ".qov" / "merge")
    for line in trace.read_text().splitlines():
        if re.search(r"\brename(at2?)?\(", line) and merge_dir in line.split(",", 2)[-1] and "= 0" in line:
            rewrites += 1
        sync = re.search(r"\bf(data)?sync\(\d+<([^>]*)>\)\s+= 0 <([0-9.]+)>", line)
        if sync and sync.group(2).startswith(merge_dir):
            flushed += float(sync.group(3))
    return rewrites / n, flushed


def record_cpu_seconds(env, root, preserve, seconds):
    """The CPU seconds one abort (of about `seconds`) spends inside the record's own functions, from
    perf's inclusive samples; None without perf or when it cannot sample."""
    if shutil.which("perf") is None:
        return None
    data = root.parent / "perf.data"
    hz = max(10, min(999, int(PERF_SAMPLES / max(seconds, 0.1))))
    recorded = subprocess.run(["perf", "record", "-q", "-F", str(hz), "--call-graph", "dwarf,16384", "-o", str(data),
                               sys.executable, "-c", ONE_CALL, str(build / "python"),
                               request_bytes(root, ABORT, preserve).hex()],
                              env=env, capture_output=True, text=True)
    if recorded.returncode != 0:
        return None
    report = subprocess.run(["perf", "report", "-i", str(data), "--children", "--stdio", "-g", "none",
                             "--sort", "sym", "--percent-limit", "0.5"], capture_output=True, text=True).stdout
    # The cpu-clock event counts nanoseconds on the CPU.
    total = re.search(r"# Event count \(approx\.\): ([0-9]+)", report)
    if not total:
        return None
    share = 0.0
    for line in report.splitlines():
        found = re.match(r"\s*([0-9.]+)%\s+[0-9.]+%\s+.*\] (.*)$", line)
        if found and RECORD_SYMBOLS.search(found.group(2)):
            share += float(found.group(1)) / 100
    return share * int(total.group(1)) / 1e9


def peak_memory_mib(env, root, preserve):
    out = subprocess.run([sys.executable, "-c", ONE_CALL, str(build / "python"),
                          request_bytes(root, ABORT, preserve).hex()], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return int(out.stdout.strip().splitlines()[-1]) / 1024


def main():
    name = "merge_abort_preserve" if PRESERVE else "merge_abort"
    preserve = True if PRESERVE else None
    with tempfile.TemporaryDirectory(prefix="qov-bench-abort-") as tmp:
        base_dir = pathlib.Path(tmp)
        home = base_dir / "home"
        home.mkdir()
        env = git_env(home)
        os.environ.update({k: env[k] for k in ("HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM")})
        git(env, base_dir, "config", "--global", "user.name", "Bench")
        git(env, base_dir, "config", "--global", "user.email", "bench@example.invalid")
        head = template_repo(env, base_dir / "template")
        work = ("git update-ref, git stash push -u, git reset --hard" if PRESERVE else "git reset --hard")
        print(f"{name}: abort {'with' if PRESERVE else 'without'} preservation of N fast-forwarded members "
              f"({FILES} files each) and one conflicted, the root selected; {work} per member one by one and "
              f"git merge --abort in the conflicted one; {CORES} cores, load {os.getloadavg()[0]:.2f}, best of {ROUNDS}")
        times = {}
        for n in SIZES:
            pristine = workspace(env, base_dir, n, base_dir / "template", head)
            merge_id = next((pristine / ".qov" / "merge").glob("*.yaml")).stem
            root, by_git = base_dir / f"aborted{n}", base_dir / f"git{n}"
            restore(env, n, pristine, root)
            call(root, ABORT, ABORTED, preserve)
            restore(env, n, pristine, by_git)
            git_abort(env, by_git, n, head, merge_id)
            check_same(env, root, by_git, n, head)

            t_abort = timed(ROUNDS, lambda: restore(env, n, pristine, root), lambda: call(root, ABORT, ABORTED, preserve))
            t_git = timed(ROUNDS, lambda: restore(env, n, pristine, by_git),
                          lambda: git_abort(env, by_git, n, head, merge_id))
            check_same(env, root, by_git, n, head)
            times[n] = (t_abort, t_git)

            print(f"{name} N={n:4d}: time(abort)/time(git, one by one) = {t_abort / t_git:.2f} (aim <= 1.5); "
                  f"abort {t_abort:.2f}s, git {t_git:.2f}s")
            if not PROFILE:
                print(f"  {name} N={n:4d}: load {os.getloadavg()[0]:.2f}")
                for path in (pristine, root, by_git):
                    shutil.rmtree(path)
                continue
            restore(env, n, pristine, root)
            peak = peak_memory_mib(env, root, preserve)
            restore(env, n, pristine, root)
            per_member, flushed = record_share(env, root, n, preserve)
            restore(env, n, pristine, root)
            cpu = record_cpu_seconds(env, root, preserve, t_abort)
            if per_member is None:
                print(f"  {name} N={n:4d}: record transitions not counted (strace not installed)")
            else:
                record = flushed + (cpu or 0.0)
                rest = max(t_abort - record, 0.0)
                timed_as = ("flushes only: perf cannot sample here" if cpu is None else
                            f"{cpu:.2f}s in the record's functions and {flushed:.2f}s flushing it")
                print(f"  {name} N={n:4d}: without the record's share time(abort)/time(git) = {rest / t_git:.2f} "
                      f"(aim <= 1.5); {per_member:.2f} record transitions per member, the record's share "
                      f"{record:.2f}s ({timed_as})")
            print(f"  {name} N={n:4d}: peak memory {peak:.0f} MiB; load {os.getloadavg()[0]:.2f}")
            for path in (pristine, root, by_git):
                shutil.rmtree(path)
        print_growth(name, times)

if __name__ == "__main__":
    main()
