import os
import pathlib
import sys

# The module is imported from the build tree: CTest passes PYTHONPATH; a plain `pytest tests/py`
# from the source tree falls back to build/python.
_default = pathlib.Path(__file__).resolve().parents[2] / "build" / "python"
if not any(pathlib.Path(p, "qov", "__init__.py").exists() for p in sys.path if p):
    sys.path.insert(0, os.environ.get("QOV_PYTHON_DIR", str(_default)))

# The test-only probe module sits in its own build folder, outside the package.
_probe = pathlib.Path(__file__).resolve().parents[2] / "build" / "tests" / "python_probe"
if not any(next(pathlib.Path(p).glob("_qov_core_probe*.so"), None) for p in sys.path if p):
    sys.path.insert(0, os.environ.get("QOV_PROBE_DIR", str(_probe)))
