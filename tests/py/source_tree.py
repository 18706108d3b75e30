"""The source tree and the build tree these tests run against, and an environment that reaches
the module through neither unless a test says so."""

import os
import pathlib
import re

import qov._qov_core as core

SOURCE = pathlib.Path(os.environ.get("QOV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
# The build tree's package folder the tests import the module from (CTest's PYTHONPATH, or build/python).
BUILD_PYTHON = pathlib.Path(core.__file__).resolve().parents[1]


def environment_without_python_path():
    return {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}


def readme_section(title):
    text = (SOURCE / "README.md").read_text()
    found = re.search(rf"^## {re.escape(title)}\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    assert found, f"README.md has no section {title!r}"
    return found.group(1)


def readme_example():
    blocks = re.findall(r"^```python\n(.*?)^```", readme_section("Calling the module"), re.M | re.S)
    assert len(blocks) == 1, "the section holds one Python example"
    return blocks[0]
