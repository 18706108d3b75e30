"""The layering check refuses an include that runs upward, between modules or between the folders of a
module, and names it."""

import os
import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(os.environ.get("QOV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2])) / "scripts" / "check_layers"


def run_check(root):
    done = subprocess.run([sys.executable, str(SCRIPT), "--root", str(root)], capture_output=True, text=True)
    return done.returncode, done.stdout


def make_tree(root, files):
    for relative, text in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


BASE = {
    "src/model/error.hpp": "#pragma once\n",
    "src/protocol/wire.hpp": '#pragma once\n#include "model/error.hpp"\n',
    "src/git/backend.hpp": '#pragma once\n#include "protocol/wire.hpp"\n#include "velk_log_node.hpp"\n',
    "src/git/backend.cpp": '#include "git/backend.hpp"\n#include "backend.hpp"\n',
    "crates/velk-shape/src/velk_log_node.hpp": "#pragma once\n",
    "native/module.cpp": '#include "git/backend.hpp"\n#include "qov_provenance.hpp"\n',
}


@pytest.mark.parametrize(
    "extra, expected",
    [
        pytest.param({}, None, id="downward_within_and_crates_pass"),
        pytest.param({"src/model/ids.hpp": '#pragma once\n\n#include "protocol/wire.hpp"\n'},
                     "src/model/ids.hpp:3: include \"protocol/wire.hpp\" runs upward: module 'model' may not "
                     "include module 'protocol'", id="model_includes_protocol"),
        pytest.param({"crates/velk-shape/src/shape.hpp": '#include "model/error.hpp"\n'},
                     "crates/velk-shape/src/shape.hpp:1: include \"model/error.hpp\" runs upward: module 'crates' "
                     "may not include module 'model'", id="crate_reaches_into_the_core"),
        pytest.param({"src/newmod/x.hpp": "#pragma once\n"},
                     "src/newmod/x.hpp: module 'newmod' is not in the layering table", id="module_not_in_table"),
        pytest.param({"src/git/y.cpp": '#include "git/missing.hpp"\n'},
                     'src/git/y.cpp:1: include "git/missing.hpp" names no module of the tree', id="unknown_include"),
        pytest.param({"src/protocol/messages/m.hpp": '#pragma once\n#include "protocol/wire.hpp"\n'}, None,
                     id="folder_includes_a_lower_folder"),
        pytest.param({"src/protocol/messages/m.hpp": "#pragma once\n",
                      "src/protocol/codec.hpp": '#pragma once\n#include "protocol/messages/m.hpp"\n'},
                     "src/protocol/codec.hpp:2: include \"protocol/messages/m.hpp\" runs upward inside module "
                     "'protocol': folder '.' may not include folder 'messages'", id="folder_includes_a_higher_folder"),
        pytest.param({"src/protocol/messages/m.hpp": "#pragma once\n", "src/protocol/extra/x.hpp": "#pragma once\n"},
                     "src/protocol/extra: folder 'extra' is not in the folder order of module 'protocol'",
                     id="folder_not_in_order"),
        pytest.param({"src/protocol/extra/x.hpp": "#pragma once\n"},
                     "src/protocol/messages: the folder order of module 'protocol' names 'messages', which holds no "
                     "sources", id="folder_order_names_a_missing_folder"),
        pytest.param({"src/git/sub/z.hpp": "#pragma once\n"},
                     "src/git: module 'git' has subfolders but no folder order", id="module_without_folder_order"),
        # A loop between a folder's subfolder and the folder's sibling: the subfolder is ranked with
        # its folder, so no order of the three can hide it.
        pytest.param({"src/workspace_ops/merge/model/m.hpp": "#pragma once\n",
                      "src/workspace_ops/merge/acceptance/a.hpp":
                          '#pragma once\n#include "workspace_ops/merge/model/m.hpp"\n',
                      "src/workspace_ops/merge/model/v1/check.hpp":
                          '#pragma once\n#include "workspace_ops/merge/acceptance/a.hpp"\n'},
                     "src/workspace_ops/merge/model/v1/check.hpp:2: include \"workspace_ops/merge/acceptance/a.hpp\" "
                     "runs upward inside module 'workspace_ops': folder 'merge/model/v1' may not include folder "
                     "'merge/acceptance' ('acceptance' comes after 'model' in the folder order of folder 'merge' of "
                     "module 'workspace_ops')", id="loop_through_a_subfolder"),
        pytest.param({"src/protocol/messages/m.hpp": "#pragma once\n",
                      "src/protocol/messages/sub/x.hpp": "#pragma once\n"},
                     "src/protocol/messages: folder 'messages' of module 'protocol' has subfolders but no folder order",
                     id="folder_without_folder_order"),
    ],
)
def test_module_order(tmp_path, extra, expected):
    make_tree(tmp_path, {**BASE, **extra})
    code, out = run_check(tmp_path)
    if expected is None:
        assert code == 0, out
    else:
        assert code == 1
        assert expected in out

