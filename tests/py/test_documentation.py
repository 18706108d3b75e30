"""What the README and the generated message reference tell a front end stays true: the README's
example runs as it stands, its method table names the methods as the module routes them, and the
reference follows the field lists."""

import importlib.util
import re
import shutil
import subprocess
import sys

import pytest

from source_tree import BUILD_PYTHON, SOURCE, environment_without_python_path, readme_example, readme_section

GENERATOR = SOURCE / "scripts" / "message_reference"


def catalog():
    spec = importlib.util.spec_from_file_location("qov_catalog", SOURCE / "examples" / "qov_catalog.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run_example(python, tmp_path, env):
    """Runs the README's example with `python` from a directory outside the source tree."""
    outside = tmp_path / "elsewhere"
    outside.mkdir(exist_ok=True)
    script = outside / "example.py"
    script.write_text(readme_example())
    (tmp_path / ".gitconfig").write_text("")
    env = {**env, "HOME": str(tmp_path), "GIT_CONFIG_GLOBAL": str(tmp_path / ".gitconfig"), "GIT_CONFIG_NOSYSTEM": "1"}
    done = subprocess.run([str(python), str(script)], cwd=outside, env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


EXAMPLE_OUTPUT = ["create_workspace: ok",
                  "again: WorkspaceAlreadyExists - target already contains a QOV workspace",
                  "event 0 kind 0",
                  "event 1 kind 5",
                  "materialize: ok"]


def test_the_readme_example_runs_from_outside_the_tree(tmp_path):
    env = {**environment_without_python_path(), "PYTHONPATH": str(BUILD_PYTHON)}
    assert run_example(sys.executable, tmp_path, env) == EXAMPLE_OUTPUT


def test_the_readme_method_table_names_every_method_as_routed():
    rows = re.findall(r"^\| `(\w+)` \| (yes|no) \| (call|submit) \| [^|]+ \|$",
                      readme_section("What the system does not do (yet)"), re.M)
    assert {name: accepts for name, _, accepts in rows} == {
        name: accepts for name, (_, _, accepts) in catalog().METHODS.items()}
    assert len(rows) == 32


def test_the_reference_follows_the_field_lists():
    done = subprocess.run([sys.executable, str(GENERATOR), "--check", "--root", str(SOURCE)], capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("change", [
    # A field renamed in a message's list.
    ("status.hpp", "F(std::optional<bool>, include_files)", "F(std::optional<bool>, include_file_rows)",
     "include_file_rows"),
    # A value added to an enum's list.
    ("status.hpp", "V(compact, 0) V(full, 1)", "V(compact, 0) V(full, 1) V(summary, 2)", "`summary`"),
])
def test_a_changed_field_list_fails_the_check_until_regenerated(tmp_path, change):
    header_name, before, after, shown = change
    # The generator reads the protocol's headers, the headers they include and the method table.
    root = tmp_path / "tree"
    for part in ("src/protocol", "src/model", "scripts", "docs"):
        shutil.copytree(SOURCE / part, root / part)
    for part in ("native/methods.hpp", "examples/qov_catalog.py"):
        (root / part).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(SOURCE / part, root / part)
    check = [sys.executable, str(root / "scripts" / "message_reference"), "--check", "--root", str(root)]
    assert subprocess.run(check, capture_output=True).returncode == 0

    [header] = (root / "src" / "protocol").rglob(header_name)
    text = header.read_text()
    assert before in text
    header.write_text(text.replace(before, after))
    failed = subprocess.run(check, capture_output=True, text=True)
    assert failed.returncode == 1
    assert "docs/messages.md" in failed.stderr and "examples/qov_catalog.py" in failed.stderr

    subprocess.run(check[:2] + check[3:], check=True)
    assert subprocess.run(check, capture_output=True).returncode == 0
    assert shown in (root / "docs" / "messages.md").read_text()
