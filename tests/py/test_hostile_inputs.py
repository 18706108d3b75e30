"""Requests a hostile or careless caller sends: member paths that lead out of the workspace or into
a Git directory, texts holding a NUL byte, names Git refuses, magic pathspecs that climb out."""
import os

import cbor2
import pytest

import qov._qov_core as core
from test_materialize import git, make_workspace, meta, private_git  # noqa: F401

CREATE_REPO = ("create_repo", "CreateRepoRequest", "CreateRepoResponse")
CLONE_MEMBER = ("clone_repo_member", "CloneRepoMemberRequest", "CloneRepoMemberResponse")
STAGE = ("stage", "StageRequest", "StageResponse")
COMMIT = ("commit", "CommitRequest", "CommitResponse")
STASH = ("stash", "StashRequest", "StashResponse")
BRANCH = ("branch", "BranchRequest", "BranchResponse")
TAG = ("tag", "TagRequest", "TagResponse")
BRANCH_CREATE, BRANCH_LIST, STASH_PUSH, TAG_CREATE = 1, 0, 0, 0


def tree_image(top):
    """Every entry below top with its bytes (or link target), so that any change shows."""
    image = {}
    for directory, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(directory, name)
            key = os.path.relpath(path, top)
            if os.path.islink(path):
                image[key] = ("link", os.readlink(path))
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    image[key] = ("file", f.read())
            else:
                image[key] = ("dir", None)
    return image


@pytest.fixture
def hostile(tmp_path):
    """A workspace with the member a cloned, beside a canary directory and a repository outside
    it; the links outlink (to the canary) and outrepo (to the outside repository) in the root."""
    root = make_workspace(tmp_path, ["a"])
    git(tmp_path, "clone", "-q", str(tmp_path / "remotes" / "a.git"), str(root / "a"))
    (root / ".git" / "info" / "exclude").write_text("/a/\n/.qov/\n")
    canary = tmp_path / "canary"
    canary.mkdir()
    (canary / "keep.txt").write_text("canary\n")
    outside = tmp_path / "outside"
    git(tmp_path, "clone", "-q", str(tmp_path / "remotes" / "a.git"), str(outside))
    (outside / "README").write_text("changed outside\n")
    git(root, "init", "-q", "plain")  # a repository the workspace does not name
    os.symlink(canary, root / "outlink")
    os.symlink(outside, root / "outrepo")
    images = lambda: (tree_image(canary), tree_image(outside))  # noqa: E731
    return root, images


def refused(method, request):
    with pytest.raises(RuntimeError) as caught:
        core.call(*method, cbor2.dumps(request))
    return caught.value


@pytest.mark.parametrize("member_path, message", [
    ("outlink/fresh", "runs through the symbolic link 'outlink'"),
    ("outrepo/sub", "runs through the symbolic link 'outrepo'"),
    ("outlink", "runs through the symbolic link 'outlink'"),
    (".git/x", "lies inside a Git directory ('.git')"),
    ("plain/.git/x", "lies inside a Git directory ('.git')"),
    ("plain/.Git/x", "lies inside a Git directory ('.Git')"),
    ("a//b", "member path contains an empty component"),
    ("c/", "member path contains an empty component"),
])
def test_new_member_paths_that_leave_the_workspace_are_refused(hostile, member_path, message):
    root, images = hostile
    before = images(), tree_image(root / "a"), tree_image(root / "plain")
    for method, request in (
            (CREATE_REPO, {1: meta(root), 2: member_path, 3: None, 4: None, 5: None}),
            (CLONE_MEMBER, {1: meta(root), 2: {1: str(root.parent / "remotes" / "a.git"), 2: member_path, 3: None,
                                               4: None}, 3: "mem_new", 4: None})):
        error = refused(method, request)
        assert error.code == "PathEscape", (method[0], str(error))
        assert message in str(error), (method[0], str(error))
    assert (images(), tree_image(root / "a"), tree_image(root / "plain")) == before
    assert not (root / ".git" / "x").exists() and not (root / "b").exists() and not (root / "c").exists()
    assert "mem_new" not in (root / "qov.conf" / "qov.yml").read_text()


def linked_member(hostile):
    """The workspace with a second member b whose directory is a link to the outside repository,
    as a root commit carrying such a link brings it."""
    root, images = hostile
    manifest = root / "qov.conf" / "qov.yml"
    lock = root / "qov.conf" / "qov.lock.yml"
    text = manifest.read_text()
    manifest.write_text(text + text[text.index("- id: mem_a"):].replace("mem_a", "mem_b").replace("path: a",
                                                                                                  "path: b")
                        .replace("src_a", "src_b"))
    rows = lock.read_text()
    lock.write_text(rows + rows[rows.index("  mem_a:"):].replace("mem_a", "mem_b").replace("path: a", "path: b")
                    .replace("src_a", "src_b"))
    os.symlink(root.parent / "outside", root / "b")
    git(root, "add", "qov.conf", "b")
    git(root, "commit", "-q", "-m", "b is a link")
    return root, images


