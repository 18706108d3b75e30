"""The source tree and the build tree these tests run against, and an environment that reaches
the module through neither unless a test says so."""

import os
import pathlib

import qov._qov_core as core

SOURCE = pathlib.Path(os.environ.get("QOV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
# The build tree's package folder the tests import the module from (CTest's PYTHONPATH, or build/python).
BUILD_PYTHON = pathlib.Path(core.__file__).resolve().parents[1]


def environment_without_python_path():
    return {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
