"""Type-checks what a front end is shown to write against the package's stub: the README's example
and the newcomer's front end of tests/py, as mypy reads them. Exits 77 (which CTest reports as
skipped) where mypy is not installed; scripts/bootstrap installs Debian's python3-mypy."""

import pathlib
import sys
import tempfile

from source_tree import BUILD_PYTHON, SOURCE, readme_example

SKIPPED = 77

# cbor2 ships no types; every other import must resolve: the module through the stub the build
# lays out beside it, the tour's message helper from examples/.
CONFIG = """\
[mypy]
mypy_path = {path}
check_untyped_defs = True
warn_unused_ignores = True

[mypy-cbor2]
ignore_missing_imports = True
"""


def main():
    try:
        from mypy import api
    except ImportError:
        print("mypy is not installed (Debian's python3-mypy; scripts/bootstrap installs it)")
        return SKIPPED
    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        (scratch / "mypy.ini").write_text(CONFIG.format(path=f"{BUILD_PYTHON}:{SOURCE / 'examples'}"))
        example = scratch / "readme_example.py"
        example.write_text(readme_example())
        sources = [str(example), str(SOURCE / "tests" / "py" / "newcomer_front_end.py")]
        out, err, status = api.run(["--config-file", str(scratch / "mypy.ini"), "--cache-dir", str(scratch / "cache"),
                                    *sources])
    print(out, end="")
    print(err, end="", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
