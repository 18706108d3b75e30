"""Readers beside a writer: diffs of a file that another process truncates and rewrites in place
may fail with an error, but never kill the reading process."""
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
