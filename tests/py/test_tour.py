"""The example tour behind `make demo` runs to its end against the module under test."""

import subprocess
import sys

from source_tree import BUILD_PYTHON, SOURCE, environment_without_python_path


def test_the_tour_walks_every_step(tmp_path):
    env = environment_without_python_path()
    # A private home: the tour's Git commands must not read or write the user's configuration.
    (tmp_path / ".gitconfig").write_text("")
    env.update(PYTHONPATH=str(BUILD_PYTHON), HOME=str(tmp_path), GIT_CONFIG_GLOBAL=str(tmp_path / ".gitconfig"),
               GIT_CONFIG_NOSYSTEM="1")
    done = subprocess.run([sys.executable, str(SOURCE / "examples" / "tour.py")], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    for line in ("   - mem_cli at tools/cli: ok, matches the lock",
                 "   tools/cli is back: the command-line tool",
                 "   | +now with a second line",
                 "   the remote's main is now: Tour: a second line for the tool",
                 "   'Tour: a second line for the tool' in ., tools/cli (one workspace commit)",
                 "   stash bundles: stash_tour",
                 "   tools/cli/NOTES after the pop: an idea, not ready to commit"):
        assert line in done.stdout.splitlines(), done.stdout
