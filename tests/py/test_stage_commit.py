import cbor2

import qov._qov_core as core
from test_materialize import git, make_workspace, meta, private_git  # noqa: F401

STAGE = ("stage", "StageRequest", "StageResponse")
OK = 1


def cloned_workspace(tmp_path):
    """A workspace whose one member is cloned and carries a new file."""
    root = make_workspace(tmp_path, ["a"])
    git(tmp_path, "clone", "-q", str(tmp_path / "remotes" / "a.git"), str(root / "a"))
    (root / "a" / "new.txt").write_text("new\n")
    (root / "top.txt").write_text("top\n")
    return root


def test_stage_routes_pathspecs_to_the_owning_repositories(tmp_path):
    root = cloned_workspace(tmp_path)
    request = {1: meta(root), 2: str(root), 3: ["a/new.txt", "top.txt"], 4: None}
    answer = cbor2.loads(core.call(*STAGE, cbor2.dumps(request)))
    assert answer[1][1][4] == OK
    assert answer[1][2] == []
    assert git(root / "a", "diff", "--cached", "--name-only") == "new.txt"
    assert git(root, "diff", "--cached", "--name-only") == "top.txt"
