"""A process may exit while the module still works: a front end whose first act is a clone exits at
once, or its user presses Ctrl-C. Such a process ends with its own exit status, never with a crash of
the operation's threads under the exit."""

import random
import shutil
import signal
import subprocess
import sys
import textwrap

from source_tree import BUILD_PYTHON, environment_without_python_path
from status_fixture import git_env
from test_materialize import make_workspace

RUNS = 60
AT_ONCE = 4

# Submits a materialize that clones every member, then exits after the given pause as the given mode
# says. With "hashlib", the interpreter sets OpenSSL up before the module, with OpenSSL's own exit
# handler, as a front end that hashes anything does.
CHILD = textwrap.dedent("""
    import signal, sys, time, uuid
    root, pause, mode = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    if mode == "hashlib":
        import hashlib
        hashlib.sha256(b"front end").hexdigest()
    import cbor2
    import qov._qov_core as core
    meta = {1: "exit-" + uuid.uuid4().hex, 2: "qov.protocol/v0", 3: None, 4: None, 5: None, 6: None, 7: None,
            8: None, 9: {1: root}}
    core.submit("materialize", "MaterializeRequest", "MaterializeResponse",
                cbor2.dumps({1: meta, 2: {1: 0, 2: None, 3: None}}))
    time.sleep(pause)
    if mode == "interrupt":
        signal.raise_signal(signal.SIGINT)
    sys.exit(3 if mode == "status" else 0)
""")
EXPECTED = {"plain": 0, "hashlib": 0, "status": 3, "interrupt": -signal.SIGINT}


def test_exiting_while_clones_run_ends_with_the_exit_status(tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    (home / ".gitconfig").write_text("")
    env = git_env(home)
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    template = make_workspace(tmp_path / "template", ["a", "b", "c", "d"])
    env = {**environment_without_python_path(), **env, "PYTHONPATH": str(BUILD_PYTHON)}
    script = tmp_path / "child.py"
    script.write_text(CHILD)

    picker = random.Random()
    runs = []
    for run in range(RUNS):
        root = tmp_path / "runs" / str(run) / "ws"
        shutil.copytree(template, root)
        # Half the runs exit at once, the others at a random moment of the clones.
        pause = 0.0 if run % 2 == 0 else picker.uniform(0.0, 0.08)
        runs.append((root, pause, list(EXPECTED)[run % len(EXPECTED)]))

    failures = []
    for start in range(0, RUNS, AT_ONCE):
        batch = [(subprocess.Popen([sys.executable, str(script), str(root), str(pause), mode], cwd=root.parent,
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True), pause, mode)
                 for root, pause, mode in runs[start:start + AT_ONCE]]
        for child, pause, mode in batch:
            _, stderr = child.communicate(timeout=120)
            if child.returncode != EXPECTED[mode]:
                failures.append(f"{mode} after {pause:.3f}s: exit {child.returncode}\n{stderr[-2000:]}")
    assert not failures, f"{len(failures)} of {RUNS} runs:\n" + "\n".join(failures)
