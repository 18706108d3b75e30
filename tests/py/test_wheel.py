"""The package as Python users install it: the wheel, installed into a fresh virtual environment
and imported from there."""

import pathlib
import re
import subprocess
import zipfile

import qov._qov_core as core

from source_tree import BUILD_PYTHON, SOURCE, environment_without_python_path, readme_section
from test_documentation import EXAMPLE_OUTPUT, run_example

SYSTEM_PYTHON = "/usr/bin/python3"


def limited_api_tag():
    # The wheel's tag must promise exactly the Python versions the module is compiled for.
    source = (SOURCE / "native/python_boundary.hpp").read_text()
    found = re.search(r"#define Py_LIMITED_API 0x03([0-9A-Fa-f]{2})", source)
    assert found, "native/python_boundary.hpp no longer sets Py_LIMITED_API"
    return f"cp3{int(found.group(1), 16)}-abi3"


def pip(command, *args, env, timeout):
    subprocess.run([SYSTEM_PYTHON, "-m", "pip", command, "--disable-pip-version-check", "--no-cache-dir", "--quiet",
                    "--no-index", "--no-deps", *args], env=env, check=True, timeout=timeout)


def test_wheel_installs_into_a_fresh_virtual_environment(tmp_path):
    env = environment_without_python_path()
    # Built beside the test build, as `make wheel` does, so that the compiler cache serves it.
    build_dir = f"{BUILD_PYTHON.parent}-wheel"
    pip("wheel", "--no-build-isolation", f"--config-settings=build-dir={build_dir}",
        "--wheel-dir", str(tmp_path / "dist"), str(SOURCE), env=env, timeout=900)
    wheels = list((tmp_path / "dist").glob("*.whl"))
    assert len(wheels) == 1, wheels
    assert wheels[0].name.startswith(f"qov_core-{core.version()}-{limited_api_tag()}-"), wheels[0].name
    with zipfile.ZipFile(wheels[0]) as wheel:
        package = sorted(name for name in wheel.namelist() if ".dist-info/" not in name)
    assert package == ["qov/__init__.py", "qov/_qov_core.abi3.so", "qov/_qov_core.pyi", "qov/py.typed"]

    # Installed with the README's own commands, from where `make wheel` leaves the wheel.
    commands = [line for line in readme_section("Installing the package").splitlines()
                if line.startswith(("/usr/bin/python3 -m venv", ".venv/bin/python -m pip"))]
    assert commands, "the README no longer says how to install the wheel"
    offline = {**env, "PIP_NO_INDEX": "1", "PIP_DISABLE_PIP_VERSION_CHECK": "1", "PIP_NO_CACHE_DIR": "1"}
    for command in commands:
        subprocess.run(["bash", "-c", command], cwd=tmp_path, env=offline, check=True, timeout=600)
    venv = tmp_path / ".venv"
    python = venv / "bin" / "python"

    # Run outside the source tree and without the build tree on the path: only the venv has qov.
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    script = "import qov._qov_core as core; print(core.__file__); print(core.version())"
    run = subprocess.run([str(python), "-c", script], cwd=outside, env=env, capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    module_file, version = run.stdout.split()
    assert pathlib.Path(module_file).resolve().is_relative_to(venv.resolve()), module_file
    assert version == core.version()
    assert run_example(python, tmp_path, env) == EXAMPLE_OUTPUT
