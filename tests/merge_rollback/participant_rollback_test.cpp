// Rollback of one participant on live repositories: where its two physical actions stand, their
// execution from an exact before state only, the check of a participant the merge never touched,
// and the exactness of one already rolled back.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem/native/native_file_system.hpp"
#include "git/repository.hpp"
#include "rollback_support.hpp"
#include "support/change_at_label.hpp"
#include "support/way_out.hpp"
#include "workspace_ops/merge/rollback/participant.hpp"

namespace merge_rollback_test {
namespace {

namespace fs = std::filesystem;
using qov_test::git_ok;
using qov_test::rev_parse;
using qov_test::write_file;
using rollback::StepObservation;
using Kind = rollback::ParticipantRollbackKind;

// Everything of a repository a rollback may touch: refs with their reflog, the checkout and any
// native merge.
std::string repository_image(const fs::path& repo) {
    // Each part shows a change the others can miss. A branch moved and then moved back leaves the
    // same refs but a longer reflog, HEAD switched to another branch at the same commit changes
    // just its symbolic name, and a merge whose files and index were already reset has an empty
    // status while MERGE_HEAD is still there.
    return git_ok(repo, {"for-each-ref", "--format=%(refname) %(objectname)"}) + "\n" +
           git_ok(repo, {"reflog", "--format=%H %gs", "main"}) + "\n" + git_ok(repo, {"status", "--porcelain=v1", "-uall"}) +
           "\n" + git_ok(repo, {"rev-parse", "--symbolic-full-name", "HEAD"}) + "\n" +
           (fs::exists(repo / ".git" / "MERGE_HEAD") ? "merging" : "not merging");
}

// The execution refuses, as not at its exact before state, and leaves the repository as it was.
void expect_refused_unchanged(const qov_core::operation::OperationServices& services,
                              const MergeWorkspace& workspace, const Record& record, const Participant& row,
                              Kind action) {
    // The helper is tied to `mem_app` at path `app`, as the expected message below is. The image
    // is taken after the caller has arranged the live state, so it already contains whatever makes
    // the execution refuse.
    const fs::path repo = workspace.member("mem_app").repo;
    const std::string image = repository_image(repo);
    const auto refused =
        rollback::execute_v1_participant_rollback(services, workspace.root(), record, "mem_app", row, action);
    // A failed ASSERT returns from this helper alone, not from the test that called it. It stands
    // before the uses of `error()`, which need a refusal to read from.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(refused.error().message, "member 'mem_app' at 'app': participant rollback is not at its exact before state");
    EXPECT_EQ(repository_image(repo), image);
}

// One row of the observation table. `arrange` works on a workspace of its own and returns the
// participant row to observe. That row may disagree with the live repository on purpose, which is
// how the After and several Ambiguous cases are made.
struct LiveCase {
    const char* name;
    SourceShape shape;
    Kind action;
    // Brings the member to its state and gives its row.
    std::function<Participant(const MergeWorkspace&, const Record&)> arrange;
    // Before means the action can still run from here, After means its effect is already in place,
    // and Ambiguous covers a state that is neither, from which the execution refuses.
    StepObservation expected;
};

// Covers the two physical actions over their live states. What separates Before from Ambiguous is
// not whether the checkout is clean: an unfinished checkout back is dirty and still Before, while
// a single foreign edit makes the same state Ambiguous.
TEST(ParticipantRollbackObservation, EachLiveStateIsBeforeAfterOrAmbiguous) {
    const auto services = merge_rollback_test::services();
    const std::string id = "mem_app";
    // The lambdas hold `id` by reference, so the table must stay in the scope that owns it.
    const LiveCase cases[] = {
        {"fast-forward at its result", SourceShape::FastForward, Kind::ResetIntegrated,
         [&](const MergeWorkspace& w, const Record& r) {
             w.fast_forward(id);
             return integrated(w, r, id, State::FastForwarded);
         },
         StepObservation::Before},
        {"merge commit at its result", SourceShape::CleanMerge, Kind::ResetIntegrated,
         [&](const MergeWorkspace& w, const Record& r) {
             w.merge(id);
             return integrated(w, r, id, State::Merged);
         },
         StepObservation::Before},
        {"branch reset to before by hand", SourceShape::FastForward, Kind::ResetIntegrated,
         [&](const MergeWorkspace& w, const Record& r) {
             // The row is built while the member is still at its result, and then the hard reset
             // puts branch, index and files back to `before_commit`. The row still asks for a
             // rollback that the repository no longer needs, hence After.
             w.fast_forward(id);
             Participant row = integrated(w, r, id, State::FastForwarded);
             git_ok(w.member(id).repo, {"reset", "-q", "--hard", row.before_commit});
             return row;
         },
         StepObservation::After},
        {"result with a dirty worktree", SourceShape::FastForward, Kind::ResetIntegrated,
         [&](const MergeWorkspace& w, const Record& r) {
             w.fast_forward(id);
             // The branch is at the recorded result, but README now has contents that belong to
             // neither the result nor the before commit, so resetting would lose them.
             write_file(w.member(id).repo / "README", "edited\n");
             return integrated(w, r, id, State::FastForwarded);
         },
         StepObservation::Ambiguous},
        // The rollback's own checkout back, killed before the branch moved: a file it removed,
        // then the index too, is where it starts again; anyone else's change beside it is not.
        {"checkout back stopped after a file", SourceShape::FastForward, Kind::ResetIntegrated,
         [&](const MergeWorkspace& w, const Record& r) {
             w.fast_forward(id);
             // `feature.txt` comes with the merged result and is absent from the before commit.
             // With the file gone and the index untouched, each path still matches one of the two
             // commits, so the reset can simply run again.
             fs::remove(w.member(id).repo / "feature.txt");
             return integrated(w, r, id, State::FastForwarded);
         },
         StepObservation::Before},
        {"checkout back done, branch not moved", SourceShape::CleanMerge, Kind::ResetIntegrated,
         [&](const MergeWorkspace& w, const Record& r) {
             w.merge(id);
             // `git rm` drops the file from the worktree and from the index, so both read as the
             // before tree while main still points at the merge commit. Status reports a staged
             // deletion, yet the state is Before because the branch move is still to come.
             git_ok(w.member(id).repo, {"rm", "-q", "feature.txt"});
             return integrated(w, r, id, State::Merged);
         },
         StepObservation::Before},
        {"checkout back stopped beside an edit", SourceShape::FastForward, Kind::ResetIntegrated,
         [&](const MergeWorkspace& w, const Record& r) {
             w.fast_forward(id);
             fs::remove(w.member(id).repo / "feature.txt");
             // The removal alone would be Before, as in the case above that stops after a file.
             // The edited README is what tips this one to Ambiguous.
             write_file(w.member(id).repo / "README", "edited\n");
             return integrated(w, r, id, State::FastForwarded);
         },
         StepObservation::Ambiguous},
        {"checkout back stopped with a file of the user's", SourceShape::FastForward, Kind::ResetIntegrated,
         [&](const MergeWorkspace& w, const Record& r) {
             w.fast_forward(id);
             fs::remove(w.member(id).repo / "feature.txt");
             // An untracked file counts as much as a tracked edit: `stray.txt` is in neither
             // commit, so it cannot be a trace of the rollback's own checkout.
             write_file(w.member(id).repo / "stray.txt", "stray\n");
             return integrated(w, r, id, State::FastForwarded);
         },
         StepObservation::Ambiguous},
        {"result with HEAD detached", SourceShape::FastForward, Kind::ResetIntegrated,
         [&](const MergeWorkspace& w, const Record& r) {
             w.fast_forward(id);
             // Detaching keeps the commit, the index and the files as they are. What changes is
             // that HEAD no longer names the branch, and that is enough to stop being an exact
             // before state.
             git_ok(w.member(id).repo, {"checkout", "-q", "--detach"});
             return integrated(w, r, id, State::FastForwarded);
         },
         StepObservation::Ambiguous},
        {"result equal to before", SourceShape::UpToDate, Kind::ResetIntegrated,
         [&](const MergeWorkspace& w, const Record& r) { return integrated(w, r, id, State::Merged); },
         StepObservation::Ambiguous},
        {"native conflict as recorded", SourceShape::Conflict, Kind::AbortConflict,
         [&](const MergeWorkspace& w, const Record& r) {
             // The merge is really started and left unresolved, so MERGE_HEAD, the unmerged index
             // entries and the marked files are git's own, and `conflicted` gives the row that
             // goes with them.
             w.start_conflict(id);
             return conflicted(w, r, id);
         },
         StepObservation::Before},
        {"conflict aborted by hand", SourceShape::Conflict, Kind::AbortConflict,
         [&](const MergeWorkspace& w, const Record& r) {
             w.start_conflict(id);
             // The row has to be taken before `git merge --abort`, which removes MERGE_HEAD and
             // the unmerged entries that the row describes.
             Participant row = conflicted(w, r, id);
             git_ok(w.member(id).repo, {"merge", "--abort"});
             return row;
         },
         StepObservation::After},
        {"conflict paths recorded in another order", SourceShape::Conflict, Kind::AbortConflict,
         [&](const MergeWorkspace& w, const Record& r) {
             w.start_conflict(id);
             Participant row = conflicted(w, r, id);
             // Reversing changes the row only when there are at least two conflict paths, so this
             // case relies on `SourceShape::Conflict` producing more than one. With a single path
             // the row would be unchanged and the observation would be Before.
             std::ranges::reverse(row.conflict_paths);
             return row;
         },
         StepObservation::Ambiguous},
        {"conflicted file edited since", SourceShape::Conflict, Kind::AbortConflict,
         [&](const MergeWorkspace& w, const Record& r) {
             w.start_conflict(id);
             Participant row = conflicted(w, r, id);
             // The row is changed instead of the file: the recorded digest no longer fits what is
             // on disk, which to the observer is the same as a file edited after it was recorded.
             // The snapshot must hold at least one entry for this index.
             row.conflict_snapshot[0].sha256 = std::string(64, '0');
             return row;
         },
         StepObservation::Ambiguous},
        {"conflict of another merge head", SourceShape::Conflict, Kind::AbortConflict,
         [&](const MergeWorkspace& w, const Record& r) {
             w.start_conflict(id);
             Participant row = conflicted(w, r, id);
             // The live MERGE_HEAD still names the commit being merged in, so a row expecting
             // `before_commit` describes a different merge. Aborting on such a row could end a
             // merge that someone else started.
             row.expected_merge_head = row.before_commit;
             return row;
         },
         StepObservation::Ambiguous},
        // The abort's own reset, killed before the merge state went: a conflicted file back, then
        // the index too, is where it starts again; anyone else's change beside it is not.
        {"abort stopped after a conflicted file", SourceShape::Conflict, Kind::AbortConflict,
         [&](const MergeWorkspace& w, const Record& r) {
             w.start_conflict(id);
             Participant row = conflicted(w, r, id);
             // `ours` is what `conflict.txt` holds at HEAD, so this write equals the abort having
             // restored that one file. The index still has its unmerged entries and MERGE_HEAD is
             // still present.
             write_file(w.member(id).repo / "conflict.txt", "ours\n");
             return row;
         },
         StepObservation::Before},
        {"abort stopped after its index", SourceShape::Conflict, Kind::AbortConflict,
         [&](const MergeWorkspace& w, const Record& r) {
             w.start_conflict(id);
             Participant row = conflicted(w, r, id);
             // `read-tree --reset -u HEAD` throws away the unmerged entries and writes the files
             // back to HEAD, but does not remove MERGE_HEAD. Index and worktree are then clean,
             // and the merge state alone shows that the abort has not finished.
             git_ok(w.member(id).repo, {"read-tree", "--reset", "-u", "HEAD"});
             return row;
         },
         StepObservation::Before},
        {"abort stopped beside an edit", SourceShape::Conflict, Kind::AbortConflict,
         [&](const MergeWorkspace& w, const Record& r) {
             w.start_conflict(id);
             Participant row = conflicted(w, r, id);
             write_file(w.member(id).repo / "conflict.txt", "ours\n");
             // The restored `conflict.txt` would be accepted as the abort's own work. README did
             // not conflict, so its new contents cannot come from the abort and make the state
             // Ambiguous.
             write_file(w.member(id).repo / "README", "edited\n");
             return row;
         },
         StepObservation::Ambiguous},
        {"aborted with an untracked file left", SourceShape::Conflict, Kind::AbortConflict,
         [&](const MergeWorkspace& w, const Record& r) {
             w.start_conflict(id);
             Participant row = conflicted(w, r, id);
             git_ok(w.member(id).repo, {"merge", "--abort"});
             // After the abort everything else is back at the before commit, so this one untracked
             // file shows that After asks for a clean checkout as well as for the branch and the
             // merge state to be right.
             write_file(w.member(id).repo / "stray.txt", "stray\n");
             return row;
         },
         StepObservation::Ambiguous},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new workspace because `arrange` changes the repository. The record is
        // taken before that change and passed as const, so what the case recorded about the member
        // reaches the observer through `row`.
        MergeWorkspace workspace({{"app", c.shape}});
        const Record record = workspace.record();
        const Participant row = c.arrange(workspace, record);
        const auto seen = rollback::observe_v1_participant_rollback(services, workspace.root(), record, id, row, c.action);
        // Ambiguous is an answer and not an error: the observation itself must succeed in each of
        // these cases.
        ASSERT_TRUE(seen) << seen.error().message;
        EXPECT_EQ(*seen, c.expected);
    }
}

TEST(ParticipantRollbackObservation, AResetWithoutAResultCommitOrOnAnEscapingPathIsRefused) {
    const auto services = merge_rollback_test::services();
    MergeWorkspace workspace({{"app", SourceShape::FastForward}});
    const Record record = workspace.record();
    Participant row = record.participants.at("mem_app");
    // The state claims an integration while `resulting_commit` stays unset, so there is nothing to
    // compare the branch with. This is refused as an error instead of being reported as Ambiguous.
    row.state = State::FastForwarded;

    const auto observed = rollback::observe_v1_participant_rollback(services, workspace.root(), record, "mem_app", row,
                                                                    Kind::ResetIntegrated);
    ASSERT_FALSE(observed);
    EXPECT_EQ(observed.error().code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(observed.error().message, "member 'mem_app' at 'app': integrated rollback has no recorded result commit");
    // The participant is carried in the error's own fields as well as in its message text.
    EXPECT_EQ(observed.error().member_id, "mem_app");
    EXPECT_EQ(observed.error().member_path, "app");

    // Joined to the workspace root, `../app` would lead out of it. The result commit is filled in
    // as well, so the refusal seen above cannot hide this one and the path is what gets refused.
    row.path = "../app";
    row.resulting_commit = workspace.member("mem_app").source;
    // Both actions are tried because the path is checked whichever one is asked for. The code is
    // also different: the record itself cannot be used, whereas the missing result above asks for
    // recovery.
    for (const Kind action : {Kind::ResetIntegrated, Kind::AbortConflict}) {
        const auto escaping =
            rollback::observe_v1_participant_rollback(services, workspace.root(), record, "mem_app", row, action);
        ASSERT_FALSE(escaping);
        EXPECT_EQ(escaping.error().code, ErrorCode::MergeRecordUnreadable);
        EXPECT_TRUE(escaping.error().message.starts_with("invalid durable participant path: ")) << escaping.error().message;
    }
}

TEST(ParticipantRollbackExecution, AResetKilledInsideItsCheckoutIsFinishedAndADirtyOneIsRefusedUnchanged) {
    const auto services = merge_rollback_test::services();
    for (const bool users_edit : {false, true}) {
        SCOPED_TRACE(users_edit ? "beside the user's edit" : "the rollback's own writes only");
        MergeWorkspace workspace({{"app", SourceShape::FastForward}});
        const Record record = workspace.record();
        workspace.fast_forward("mem_app");
        const Participant row = integrated(workspace, record, "mem_app", State::FastForwarded);
        const fs::path repo = workspace.member("mem_app").repo;
        // Leaves what a reset killed after removing its first file would leave: the branch and the
        // index are still at the result.
        fs::remove(repo / "feature.txt");
        if (users_edit) {
            write_file(repo / "README", "edited\n");
            // The helper's fatal failures do not end this test by themselves, so the macro passes
            // them on. Without it the loop would go to its next round after a failure.
            ASSERT_NO_FATAL_FAILURE(expect_refused_unchanged(services, workspace, record, row, Kind::ResetIntegrated));
            continue;
        }
        ASSERT_TRUE(rollback::execute_v1_participant_rollback(services, workspace.root(), record, "mem_app", row,
                                                              Kind::ResetIntegrated));
        // The second run has to finish the whole rollback: the branch at the before commit, an
        // empty status, and an observation that now says After, so that a later look does not ask
        // for the action again.
        EXPECT_EQ(rev_parse(repo, "main"), row.before_commit);
        EXPECT_EQ(git_ok(repo, {"status", "--porcelain=v1", "-uall"}), "");
        EXPECT_EQ(rollback::observe_v1_participant_rollback(services, workspace.root(), record, "mem_app", row,
                                                            Kind::ResetIntegrated)
                      .value(),
                  StepObservation::After);
    }
}

// The execution looks at the member and then moves it through one opening of its repository. A
// change made by hand after the look, within the same second and to the same size, is still seen
// by the move, which refuses a dirty checkout before anything moves and goes on over one that is
// only written again.
TEST(ParticipantRollbackExecution, AChangeMadeByHandAfterTheLookIsSeenByTheMove) {
    // `change` is run on the repository while the move is under way, and `moves` says whether the
    // rollback must still go through. The two cases that go through are no change at all and an
    // index rewritten with the same entries.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        bool moves;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&) {}, true},
        {"a file edited to the same size", [](const fs::path& repo) { write_file(repo / "README", "MEMBER APP\n"); },
         false},
        {"the same edit staged: the index rewritten to the same size",
         [](const fs::path& repo) {
             // `MEMBER APP` and its newline make 11 bytes, the same as the committed README, so
             // neither the size nor a timestamp of one-second resolution gives the edit away.
             write_file(repo / "README", "MEMBER APP\n");
             git_ok(repo, {"add", "README"});
         },
         false},
        {"the index holding another blob of the same size, the file as it was",
         [](const fs::path& repo) {
             // The other contents are written below `.git` so that no untracked file appears in
             // the worktree, which would be a reason of its own to refuse.
             write_file(repo / ".git" / "other-readme", "MEMBER APP\n");
             const std::string blob = git_ok(repo, {"hash-object", "-w", ".git/other-readme"});
             // Points the index entry of README at the new blob without touching the file. The
             // worktree still equals HEAD, so comparing files with HEAD alone would find nothing;
             // the index has to be compared too.
             git_ok(repo, {"update-index", "--cacheinfo", "100644," + blob + ",README"});
         },
         false},
        {"an untracked file added", [](const fs::path& repo) { write_file(repo / "stray.txt", "stray\n"); }, false},
        {"the index written again with the same entries", [](const fs::path& repo) { git_ok(repo, {"read-tree", "HEAD"}); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MergeWorkspace workspace({{"app", SourceShape::FastForward}});
        const Record record = workspace.record();
        workspace.fast_forward("mem_app");
        const Participant row = integrated(workspace, record, "mem_app", State::FastForwarded);
        const fs::path repo = workspace.member("mem_app").repo;
        // Guards the premise of the same-size cases: if the fixture's README ever stopped being 11
        // bytes long, the edits would differ in size and no longer test what their names say.
        ASSERT_EQ(git_ok(repo, {"cat-file", "-s", "HEAD:README"}), "11");
        // The change lands once the move holds the branch's lock, before it looks at the checkout.
        const auto services = qov_core::operation::OperationServices::over(
            qov_core::filesystem::native::NativeFileSystem::shared(),
            std::make_shared<qov_test::ChangeAtLabel>("git branch rollback lock", [&] { c.change(repo); }));
        // The look inside this call sees a clean checkout at the result, and the hook changes the
        // repository later, at the lock label. A refusal therefore has to come from the move and
        // not from the look.
        const auto moved =
            rollback::execute_v1_participant_rollback(services, workspace.root(), record, "mem_app", row, Kind::ResetIntegrated);
        if (c.moves) {
            ASSERT_TRUE(moved) << moved.error().message;
            EXPECT_EQ(rev_parse(repo, "main"), row.before_commit);
            EXPECT_EQ(git_ok(repo, {"status", "--porcelain=v1", "-uall"}), "");
            continue;
        }
        ASSERT_FALSE(moved);
        // DirtyMember tells the two refusals apart. A state that is already wrong at the look
        // gives MergeRecoveryRequired, as `expect_refused_unchanged` checks.
        EXPECT_EQ(moved.error().code, ErrorCode::DirtyMember);
        EXPECT_TRUE(moved.error().message.ends_with("rollback requires a clean index and worktree")) << moved.error().message;
        // The refusal must come before the first write. The branch is still at the result,
        // `feature.txt` has not been taken out of the checkout, and the branch lock held during
        // the check has been released again.
        EXPECT_EQ(rev_parse(repo, "main"), *row.resulting_commit);
        EXPECT_TRUE(fs::exists(repo / "feature.txt"));
        EXPECT_FALSE(fs::exists(repo / ".git" / "refs" / "heads" / "main.lock"));
    }
}

TEST(ParticipantRollbackExecution, AResetMovesTheBranchBackOnceAndRefusesASecondRun) {
    const auto services = merge_rollback_test::services();
    MergeWorkspace workspace({{"app", SourceShape::FastForward}});
    const Record record = workspace.record();
    workspace.fast_forward("mem_app");
    const Participant row = integrated(workspace, record, "mem_app", State::FastForwarded);
    const fs::path repo = workspace.member("mem_app").repo;

    ASSERT_TRUE(rollback::execute_v1_participant_rollback(services, workspace.root(), record, "mem_app", row,
                                                          Kind::ResetIntegrated));
    EXPECT_EQ(rev_parse(repo, "main"), row.before_commit);
    // The branch move is written to the reflog under a fixed subject, so a user can tell from the
    // history of main what moved it.
    EXPECT_EQ(git_ok(repo, {"reflog", "-1", "--format=%gs", "main"}), "qov checked merge rollback");
    EXPECT_EQ(git_ok(repo, {"status", "--porcelain=v1", "-uall"}), "");
    EXPECT_EQ(rollback::observe_v1_participant_rollback(services, workspace.root(), record, "mem_app", row,
                                                        Kind::ResetIntegrated)
                  .value(),
              StepObservation::After);
    // The repository is now at After, and the execution accepts nothing but Before. Repeating the
    // call is therefore refused and adds no second reflog entry, which the image would show.
    expect_refused_unchanged(services, workspace, record, row, Kind::ResetIntegrated);
}

TEST(ParticipantRollbackExecution, AnAbortEndsExactlyTheRecordedConflictOnceAndRefusesASecondRun) {
    const auto services = merge_rollback_test::services();
    MergeWorkspace workspace({{"app", SourceShape::Conflict}});
    const Record record = workspace.record();
    workspace.start_conflict("mem_app");
    const Participant row = conflicted(workspace, record, "mem_app");
    const fs::path repo = workspace.member("mem_app").repo;

    ASSERT_TRUE(rollback::execute_v1_participant_rollback(services, workspace.root(), record, "mem_app", row,
                                                          Kind::AbortConflict));
    EXPECT_FALSE(fs::exists(repo / ".git" / "MERGE_HEAD"));
    // An abort does not move the branch: HEAD was at the before commit throughout the conflict,
    // and what goes is the merge state, the unmerged entries and the marked files.
    EXPECT_EQ(rev_parse(repo, "HEAD"), row.before_commit);
    EXPECT_EQ(git_ok(repo, {"status", "--porcelain=v1", "-uall"}), "");
    EXPECT_EQ(qov_test::read_file(repo / "conflict.txt"), "ours\n");
    EXPECT_EQ(rollback::observe_v1_participant_rollback(services, workspace.root(), record, "mem_app", row,
                                                        Kind::AbortConflict)
                  .value(),
              StepObservation::After);
    // With MERGE_HEAD gone there is no recorded conflict left to end, so a second abort is refused
    // in the same way as a second reset.
    expect_refused_unchanged(services, workspace, record, row, Kind::AbortConflict);
}

TEST(ParticipantRollbackExecution, AnAbortKilledInsideItsResetIsFinishedAndADirtyOneIsRefusedUnchanged) {
    const auto services = merge_rollback_test::services();
    for (const bool users_edit : {false, true}) {
        SCOPED_TRACE(users_edit ? "beside the user's edit" : "the abort's own writes only");
        MergeWorkspace workspace({{"app", SourceShape::Conflict}});
        const Record record = workspace.record();
        workspace.start_conflict("mem_app");
        const Participant row = conflicted(workspace, record, "mem_app");
        const fs::path repo = workspace.member("mem_app").repo;
        // Killed after its index write: the files and the index are back, the merge state is not,
        // and the branch lock it held is left.
        git_ok(repo, {"read-tree", "--reset", "-u", "HEAD"});
        // Git creates this file while it updates main and refuses to update the branch as long as
        // it exists. The execution has to get past the one left behind, and the check for its
        // absence below shows that it is cleared as well.
        write_file(repo / ".git" / "refs" / "heads" / "main.lock", "");
        if (users_edit) {
            write_file(repo / "README", "edited\n");
            ASSERT_NO_FATAL_FAILURE(expect_refused_unchanged(services, workspace, record, row, Kind::AbortConflict));
            continue;
        }
        ASSERT_TRUE(rollback::execute_v1_participant_rollback(services, workspace.root(), record, "mem_app", row,
                                                              Kind::AbortConflict));
        EXPECT_FALSE(fs::exists(repo / ".git" / "MERGE_HEAD"));
        EXPECT_FALSE(fs::exists(repo / ".git" / "refs" / "heads" / "main.lock"));
        EXPECT_EQ(rev_parse(repo, "main"), row.before_commit);
        EXPECT_EQ(git_ok(repo, {"status", "--porcelain=v1", "-uall"}), "");
        EXPECT_EQ(rollback::observe_v1_participant_rollback(services, workspace.root(), record, "mem_app", row,
                                                            Kind::AbortConflict)
                      .value(),
                  StepObservation::After);
    }
}

TEST(ParticipantRollbackExecution, AConflictInAnotherOrderIsNeverAborted) {
    const auto services = merge_rollback_test::services();
    MergeWorkspace workspace({{"app", SourceShape::Conflict}});
    const Record record = workspace.record();
    workspace.start_conflict("mem_app");
    Participant row = conflicted(workspace, record, "mem_app");
    std::ranges::reverse(row.conflict_paths);
    // The live conflict is the recorded one in everything but the order of its paths, and that is
    // enough to refuse. The order is part of what the row promises.
    expect_refused_unchanged(services, workspace, record, row, Kind::AbortConflict);
    // The image comparison shows just that nothing changed. This line adds that a native merge was
    // in progress all along, so the refusal did keep a real conflict.
    EXPECT_TRUE(fs::exists(workspace.member("mem_app").repo / ".git" / "MERGE_HEAD"));
}

TEST(ParticipantNoMutation, OnlyAnUntouchedStateAtAnExactCleanCheckoutPasses) {
    const auto services = merge_rollback_test::services();
    // The states that pass are ones in which the merge left the member's checkout alone. Merged is
    // refused even on a clean checkout, because such a row needs a reset and must not be waved
    // through as untouched.
    const struct {
        const char* name;
        State state;
        bool untracked_file;
        const char* refusal;  // none when it passes
    } cases[] = {
        {"planned and clean", State::Planned, false, nullptr},
        {"up to date and clean", State::UpToDate, false, nullptr},
        {"unattempted and clean", State::Unattempted, false, nullptr},
        {"failed and clean", State::Failed, false, nullptr},
        {"failed with an untracked file", State::Failed, true,
         "member 'mem_app' at 'app': no-mutation rollback participant does not exactly match its recorded checkout"},
        {"merged, though clean", State::Merged, false,
         "member 'mem_app' at 'app': no-mutation rollback participant does not exactly match its recorded checkout"},
    };
    // One workspace serves all the cases, since verifying changes nothing. The row is copied anew
    // for each case, and the stray file is the single thing that has to be undone.
    MergeWorkspace workspace({{"app", SourceShape::FastForward}});
    const Record record = workspace.record();
    const fs::path stray = workspace.member("mem_app").repo / "stray.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Participant row = record.participants.at("mem_app");
        row.state = c.state;
        if (c.untracked_file) write_file(stray, "stray\n");
        const auto verified = rollback::verify_v1_no_mutation_participant(services, workspace.root(), record, "mem_app", row);
        // Removed before any check, so a failing or passing case cannot leave the file for the
        // next one. Where no file was written, `fs::remove` returns false and does nothing.
        fs::remove(stray);
        if (!c.refusal) {
            EXPECT_TRUE(verified) << verified.error().message;
            continue;
        }
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error().code, ErrorCode::MergeRecoveryRequired);
        // The way out keeps the work and checks the branch out at the commit the merge began from.
        const std::string git = "git -C " + (workspace.root() / "app").string();
        // The message is compared whole, since a user copies its commands: stash the changes with
        // untracked files, keep the commits under a new branch name, then put main back at
        // `before_commit`. The order matters, as the last command moves main off whatever commits
        // it holds.
        EXPECT_EQ(verified.error().message,
                  std::string(c.refusal) + "; keep its work and return it to the recorded checkout with `" + git +
                      " stash push --include-untracked`, `" + git + " branch <name>` and `" + git +
                      " checkout -B main " + row.before_commit + "`, then run merge abort again");
    }
}

// The workspace root selected and up to date, its publication candidate prepared, and the
// candidate's files written into its worktree as the publication writes them.
struct RootWithCandidate {
    MergeWorkspace workspace{{}};
    Record record;

