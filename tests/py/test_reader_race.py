"""Readers beside a writer: diffs of a file that another process truncates and rewrites in place,
and every kind of read beside a process running every mutating command, may fail with an error,
but never kill the reading process."""
import collections
import json
import os
import subprocess
import sys
import time

from test_materialize import git, make_workspace, private_git  # noqa: F401

READER = """
import collections, json, sys, time, uuid
import cbor2
import qov._qov_core as core

root, seconds = sys.argv[1], float(sys.argv[2])
meta = lambda: {1: "race-" + uuid.uuid4().hex, 2: "qov.protocol/v0", 3: None, 4: None, 5: None, 6: None, 7: None,
                8: None, 9: {1: root}}
reads, errors = 0, collections.Counter()
end = time.monotonic() + seconds
while time.monotonic() < end:
    request = {1: meta(), 2: None, 3: [], 4: [], 5: None, 6: None, 7: None, 8: None}
    try:
        core.call("diff", "DiffRequest", "DiffManifestResponse", cbor2.dumps(request))
        reads += 1
    except RuntimeError as error:
        errors[str(error)] += 1
print(json.dumps({"reads": reads, "errors": errors}))
"""

SECONDS = float(os.environ.get("QOV_RACE_SECONDS", "20"))
LINES = int(os.environ.get("QOV_RACE_LINES", "40000"))
READERS = int(os.environ.get("QOV_RACE_READERS", "8"))


