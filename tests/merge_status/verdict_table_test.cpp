// The drift rows, both verdicts and the pending outcome of one participant, over recorded states
// against live situations made with the real `git`.

#include <filesystem>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "status_support.hpp"
#include "workspace_ops/merge/model/v1/integration.hpp"
#include "workspace_ops/merge/status/observe.hpp"

namespace merge_status_test {
namespace {

namespace fs = std::filesystem;
using State = lifecycle::ParticipantState;
using Outcome = merge::model::status::PendingActionOutcome;
using merge::model::v1::IntegrationIntent;
using merge::model::v1::PreparedIntegration;
using qov_test::git_ok;
using qov_test::write_file;

// One row pairs what the record claims with what the repository really holds, plus the whole
// verdict expected. Continue and exact keep separate blocker lists because they can disagree: an
// UpToDate member whose repository is gone blocks continue with RepositoryMissing, yet exact stays
// ready with no blockers. Rows are filled by position, so a new field belongs at the end with a
// default, as pending has, or the existing rows shift.
struct VerdictCase {
    std::string name;
    SourceShape shape;
    State state;
    // Moves the live member and completes its record.
    std::function<void(const MergeWorkspace&, const qov_test::merge_workspace::LiveMember&, Participant&)> setup;
    // Compared as a whole vector, so the order of the kinds and any repeat count.
    std::vector<Kind> drift;
    bool continue_ready;
    std::vector<Kind> continue_blockers;
    bool exact_ready;
    std::vector<Kind> exact_blockers;
    // Left out, it demands that no pending outcome is reported at all; the rows that record a
    // pending action expect Blocked.
    std::optional<Outcome> pending = std::nullopt;
};

// Leaves the repository as the workspace made it. What that means depends on the recorded state:
// Planned and RolledBack match it without drift, while Conflicted claims a merge that was never
// started here and so yields MergeStateMissing.
void nothing(const MergeWorkspace&, const qov_test::merge_workspace::LiveMember&, Participant&) {}

// The action is derived from the participant's record alone and no git command runs, so the
// repository has not moved. Callers then switch its branch or delete it to put the live side at
// odds with the action.
void pending_fast_forward(Participant& participant) {
    participant.pending_action =
        PreparedIntegration{IntegrationIntent::from_record(participant), PreparedIntegration::FastForward{}}.to_pending();
}

const std::vector<VerdictCase>& cases() {
    using M = qov_test::merge_workspace::LiveMember;
    using W = MergeWorkspace;
    static const std::vector<VerdictCase> table{
        {"planned_exactly_at_before", SourceShape::FastForward, State::Planned, nothing, {}, true, {}, true, {}},
        {"planned_with_an_unstaged_edit", SourceShape::FastForward, State::Planned,
         [](const W&, const M& m, Participant&) { write_file(m.repo / "README", "edited\n"); },
         {Kind::WorktreeModified}, false, {Kind::WorktreeModified}, false, {Kind::WorktreeModified}},
        {"fast_forwarded_at_its_result", SourceShape::FastForward, State::FastForwarded,
         [](const W& w, const M& m, Participant& p) { p.resulting_commit = w.fast_forward(m.id); },
         {}, true, {}, true, {}},
        {"fast_forwarded_then_committed_on", SourceShape::FastForward, State::FastForwarded,
         [](const W& w, const M& m, Participant& p) {
             // The result is recorded before the extra commit, so the live branch ends one commit
             // past it. One commit therefore shows as two kinds, the moved target ref and the
             // advanced HEAD.
             p.resulting_commit = w.fast_forward(m.id);
             qov_test::commit_file(m.repo, "later.txt", "later\n", "post-merge work");
         },
         {Kind::TargetRefChanged, Kind::HeadAdvanced}, false, {Kind::TargetRefChanged, Kind::HeadAdvanced}, false,
         {Kind::TargetRefChanged, Kind::HeadAdvanced}},
        {"merged_with_a_stray_untracked_file", SourceShape::CleanMerge, State::Merged,
         [](const W& w, const M& m, Participant& p) {
             p.resulting_commit = w.merge(m.id);
             write_file(m.repo / "stray.txt", "stray\n");
         },
         {Kind::WorktreeModified}, false, {Kind::WorktreeModified}, false, {Kind::WorktreeModified}},
        {"planned_inside_an_unrelated_merge", SourceShape::CleanMerge, State::Planned,
         [](const W&, const M& m, Participant&) { git_ok(m.repo, {"merge", "-q", "--no-commit", "--no-ff", "feature"}); },
         {Kind::NewIntegrationState, Kind::IndexModified}, false, {Kind::NewIntegrationState, Kind::IndexModified},
         false, {Kind::NewIntegrationState, Kind::IndexModified}},
        {"conflicted_with_its_conflicts_staged", SourceShape::Conflict, State::Conflicted,
         [](const W& w, const M& m, Participant&) {
             // The conflict has to exist before the files are overwritten, as it is what leaves
             // the merge open. Both conflicting paths are then resolved and staged, which counts
             // as progress and not as drift: both verdicts stay ready.
             w.start_conflict(m.id);
             write_file(m.repo / "conflict.txt", "resolved\n");
             write_file(m.repo / "nested" / "conflict.txt", "resolved\n");
             git_ok(m.repo, {"add", "-A"});
         },
         {}, true, {}, true, {}},
        {"conflicted_with_its_resolution_unstaged", SourceShape::Conflict, State::Conflicted,
         [](const W& w, const M& m, Participant&) {
             // Nothing is staged here and the nested conflict is left alone. Drift stays empty
             // although continue is blocked by IndexModified, so a blocker need not have a drift
             // row behind it.
             w.start_conflict(m.id);
             write_file(m.repo / "conflict.txt", "resolved\n");
         },
         {}, false, {Kind::IndexModified}, true, {}},
        {"conflicted_after_its_merge_was_given_up", SourceShape::Conflict, State::Conflicted, nothing,
         {Kind::MergeStateMissing}, false, {Kind::MergeStateMissing}, true, {}},
        {"rolled_back_to_its_before_commit", SourceShape::FastForward, State::RolledBack, nothing, {}, true, {}, true,
         {}},
        {"planned_in_a_rebase", SourceShape::Conflict, State::Planned,
         [](const W&, const M& m, Participant&) {
             // The rebase has to stop halfway, or no foreign operation is left to observe. A
             // failed ASSERT inside this lambda leaves only the lambda; the test body still goes
             // on to observe the member.
             const auto run = qov_test::run_git_in(m.repo, {"rebase", "--apply", "feature"});
             ASSERT_NE(run.exit_code, 0) << "the rebase did not stop";
         },
         {}, false, {}, false, {}},
        {"a_pending_fast_forward_on_another_branch_lists_each_kind_once", SourceShape::FastForward, State::Planned,
         [](const W&, const M& m, Participant& p) {
             // The wrong branch disturbs both the member and its pending action, but BranchChanged
             // may appear just once in each list; a second entry would fail the vector comparison.
             pending_fast_forward(p);
             git_ok(m.repo, {"checkout", "-q", "-b", "elsewhere"});
         },
         {Kind::BranchChanged, Kind::PendingActionAmbiguous}, false,
         {Kind::BranchChanged, Kind::PendingActionAmbiguous}, false,
         {Kind::BranchChanged, Kind::PendingActionAmbiguous}, Outcome::Blocked},
        {"up_to_date_and_missing", SourceShape::UpToDate, State::UpToDate,
         [](const W&, const M& m, Participant&) { fs::remove_all(m.repo); },
         {Kind::RepositoryMissing}, false, {Kind::RepositoryMissing}, true, {}},
        {"planned_and_missing", SourceShape::UpToDate, State::Planned,
         [](const W&, const M& m, Participant&) { fs::remove_all(m.repo); },
         {Kind::RepositoryMissing}, false, {Kind::RepositoryMissing}, false, {Kind::RepositoryMissing}},
        {"missing_with_a_pending_action", SourceShape::FastForward, State::Planned,
         [](const W&, const M& m, Participant& p) {
             // With the repository gone the pending action cannot be judged, so drift gains
             // PendingActionAmbiguous. The blocker lists name RepositoryMissing alone, unlike the
             // row on another branch, where they repeat both kinds.
             pending_fast_forward(p);
             fs::remove_all(m.repo);
         },
         {Kind::RepositoryMissing, Kind::PendingActionAmbiguous}, false, {Kind::RepositoryMissing}, false,
         {Kind::RepositoryMissing}, Outcome::Blocked},
    };
    return table;
}

TEST(VerdictTable, EachRecordedStateAgainstItsLiveSituation) {
    const auto services_ = services();
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        // Each row gets its own workspace, because setups commit, leave merges open or delete the
        // repository, and none of that may reach the next row.
        MergeWorkspace workspace({{"app", c.shape}});
        const auto& member = workspace.member("mem_app");
        // A copy, so the state and result set below change what is handed to the observer and not
        // the workspace's own record.
        Participant participant = workspace.record().participants.at("mem_app");
        // Set before setup runs, so that setup sees the participant in the state under test and
        // can add the matching result or pending action.
        participant.state = c.state;
        c.setup(workspace, member, participant);

        const auto observed = merge::status::observe_participant(services_, workspace.root(), "mem_app", participant);
        // A failure here ends the whole test, so the rows after it are not run; the trace tells
        // which row it was.
        ASSERT_TRUE(observed) << observed.error().message;
        // This row's expected columns are not read: the checks here stand in for them, and the
        // loop moves on before the exact comparisons.
        if (c.name == "planned_in_a_rebase") {
            // The foreign operation is named by its word; what else a stopped rebase shows (a
            // detached HEAD, its index) is ordinary drift beside it.
            const auto foreign = std::ranges::find(observed->drift, Kind::ForeignIntegrationState,
                                                   &merge::model::common::ParticipantDrift::kind);
            ASSERT_NE(foreign, observed->drift.end());
            EXPECT_EQ(foreign->message,
                      "participant 'mem_app' at 'app': finish or abort the unrelated rebase operation before merge "
                      "recovery");
            EXPECT_FALSE(observed->continue_ready);
            EXPECT_FALSE(observed->exact_ready);
            continue;
        }
        // Drift is reduced to its kinds here; the message prefix and expected branch of each row
        // are checked separately below.
        EXPECT_EQ(kinds(observed->drift), c.drift);
        EXPECT_EQ(observed->continue_ready, c.continue_ready);
        EXPECT_EQ(observed->continue_blockers, c.continue_blockers);
        EXPECT_EQ(observed->exact_ready, c.exact_ready);
        EXPECT_EQ(observed->exact_blockers, c.exact_blockers);
        EXPECT_EQ(observed->pending ? std::optional(observed->pending->outcome) : std::nullopt, c.pending);
        for (const auto& row : observed->drift) {
            EXPECT_TRUE(row.message.starts_with("participant 'mem_app' at 'app")) << row.message;
            // The expected branch comes from the record, so it is still main in the row whose live
            // repository sits on elsewhere.
            EXPECT_EQ(row.expected_branch, "main");
        }
    }
}

}  // namespace
}  // namespace merge_status_test