@pytest.mark.parametrize("method, request_of", [
    (COMMIT, lambda root: {1: meta(root), 2: "all of it", 3: True, 4: None}),
    (STASH, lambda root: {1: meta(root), 2: STASH_PUSH, 3: "s1", 4: None, 5: True, 6: None, 7: None, 8: None}),
    (BRANCH, lambda root: {1: meta(root), 2: BRANCH_CREATE, 3: "topic", 4: None, 5: True}),
    (TAG, lambda root: {1: meta(root), 2: TAG_CREATE, 3: "v1", 4: None, 5: None, 6: None, 7: None}),
    (STAGE, lambda root: {1: meta(root), 2: str(root / "b"), 3: ["README"], 4: None}),
], ids=["commit", "stash", "branch", "tag", "stage"])
def test_no_command_acts_on_a_member_reached_through_a_link(hostile, method, request_of):
    root, images = linked_member(hostile)
    before = images()
    error = refused(method, request_of(root))
    assert error.code == "PathEscape", str(error)
    assert "member path 'b' runs through the symbolic link 'b'" in str(error)
    assert (error.member_id, error.member_path) == ("mem_b", "b")
    assert images() == before


def test_a_pathspec_through_a_link_stages_nothing_outside(hostile):
    root, images = hostile
    before = images()
    for pathspec in ("outlink/keep.txt", "outrepo/README", "a/../outlink/keep.txt"):
        error = refused(STAGE, {1: meta(root), 2: str(root), 3: [pathspec], 4: None})
        assert error.code == "PathEscape", str(error)
        assert "runs through the symbolic link 'out" in str(error)
    # The link itself is what Git stages: a link, not what lies behind it.
    core.call(*STAGE, cbor2.dumps({1: meta(root), 2: str(root), 3: ["outlink"], 4: None}))
    assert git(root, "ls-files", "-s", "outlink").startswith("120000 ")
    assert images() == before
    assert "keep.txt" not in git(root, "ls-files")


NUL_REFUSALS = [
    (BRANCH, lambda root: {1: meta(root), 2: BRANCH_CREATE, 3: "bnul\0x", 4: None, 5: None}, "name"),
    (STAGE, lambda root: {1: meta(root), 2: str(root), 3: ["top.txt\0zz"], 4: None}, "pathspecs"),
    (COMMIT, lambda root: {1: meta(root), 2: "before\0after", 3: True, 4: None}, "message"),
    (TAG, lambda root: {1: meta(root), 2: TAG_CREATE, 3: "tnul\0evil", 4: None, 5: None, 6: None, 7: None}, "name"),
    (CLONE_MEMBER, lambda root: {1: meta(root), 2: {1: "x\0y", 2: None, 3: None, 4: None}, 3: None, 4: None},
     "source.url"),
]


@pytest.mark.parametrize("method, request_of, field", NUL_REFUSALS, ids=[m[0] for m, _, _ in NUL_REFUSALS])
def test_texts_holding_a_nul_byte_are_refused_before_anything_changes(hostile, method, request_of, field):
    root, _ = hostile
    (root / "top.txt").write_text("top\n")
    (root / "a" / "README").write_text("changed\n")
    heads = git(root, "rev-parse", "HEAD"), git(root / "a", "rev-parse", "HEAD")
    error = refused(method, request_of(root))
    assert error.code == "InvalidRequest", str(error)
    assert f"field '{field}' holds a NUL byte" in str(error)
    assert (git(root, "rev-parse", "HEAD"), git(root / "a", "rev-parse", "HEAD")) == heads
    assert git(root / "a", "for-each-ref", "--format=%(refname)") == "refs/heads/main\nrefs/remotes/origin/HEAD\n" \
        "refs/remotes/origin/main"
    assert git(root, "diff", "--cached", "--name-only") == ""


@pytest.mark.parametrize("name", ["a:b", "-x", "--force", "a~1", "a^", "@", "HEAD", "a..b", "x.lock"])
def test_branch_names_git_refuses_are_refused_before_any_member_is_touched(hostile, name):
    root, _ = hostile
    error = refused(BRANCH, {1: meta(root), 2: BRANCH_CREATE, 3: name, 4: None, 5: None})
    assert error.code == "InvalidRequest", str(error)
    assert "is not a valid Git branch name" in str(error)
    assert git(root / "a", "branch", "--list", "--format=%(refname:short)") == "main"


def test_a_clone_from_a_source_that_does_not_exist_is_refused(hostile):
    root, _ = hostile
    for source in ("fresh", str(root.parent / "nowhere")):
        error = refused(CLONE_MEMBER, {1: meta(root), 2: {1: source, 2: None, 3: None, 4: None}, 3: None, 4: None})
        assert error.code == "InvalidRequest", str(error)
        assert "where nothing exists" in str(error)
    assert not (root / "fresh").exists()
    assert "fresh" not in (root / "qov.conf" / "qov.yml").read_text()


@pytest.mark.parametrize("pathspec", [":(top)../x", ":/../x", "../x"])
def test_magic_pathspecs_that_climb_out_are_refused_as_plain_ones(hostile, pathspec):
    root, images = hostile
    (root.parent / "x").write_text("outside\n")
    error = refused(STAGE, {1: meta(root), 2: str(root), 3: [pathspec], 4: None})
    assert error.code == "PathEscape", str(error)
    assert "outside the allowed workspace root" in str(error)
