// The forward runtime's routing: reverse-lifecycle observations are refused and reverse or archive
// actions fail without a Git call, an action under a lease of another root fails and touches
// nothing, the continue preflight runs once per invocation (and again after it failed) and never
// for a start, a participant whose action failed still counts as executed by this invocation,
// finalization observations reach the finalization observer, and a publication action reaches the
// publication step, which proves it against the record first. The repositories its observations
// open stay open between them, see every change made by hand, and go once an action writes them.

#include "forward_support.hpp"
#include "support/way_out.hpp"

#include <gmock/gmock.h>

#include "git/status_reuse.hpp"
#include "support/temp_dir.hpp"
#include "workspace_ops/merge/v1_lifecycle/lease.hpp"

namespace merge_forward_test {
namespace {

using ::testing::HasSubstr;
using K = a::ObservationKindName;
using Failed = a::ExecutionDiagnostic::Failed;

class Runtime : public ForwardTest {
  protected:
    void SetUp() override {
        workspace({{"a", SourceShape::FastForward}, {"b", SourceShape::FastForward}});
        write(ws().record());
    }
    store::V1MutationLease lease() const { return store::V1MutationLease::acquire_in(services_, root()).value(); }
};

TEST_F(Runtime, ReverseLifecycleObservationsAreRefusedWithoutAGitCall) {
    const auto at = stored();
    auto forward = runtime();
    for (const auto kind : {K::PreservationEntry, K::PreservationCursor, K::RollbackEntry, K::RollbackCursor, K::Archive}) {
        const auto observed = forward.observe(at, request(at, Q::Abort, a::ObservationKind::of(kind)));
        ASSERT_FALSE(observed.has_value()) << static_cast<int>(kind);
        EXPECT_EQ(observed.error().code, ErrorCode::MergePhaseUnsupported);
        EXPECT_EQ(observed.error().message, "v1 forward runtime received an unsupported reverse-lifecycle observation");
    }
    EXPECT_EQ(git_->total(), 0);
}

TEST_F(Runtime, FinalizationObservationsGoToTheFinalizationObserver) {
    // Nothing has settled yet: each finalization observation finds the first participant unsettled.
    const auto at = stored();
    auto forward = runtime();
    for (const auto kind : {K::ParticipantsComplete, K::Acceptance, K::Publication}) {
        const auto observed = forward.observe(at, request(at, Q::ResumeStart, a::ObservationKind::of(kind)));
        ASSERT_FALSE(observed.has_value()) << static_cast<int>(kind);
        EXPECT_EQ(observed.error().code, ErrorCode::MergeDrift);
        EXPECT_EQ(observed.error().member_id, "mem_a");
        EXPECT_EQ(bare(observed.error().message), "durable participant outcome is not successful and settled");
    }
}

TEST_F(Runtime, ActionsItDoesNotOwnOrCannotCoverFailWithoutAGitCall) {
    const auto at = stored();
    const auto held = lease();
    const auto& row = at.record.participants.at("mem_a");
    const a::PhysicalActionKind participant{a::PhysicalActionKind::Participant{
        "mem_a", pending(row, merge::model::v1::PreparedIntegration::FastForward{})}};
    merge::model::v1::journal::PendingRollbackActionV1 rollback;

    // A lease taken for another workspace root.
    qov_test::TempDir elsewhere;
    qov_test::init_repo(elsewhere.path());
    auto taken = store::V1MutationLease::acquire_in(services_, elsewhere.path());
    ASSERT_TRUE(taken.has_value()) << taken.error().message;
    const auto other = std::move(*taken);

    const std::vector<RefusedAction> cases{
        {"rollback", &held, {a::PhysicalActionKind::Rollback{rollback}}, ErrorCode::MergePhaseUnsupported,
         "v1 forward runtime received a reverse or archive physical action"},
        {"archive", &held, {a::PhysicalActionKind::Archive{}}, ErrorCode::MergePhaseUnsupported,
         "v1 forward runtime received a reverse or archive physical action"},
        {"participant under another root's lease", &other, participant, ErrorCode::MergeRecoveryRequired,
         "v1 forward action is outside the retained mutation lease"},
        {"publication under another root's lease", &other,
         {a::PhysicalActionKind::Publication{a::PublicationPhysicalAction::EvidenceCommit}},
         ErrorCode::MergeRecoveryRequired, "v1 forward action is outside the retained mutation lease"},
    };
    const std::string before = reflog("mem_a");
    git_->calls.clear();
    for (const auto& c : cases) {
        auto forward = runtime();
        const auto diagnostic = forward.execute(*c.lease, at, c.action);
        const auto* failed = std::get_if<Failed>(&diagnostic.value);
        ASSERT_NE(failed, nullptr) << c.name;
        EXPECT_EQ(failed->code, c.code) << c.name;
        EXPECT_EQ(failed->message, c.message) << c.name;
        EXPECT_FALSE(failed->detail) << c.name;
        EXPECT_TRUE(forward.executed_members().empty()) << c.name;
    }
    EXPECT_EQ(git_->total(), 0);
    EXPECT_EQ(reflog("mem_a"), before);
}

TEST_F(Runtime, APublicationActionIsHandedToThePublicationStepWhichProvesItFirst) {
    // An executing record has no publication yet: the step refuses before looking at the root.
    const auto at = stored();
    auto forward = runtime();
    const auto diagnostic =
        forward.execute(lease(), at, {a::PhysicalActionKind::Publication{a::PublicationPhysicalAction::WriteLock}});
    const auto* failed = std::get_if<Failed>(&diagnostic.value);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->code, ErrorCode::MergeRecordUnreadable);
    EXPECT_EQ(failed->message, "publication progress is missing");
    EXPECT_EQ(git_->total(), 0);
}

TEST_F(Runtime, TheContinuePreflightRunsOncePerInvocationAndAgainAfterItFailed) {
    const auto at = stored();
    const auto prepare_a = [&](ForwardRuntime& forward, Q asked) {
        return forward.observe(at, request(at, asked, a::ObservationKind::participant_preparation("mem_a")));
    };
    const auto dirty_b = [&] { qov_test::write_file(repo("mem_b") / "README", "edited meanwhile\n"); };
    const auto clean_b = [&] { qov_test::git_ok(repo("mem_b"), {"checkout", "--", "README"}); };

    // A start never looks at the siblings.
    dirty_b();
    auto start = runtime();
    ASSERT_TRUE(prepare_a(start, Q::ResumeStart).has_value());
    EXPECT_FALSE(start.continue_preflight_done());

    auto forward = runtime();
    const auto refused = prepare_a(forward, Q::Continue);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::MergeDrift);
    EXPECT_EQ(refused.error().member_id, "mem_b");
    EXPECT_EQ(qov_test::without_way_out(bare(refused.error().message)),
              "participant is not ready to continue; blockers: [WorktreeModified]");
    EXPECT_FALSE(forward.continue_preflight_done());