def test_no_diff_reader_is_killed_by_a_file_truncated_under_it(tmp_path):
    root = make_workspace(tmp_path, ["a"])
    git(tmp_path, "clone", "-q", str(tmp_path / "remotes" / "a.git"), str(root / "a"))
    big = root / "a" / "big.txt"
    lines = [f"line {i} of a file large enough to be mapped page after page\n".encode() for i in range(LINES)]
    big.write_bytes(b"".join(lines))
    git(root / "a", "add", "big.txt")
    git(root / "a", "commit", "-q", "-m", "big")
    # Each a small change against the commit, so that a diff is quick and most of its time goes
    # into reading the file.
    variants = [b"".join(lines[:-1]) + b"last line, first variant\n", b"first line, second variant\n" + b"".join(lines[1:])]
    big.write_bytes(variants[0])

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    readers = [subprocess.Popen([sys.executable, "-c", READER, str(root), str(SECONDS)], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(READERS)]
    rewrites = 0
    end = time.monotonic() + SECONDS
    while time.monotonic() < end:
        # In place, as an editor or a build tool that truncates before it writes does.
        with open(big, "r+b") as f:
            f.truncate(0)
            f.flush()
            f.write(variants[rewrites % 2])
        rewrites += 1

    reads, errors = 0, collections.Counter()
    for reader in readers:
        out, err = reader.communicate(timeout=120)
        assert reader.returncode == 0, f"a reader ended with {reader.returncode}: {err.decode()[-2000:]}"
        figures = json.loads(out)
        reads += figures["reads"]
        errors.update(figures["errors"])
    print(f"\nreads {reads}, rewrites {rewrites}, errors {dict(errors)}")
    assert reads > 0


MIXED_READER = """
import collections, json, sys, time, uuid
import cbor2
import qov._qov_core as core

root, seconds, first = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
meta = lambda: {1: "race-" + uuid.uuid4().hex, 2: "qov.protocol/v0", 3: None, 4: None, 5: None, 6: None, 7: None,
                8: None, 9: {1: root}}


def log():
    answer = cbor2.loads(core.call("log", "LogRequest", "LogResponse",
                                   cbor2.dumps({1: meta(), 2: None, 3: [], 4: [], 5: None, 6: None})))
    cursor = None
    try:
        while True:
            _, cursor, state = core.log_output_read(answer[2][1], cursor=cursor)
            if state == "eof":
                return
    finally:
        core.log_output_release(answer[2][1])


reads = [
    ("status", lambda: core.call("status", "StatusRequest", "StatusResponse",
                                 cbor2.dumps({1: meta(), 2: 1, 3: True, 4: True, 5: None}))),
    ("ls", lambda: core.call("ls", "LsRequest", "LsResponse", cbor2.dumps({1: meta(), 2: None}))),
    ("log", log),
    ("diff", lambda: core.call("diff", "DiffRequest", "DiffManifestResponse",
                               cbor2.dumps({1: meta(), 2: None, 3: [], 4: [], 5: None, 6: None, 7: None, 8: None}))),
]
done, errors = collections.Counter(), collections.Counter()
end, turn = time.monotonic() + seconds, first
while time.monotonic() < end:
    name, read = reads[turn % len(reads)]
    turn += 1
    try:
        read()
        done[name] += 1
    except RuntimeError as error:
        errors[name + ": " + str(error)] += 1
print(json.dumps({"reads": done, "errors": errors}))
"""

MUTATOR = """
import collections, json, pathlib, sys, time, uuid
import cbor2
import qov._qov_core as core

root, seconds = pathlib.Path(sys.argv[1]), float(sys.argv[2])
meta = lambda: {1: "mutate-" + uuid.uuid4().hex, 2: "qov.protocol/v0", 3: None, 4: None, 5: None, 6: None,
                7: None, 8: None, 9: {1: str(root)}}


def call(method, body):
    names = "".join(part.capitalize() for part in method.split("_"))
    return core.call(method, names + "Request", names + "Response", cbor2.dumps(body))


lines = [f"line {i} of a member file rewritten in place\\n" for i in range(20000)]
done, errors = collections.Counter(), collections.Counter()
end, round = time.monotonic() + seconds, 0
while time.monotonic() < end:
    round += 1
    steps = [
        ("stage", {1: meta(), 2: str(root), 3: [], 4: True}),
        ("commit", {1: meta(), 2: f"round {round}\\n", 3: None, 4: None}),
        ("tag", {1: meta(), 2: 0, 3: f"t{round}", 4: None, 5: None, 6: None, 7: None}),
        ("branch", {1: meta(), 2: 1, 3: f"b{round}", 4: None, 5: None}),
        ("snapshot", {1: meta(), 2: f"s{round}", 3: None}),
        ("rewrite", None),
        ("stash", {1: meta(), 2: 0, 3: None, 4: None, 5: None, 6: None, 7: None, 8: None}),
        ("materialize", {1: meta(), 2: {1: 0, 2: None, 3: None}}),
        ("stash", {1: meta(), 2: 3, 3: None, 4: None, 5: None, 6: None, 7: None, 8: None}),
    ]
    for method, body in steps:
        if body is None:
            # In place, as an editor that truncates before it writes does.
            with open(root / "a" / "big.txt", "r+b") as f:
                f.truncate(0)
                f.flush()
                # Never what the round's commit holds, so that the stash always has something to save.
                f.write((f"rewritten in round {round}\\n" + "".join(lines[round % 7:])).encode())
            continue
        try:
            call(method, body)
            done[method] += 1
        except RuntimeError as error:
            errors[method + ": " + str(error)] += 1
    (root / "a" / "big.txt").write_text("".join(lines[: len(lines) - round % 5]))
print(json.dumps({"calls": done, "errors": errors}))
"""


def test_no_reader_of_any_kind_is_killed_beside_a_mutator_running_every_command(tmp_path):
    root = make_workspace(tmp_path, ["a"])
    git(tmp_path, "clone", "-q", str(tmp_path / "remotes" / "a.git"), str(root / "a"))
    (root / ".git" / "info" / "exclude").write_text("/a/\n/.qov/\n")
    (root / "a" / "big.txt").write_text("".join(f"line {i}\n" for i in range(20000)))

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    spawn = lambda script, *args: subprocess.Popen([sys.executable, "-c", script, str(root), str(SECONDS), *args],
                                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    readers = [spawn(MIXED_READER, str(i)) for i in range(READERS)]
    mutator = spawn(MUTATOR)

    def figures(process, name):
        out, err = process.communicate(timeout=SECONDS + 300)
        # A signal shows as a negative return code; a crashed interpreter as a positive one.
        assert process.returncode == 0, f"{name} ended with {process.returncode}: {err.decode()[-2000:]}"
        return json.loads(out)

    reads, errors = collections.Counter(), collections.Counter()
    for reader in readers:
        result = figures(reader, "a reader")
        reads.update(result["reads"])
        errors.update(result["errors"])
    mutated = figures(mutator, "the mutator")
    print(f"\nreads {dict(reads)}, read errors {dict(errors)}\n"
          f"mutations {mutated['calls']}, mutation errors {mutated['errors']}")
    # Every kind of read answered; the readers change nothing, so the one mutator got through every
    # command every time.
    assert set(reads) == {"status", "ls", "log", "diff"}
    assert {"stage", "commit", "tag", "branch", "snapshot", "stash", "materialize"} <= set(mutated["calls"])
    assert mutated["errors"] == {}
