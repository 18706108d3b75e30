"""The README's module command, run where a newcomer runs it: the repository root."""

import os
import shlex
import subprocess

import qov._qov_core as core

from source_tree import BUILD_PYTHON, SOURCE, environment_without_python_path


def readme_module_command():
    lines = [line.strip() for line in (SOURCE / "README.md").read_text().splitlines()]
    commands = [line for line in lines if line.startswith("PYTHONPATH=") and "import qov._qov_core" in line]
    assert len(commands) == 1, f"README.md should show one module command, found {commands}"
    return commands[0]


def test_readme_module_command_works_from_the_repository_root():
    # A package folder at the root would shadow the built one for a command run from there.
    command = readme_module_command()
    assignment, rest = command.split(" ", 1)
    _, documented = assignment.split("=", 1)
    assert documented == "build/python", command
    # The command as documented, pointed at the build tree these tests run against.
    python_dir = os.path.relpath(BUILD_PYTHON, SOURCE)
    run = subprocess.run(f"PYTHONPATH={shlex.quote(python_dir)} {rest}", shell=True, cwd=SOURCE,
                         env=environment_without_python_path(), capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == core.version()