    RootWithCandidate() {
        Record selected = workspace.record({}, true);
        auto& root_row = selected.participants.at("@root");
        // An up-to-date root has a result equal to its before commit. There is no integration to
        // reset, so it goes through the no-mutation check.
        root_row.state = State::UpToDate;
        root_row.resulting_commit = root_row.before_commit;
        record = workspace.with_candidate(std::move(selected));
        // The files are derived from the finished record, so the bytes on disk agree with the
        // candidate which that record describes. Writing them before `with_candidate` had run
        // would have nothing to go by.
        const auto files = merge::acceptance::v1_candidate::candidate_files(record).value();
        for (const auto& file : files) {
            write_file(workspace.root() / file.path, std::string(file.contents.begin(), file.contents.end()));
        }
    }
};

TEST(ParticipantNoMutation, TheRootLeavesItsCandidateFilesToThePublicationRollback) {
    const auto services = merge_rollback_test::services();
    RootWithCandidate root;
    const Participant& row = root.record.participants.at("@root");
    // The candidate files make the worktree dirty, but they belong to another step of the
    // rollback. Counting them here would block the root on the merge's own writes.
    EXPECT_TRUE(rollback::verify_v1_no_mutation_participant(services, root.workspace.root(), root.record, "@root", row));

    // Without a candidate in the record the same files are a change of the checkout.
    Record without = root.record;
    // The worktree stays as it was. Dropping the publication takes away the reason to leave those
    // files out, so the same check now fails.
    without.publication.reset();
    const auto refused = rollback::verify_v1_no_mutation_participant(services, root.workspace.root(), without, "@root", row);
    ASSERT_FALSE(refused);
    // The root's own way out names the root itself.
    EXPECT_EQ(qov_test::without_way_out(refused.error().message),
              "workspace root '@root' at '.': no-mutation rollback participant does not exactly match its recorded "
              "checkout");
    // The way out was stripped from the comparison above, so its target is checked here: the
    // root's commands run in the workspace root itself, with no member path added.
    EXPECT_NE(refused.error().message.find("`git -C " + root.workspace.root().string() + " stash push"),
              std::string::npos)
        << refused.error().message;

    // Any other file of the root still counts.
    write_file(root.workspace.root() / "qov.conf" / "qov.yml", "edited: true\n");
    // `qov.yml` is not among the candidate's files, so an edit of it is a change of the checkout
    // even while a candidate is recorded.
    EXPECT_FALSE(rollback::verify_v1_no_mutation_participant(services, root.workspace.root(), root.record, "@root", row));
}

TEST(ParticipantCheckoutExclusions, OnlyTheRootWithACandidateExcludesItsFilesInByteOrder) {
    const Record candidate = qov_test::merge_fixture::candidate_record(true).record;
    const std::string marker = "qov.conf/markers/" + qov_test::merge_fixture::marker_id + ".yaml";
    // In byte order `qov.conf/markers/` comes before `qov.conf/qov.lock.yml`, as `m` is below `q`.
    // The marker stands first as long as its id sorts before `conf-integrity.yml`.
    EXPECT_EQ(rollback::checkout_exclusions(candidate, "@root").value(),
              (std::vector<std::string>{marker, "qov.conf/markers/conf-integrity.yml", "qov.conf/qov.lock.yml"}));
    // A member gets an empty list and not an error, although the record holds a candidate: the
    // candidate's files lie in the root.
    EXPECT_EQ(rollback::checkout_exclusions(candidate, "mem_app").value(), std::vector<std::string>{});
    const Record accepted = qov_test::merge_fixture::accepted_record(true).record;
    // Once the record is accepted, nothing is left out even for the root, so its checkout is
    // compared in full.
    EXPECT_EQ(rollback::checkout_exclusions(accepted, "@root").value(), std::vector<std::string>{});

    // A candidate whose marker path went missing cannot say what to exclude.
    Record broken = candidate;
    broken.publication->candidate_marker_path.reset();
    // An error is returned and not a list without the marker, with which the marker file would be
    // taken for a change of the checkout.
    EXPECT_FALSE(rollback::checkout_exclusions(broken, "@root"));
}

TEST(ParticipantTerminalExactness, OnlyARolledBackOrAbortedRowStillCleanAtBeforeIsExact) {
    const auto services = merge_rollback_test::services();
    const qov_core::git::GitCheckoutOverlay none;
    MergeWorkspace workspace({{"app", SourceShape::FastForward}});
    const Record record = workspace.record();
    const fs::path repo = workspace.member("mem_app").repo;
    Participant row = record.participants.at("mem_app");

    // The checkout has not been touched yet, so it is clean at the before commit and the state of
    // the row is the one thing that varies.
    for (const State state : {State::RolledBack, State::Aborted}) {
        row.state = state;
        EXPECT_TRUE(rollback::terminal_v1_participant_is_exact(services, workspace.root(), "mem_app", row, none).value());
    }
    row.state = State::Merged;
    // The same clean checkout no longer counts once the row says Merged. The call still succeeds
    // and answers false; not being exact is a result here, not an error.
    EXPECT_FALSE(rollback::terminal_v1_participant_is_exact(services, workspace.root(), "mem_app", row, none).value());

    // The branch moved on since the row became aborted.
    row.state = State::Aborted;
    workspace.fast_forward("mem_app");
    EXPECT_FALSE(rollback::terminal_v1_participant_is_exact(services, workspace.root(), "mem_app", row, none).value());
    // The branch has now moved away and back, which its reflog still shows. The row is exact again
    // because the check goes by where the checkout stands and not by how it got there.
    git_ok(repo, {"reset", "-q", "--hard", row.before_commit});
    EXPECT_TRUE(rollback::terminal_v1_participant_is_exact(services, workspace.root(), "mem_app", row, none).value());
}

TEST(ParticipantTerminalExactness, TheCallersOverlayDecidesWhichRootFilesAreCompared) {
    const auto services = merge_rollback_test::services();
    MergeWorkspace workspace({});
    Participant row = workspace.record({}, true).participants.at("@root");
    row.state = State::RolledBack;
    write_file(workspace.root() / "qov.conf" / "qov.yml", "edited: true\n");
    // The overlay names both metadata files in each of its two lists. With it the edited `qov.yml`
    // does not count against the root, and with the empty overlay below the same row on the same
    // worktree is not exact.
    const qov_core::git::GitCheckoutOverlay root_metadata{{"qov.conf/qov.yml", "qov.conf/qov.lock.yml"},
                                                          {"qov.conf/qov.yml", "qov.conf/qov.lock.yml"}};
    EXPECT_TRUE(
        rollback::terminal_v1_participant_is_exact(services, workspace.root(), "@root", row, root_metadata).value());
    EXPECT_FALSE(rollback::terminal_v1_participant_is_exact(services, workspace.root(), "@root", row, {}).value());
}

TEST(ParticipantRollbackErrors, AttachNamesTheParticipantInPlaceOfAnyMemberNamedBefore) {
    Participant row;
    row.path = "app";
    // A plain message gets the participant as a prefix and MergeRecoveryRequired as its code,
    // which is where the texts expected throughout these tests come from.
    const auto error = rollback::member_error("mem_app", row, "it failed");
    EXPECT_EQ(error.code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(error.message, "member 'mem_app' at 'app': it failed");

    qov_core::model::ModelError named(ErrorCode::GitCommandFailed, "ref lock failed");
    named.member_id = "mem_other";
    named.member_path = "other";
    // The error arrives naming `mem_other`, and both fields are replaced, so the caller's
    // participant wins over one set deeper down. The code stays GitCommandFailed, so the cause is
    // not turned into MergeRecoveryRequired on the way up.
    const auto attached = rollback::attach(named, "mem_app", "app");
    EXPECT_EQ(attached.member_id, "mem_app");
    EXPECT_EQ(attached.member_path, "app");
    EXPECT_EQ(attached.message, "member 'mem_app' at 'app': ref lock failed");
    EXPECT_EQ(attached.code, ErrorCode::GitCommandFailed);
}

}  // namespace
}  // namespace merge_rollback_test
