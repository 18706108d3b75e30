"""The newcomer's front end (newcomer_front_end.py), written from the README and docs/messages.md
alone, walks its road to the end in a process of its own, as a front end runs."""

import subprocess
import sys

from source_tree import BUILD_PYTHON, SOURCE, environment_without_python_path


def test_a_newcomer_gets_from_two_members_to_a_continued_merge_and_its_history(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / ".gitconfig").write_text("")
    env = {**environment_without_python_path(), "PYTHONPATH": str(BUILD_PYTHON), "HOME": str(home),
           "GIT_CONFIG_GLOBAL": str(home / ".gitconfig"), "GIT_CONFIG_NOSYSTEM": "1",
           "GIT_AUTHOR_NAME": "Newcomer", "GIT_AUTHOR_EMAIL": "newcomer@example.invalid",
           "GIT_COMMITTER_NAME": "Newcomer", "GIT_COMMITTER_EMAIL": "newcomer@example.invalid"}
    work = tmp_path / "work"
    work.mkdir()
    done = subprocess.run([sys.executable, str(SOURCE / "tests" / "py" / "newcomer_front_end.py"), str(work)],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    # A stage answers no rows; a commit answers every lock member's row after it, and the root's.
    assert lines[:3] == ["members: mem_a, mem_b", "stage: []", "commit: [('libs/a', 'ok'), ('libs/b', 'ok'), ('.', 'ok')]"]
    assert "merge start: AwaitingResolution open: True" in lines
    assert ("continue too early: MergeValidationFailed - member 'mem_a' at 'libs/a': conflict resolution is not "
            "ready; resolve and stage every conflict before continuing") in lines
    assert lines[-2] == "merge continue: Completed open: False"
