import cbor2

import qov._qov_core as core
from test_materialize import git, make_workspace, meta, private_git  # noqa: F401

BRANCH = ("branch", "BranchRequest", "BranchResponse")
STASH = ("stash", "StashRequest", "StashResponse")
OK, BRANCH_CREATE, SWITCHED = 1, 1, 4
PUSH, LIST, POP = 0, 1, 3
SAVED, PENDING, POPPED = 2, 0, 2


def cloned_workspace(tmp_path):
    root = make_workspace(tmp_path, ["a"])
    git(tmp_path, "clone", "-q", str(tmp_path / "remotes" / "a.git"), str(root / "a"))
    (root / ".git" / "info" / "exclude").write_text("/a/\n/.qov/\n")
    return root


def stash(root, op, stash_id=None, untracked=None):
    request = {1: meta(root), 2: op, 3: stash_id, 4: None, 5: untracked, 6: None, 7: None, 8: None}
    return cbor2.loads(core.call(*STASH, cbor2.dumps(request)))


def test_branch_create_and_switch_answers_its_rows_and_the_switched_member(tmp_path):
    root = cloned_workspace(tmp_path)
    request = {1: meta(root), 2: BRANCH_CREATE, 3: "topic", 4: None, 5: True}
    answer = cbor2.loads(core.call(*BRANCH, cbor2.dumps(request)))
    assert answer[1][1][4] == OK
    [row] = answer[2]
    head = git(root / "a", "rev-parse", "HEAD")
    assert row == {1: "mem_a", 2: "a", 3: 0, 4: SWITCHED, 5: "topic", 6: "topic", 7: False, 8: False, 9: head,
                   10: None, 11: None, 12: None, 13: None, 14: None, 15: None, 16: []}
    assert [member[1] for member in answer[1][2]] == ["mem_a"]
    assert git(root / "a", "symbolic-ref", "--short", "HEAD") == "topic"


def test_stash_push_list_and_pop_through_the_module(tmp_path):
    root = cloned_workspace(tmp_path)
    (root / "a" / "new.txt").write_text("new\n")
    pushed = stash(root, PUSH, "stash_py", untracked=True)
    assert pushed[1][1][4] == OK
    [bundle] = pushed[2]
    [member] = bundle[8]
    assert (bundle[3], member[1], member[4], member[5], member[11]) == ("stash_py", "mem_a", SAVED, PENDING,
                                                                        "stash@{0}")
    assert member[8] == "qov:stash_py: workspace stash"
    assert member[9] == {1: False, 2: False, 3: True, 4: False}
    assert not (root / "a" / "new.txt").exists()

    listed = stash(root, LIST)
    assert [b[3] for b in listed[2]] == ["stash_py"] and listed[2][0][10] == []

    popped = stash(root, POP)
    assert popped[1][1][4] == OK and popped[2][0][8][0][5] == POPPED
    assert (root / "a" / "new.txt").read_text() == "new\n"
    assert not (root / ".qov" / "stash" / "bundles" / "stash_py.yaml").exists()
