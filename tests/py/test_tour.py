"""The example tour behind `make demo` runs to its end against the module under test, and leaves no
file descriptor open: it releases every output it opens, as a front end copying it must."""

import subprocess
import sys
import textwrap

from source_tree import BUILD_PYTHON, SOURCE, environment_without_python_path

# Runs the tour in a fresh interpreter and reports the descriptors open after it that were not open
# before it (by number and what they lead to: the tour may reuse a number closed meanwhile).
WRAPPER = textwrap.dedent("""
    import os, runpy, sys

    def open_descriptors():
        found = {}
        for fd in os.listdir("/proc/self/fd"):
            try:
                found[fd] = os.readlink(f"/proc/self/fd/{fd}")
            except FileNotFoundError:  # the descriptor that listed them, closed since
                pass
        return found

    tour = sys.argv[1]
    sys.path.insert(0, os.path.dirname(tour))
    before = open_descriptors()
    runpy.run_path(tour, run_name="__main__")
    left = {fd: target for fd, target in open_descriptors().items() if before.get(fd) != target}
    print("descriptors left open:", left)
""")


def test_the_tour_walks_every_step_and_releases_what_it_opens(tmp_path):
    env = environment_without_python_path()
    # A private home: the tour's Git commands must not read or write the user's configuration.
    (tmp_path / ".gitconfig").write_text("")
    env.update(PYTHONPATH=str(BUILD_PYTHON), HOME=str(tmp_path), GIT_CONFIG_GLOBAL=str(tmp_path / ".gitconfig"),
               GIT_CONFIG_NOSYSTEM="1")
    done = subprocess.run([sys.executable, "-c", WRAPPER, str(SOURCE / "examples" / "tour.py")], cwd=tmp_path,
                          env=env, capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    for line in ("== stage: everything",
                 "== commit: the members and the root, as one workspace commit",
                 "   - mem_site at docs/site: ok, matches the lock",
                 "   branch group 'main': tools/cli, docs/site",
                 "   differs: libs/core differs from majority branch main",
                 "   - mem_cli at tools/cli: ok, matches the lock",
                 "   tools/cli is back: the command-line tool",
                 "   | +now with a second line",
                 "   the remote's main is now: Tour: a second line for the tool",
                 "   stash bundles: stash_tour",
                 "   tools/cli/NOTES after the pop: an idea, not ready to commit"):
        assert line in lines, done.stdout
    # The submitted clone's events arrive in order, from its start to its end.
    events = [line for line in lines if line.startswith("   event ")]
    assert events[0] == "   event 0: operation started" and events[-1].endswith(": operation finished"), events
    assert "   event 1: member started docs/site" in events
    # A commit made in the local clone comes back through a family merge, which keeps its import ref.
    merged = lines.index("== merge from the family: the clone's tools/cli comes back into the workspace")
    assert lines[merged + 1].startswith("   merge merge_op_tour-") and lines[merged + 1].endswith("_0001: Completed")
    assert lines[merged + 3].startswith("   imported HEAD of family member `review` as refs/qov/local-imports/xfer_")
    assert "   tools/cli now holds: Review: a usage file" in lines
    assert any(line.startswith("   its import refs, kept: refs/qov/local-imports/xfer_") for line in lines)
    assert "   workspace-review after the dispose: gone" in lines
    # Dates are printed as dates.
    assert any(line.startswith("   snapshot 'first-tour': 3 members, made 20") and line.endswith(" UTC")
               for line in lines), done.stdout
    assert any(line.endswith("'Tour: a second line for the tool' in ., tools/cli (one workspace commit)")
               and line.startswith("   20") for line in lines), done.stdout
    # The coordinated merge stops on the conflicting member, shows it, and completes once it is staged.
    merge = lines[lines.index("== merge: a branch 'feature' in tools/cli and docs/site, merged across the workspace "
                              "with its root"):lines.index("== stash push: an unfinished file of tools/cli is put "
                                                           "aside across the workspace")]
    assert merge[1].startswith("   merge_op_tour-") and merge[1].endswith("_0001: AwaitingResolution, open=True")
    merge_events = [line for line in merge if line.startswith("   merge event ")]
    assert "merge operation state changed to Executing" in merge_events[0], merge_events
    assert merge_events[-1].endswith("merge operation state changed to AwaitingResolution"), merge_events
    assert any(line.endswith("member finished tools/cli") for line in merge_events), merge_events
    for line in ("   - mem_cli at tools/cli: fast-forwarded",
                 "   - mem_site at docs/site: conflicted, conflicts in README",
                 f"{merge[1].split(':')[0]}: Completed, open=False",
                 "   the root's last commit: qov merge: feature",
                 "   docs/site's merge commit: Merge 'feature' into 'main'"):
        assert line in merge, merge
    published = next(line for line in merge if line.startswith("   published with it: "))
    assert "qov.conf/qov.lock.yml" in published and "qov.conf/markers/" in published, published
    # A second merge given up with its work kept: the later commit under the backup ref, the draft in
    # the merge's stash bundle, which a pop brings back.
    kept = lines[lines.index("== merge abort, keeping the work: a second merge is given up after tools/cli moved on"):
                 lines.index("== pull_head, submitted: the remote of tools/cli moved on, and the member follows it")]
    assert kept[1].endswith(": AwaitingResolution, open=True") and kept[2].endswith(": Aborted, open=False"), kept
    merge_id = kept[2].split(":")[0].strip()
    for line in (f"   - mem_cli at tools/cli: its commit kept as refs/qov/merge/{merge_id}/mem_cli/head, its work in "
                 f"the stash stash_{merge_id}",
                 "   tools/cli is back where the merge found it: True",
                 "   the kept commit: Tour: work after the merge",
                 "   tools/cli/DRAFT after the abort: gone",
                 "   - mem_cli at tools/cli: ok",
                 "   tools/cli/DRAFT after the pop: a draft written after the merge"):
        assert line in kept, kept
    # A stage answers no rows; what it staged shows in the status. A commit answers every lock member's
    # row after it: a member with nothing staged keeps its commit, one with no commit has none.
    staged = lines[lines.index("== stage: everything"):lines.index("== tag: the workspace commit tagged tour-1 across "
                                                                   "the repositories, then listed")]
    assert "   rows: 0 (a stage answers none); what is staged now, by status:" in staged, staged
    assert "   staged: tools/cli/README (index 'M')" in staged, staged
    assert "   - mem_core at libs/core: ok, no commit yet (nothing to commit on an empty repository)" in staged, staged
    assert any(line.startswith("   - mem_site at docs/site: ok, nothing staged, still at ") for line in staged), staged
    assert any(line.startswith("   - mem_cli at tools/cli: ok, committed ") for line in staged), staged
    assert "   tag tour-1: in 2 repositories" in lines, done.stdout
    # Continuing before the conflict is staged is refused with its code and the reason.
    refused = lines.index("== merge continue too early: a refusal a user meets")
    assert lines[refused + 1] == ("   MergeValidationFailed: member 'mem_site' at 'docs/site': conflict resolution is "
                                  "not ready; resolve and stage every conflict before continuing"), lines[refused + 1]
    # The remote's new commit comes in by pull_head; a new branch is switched to, and main gone back to.
    for line in ("   tools/cli now holds: Elsewhere: an authors file", "   - mem_cli at tools/cli: switched topic, on topic",
                 "   tools/cli is on: main"):
        assert line in lines, done.stdout
    # The transport layer comes last; after the tour, nothing it opened is open.
    assert lines[-3:] == ["== a malformed call", "   a ValueError: unsupported qov-core method: LS",
                          "descriptors left open: {}"], lines[-4:]


def test_the_tour_script_finds_the_module_of_a_build_named_by_an_absolute_path(tmp_path):
    # `make demo BUILD=/tmp/somewhere` hands the script an absolute build folder.
    env = environment_without_python_path()
    (tmp_path / ".gitconfig").write_text("")
    env.update(BUILD=str(BUILD_PYTHON.parent), HOME=str(tmp_path), GIT_CONFIG_GLOBAL=str(tmp_path / ".gitconfig"),
               GIT_CONFIG_NOSYSTEM="1")
    done = subprocess.run([str(SOURCE / "examples" / "tour")], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=180)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "   a ValueError: unsupported qov-core method: LS"