    // The next preparation of the same invocation runs the preflight again, and passes.
    clean_b();
    const auto prepared = prepare_a(forward, Q::Continue);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    const auto& completed = std::get<r::CompletedObservation>(prepared->fact().value);
    EXPECT_TRUE(std::holds_alternative<r::ParticipantFact::PreparedAction>(std::get<r::ParticipantFact>(completed.value).value));
    EXPECT_TRUE(forward.continue_preflight_done());

    // Once passed, it is not run again in this invocation.
    dirty_b();
    EXPECT_TRUE(prepare_a(forward, Q::Continue).has_value());
}

// A preparation scans the participant's worktree once: the planner's own clean-worktree check
// takes the observation's scan. The next observation scans again and sees a hand edit.
TEST_F(Runtime, APreparationScansTheWorktreeOnceAndTheNextOneAfresh) {
    const auto at = stored();
    auto forward = runtime();
    const auto prepare_a = [&] {
        return forward.observe(at, request(at, Q::ResumeStart, a::ObservationKind::participant_preparation("mem_a")));
    };
    const auto prepared = prepare_a();
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    const auto& completed = std::get<r::CompletedObservation>(prepared->fact().value);
    EXPECT_TRUE(std::holds_alternative<r::ParticipantFact::PreparedAction>(std::get<r::ParticipantFact>(completed.value).value));
    EXPECT_EQ(git::StatusReuse::reused(), 1u);

    qov_test::write_file(repo("mem_a") / "README", "MEMBER a\n");
    const auto again = prepare_a();
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_TRUE(std::holds_alternative<a::BoundAmbiguityEvidence>(again->fact().value));
    EXPECT_EQ(git::StatusReuse::reused(), 0u);
}

// The repositories one observation opened stay open for the next one of the same invocation,
// which still reads refs, merge state, the index and the worktree afresh: a change made by hand in
// between gives the answer a fresh runtime gives, and once undone the participant prepares again.
TEST_F(Runtime, AKeptRepositorySeesWhatChangedByHandBetweenTwoObservations) {
    const auto at = stored();
    const fs::path member = repo("mem_a");
    const std::string before = head("mem_a");
    std::string same_size = qov_test::read_file(member / "README");
    same_size[0] = same_size[0] == 'X' ? 'Y' : 'X';
    struct Change {
        std::string name;
        std::function<void()> change;
    };
    const std::vector<Change> changes{
        {"branch moved", [&] { qov_test::git_ok(member, {"commit", "-q", "--allow-empty", "-m", "by hand"}); }},
        // Within the second of the first reading: the stat data alone would not tell.
        {"file edited with the same size", [&] { qov_test::write_file(member / "README", same_size); }},
        {"index rewritten without an entry", [&] { qov_test::git_ok(member, {"rm", "-q", "--cached", "README"}); }},
        {"merge state written", [&] { qov_test::write_file(member / ".git" / "MERGE_HEAD", before + "\n"); }},
    };
    const auto prepare_a = [&](ForwardRuntime& forward) {
        return forward.observe(at, request(at, Q::ResumeStart, a::ObservationKind::participant_preparation("mem_a")));
    };
    const auto prepared = [](const qov_core::Result<r::BoundExactObservation>& seen) {
        const auto* completed = std::get_if<r::CompletedObservation>(&seen->fact().value);
        return completed != nullptr && std::holds_alternative<r::ParticipantFact::PreparedAction>(
                                           std::get<r::ParticipantFact>(completed->value).value);
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        auto forward = runtime();
        const auto first = prepare_a(forward);
        ASSERT_TRUE(first.has_value()) << first.error().message;
        ASSERT_TRUE(prepared(first));
        EXPECT_GE(forward.kept_repositories(), 1u) << "the participant's repository is kept";

        c.change();
        const auto kept = prepare_a(forward);
        auto fresh_runtime = runtime();
        const auto fresh = prepare_a(fresh_runtime);
        ASSERT_TRUE(kept.has_value()) << kept.error().message;
        ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
        EXPECT_TRUE(std::holds_alternative<a::BoundAmbiguityEvidence>(kept->fact().value));
        EXPECT_TRUE(std::holds_alternative<a::BoundAmbiguityEvidence>(fresh->fact().value));

        fs::remove(member / ".git" / "MERGE_HEAD");
        qov_test::git_ok(member, {"reset", "-q", "--hard", before});
        const auto undone = prepare_a(forward);
        ASSERT_TRUE(undone.has_value()) << undone.error().message;
        EXPECT_TRUE(prepared(undone)) << "undone, the participant prepares as before";
    }
}

// An action writes its participant through a repository of its own, whatever it then reports: the
// kept one of that participant goes, the others stay.
TEST_F(Runtime, AnActionDropsTheKeptRepositoryOfItsParticipantOnly) {
    const auto at = stored();
    auto forward = runtime();
    for (const std::string id : {"mem_a", "mem_b"}) {
        const auto seen = forward.observe(at, request(at, Q::ResumeStart, a::ObservationKind::participant_preparation(id)));
        ASSERT_TRUE(seen.has_value()) << seen.error().message;
    }
    const std::size_t kept = forward.kept_repositories();
    ASSERT_GE(kept, 2u);
    const auto& row = at.record.participants.at("mem_a");
    // The record holds no pending action, so the action fails, after which it has still run.
    forward.execute(lease(), at,
                    {a::PhysicalActionKind::Participant{"mem_a", pending(row, merge::model::v1::PreparedIntegration::FastForward{})}});
    EXPECT_EQ(forward.kept_repositories(), kept - 1);
}

TEST_F(Runtime, AParticipantWhoseActionFailedStillCountsAsExecutedByThisInvocation) {
    // The record holds no pending action, so the one the engine names no longer matches it.
    const auto at = stored();
    const auto& row = at.record.participants.at("mem_a");
    auto forward = runtime();
    const auto diagnostic = forward.execute(
        lease(), at,
        {a::PhysicalActionKind::Participant{"mem_a", pending(row, merge::model::v1::PreparedIntegration::FastForward{})}});
    const auto* failed = std::get_if<Failed>(&diagnostic.value);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(bare(failed->message), "persisted participant action no longer matches its execution authority");
    EXPECT_EQ(forward.executed_members(), (std::set<std::string>{"mem_a"}));
}

}  // namespace
}  // namespace merge_forward_test
