// Resuming a merge from recovery: the forward observer accepts a recorded forward origin only when
// the live workspace still is what the record says (the owner of a pending action at one of its
// recovery points, every other selected target exactly in its durable state), and leaves the
// reverse origins to their own phase.

#include "forward_support.hpp"

namespace merge_forward_test {
namespace {

using Origin = merge::model::v1::journal::RecoveryOriginStateV1;
using K = a::ObservationKindName;

// One member can fast-forward and the other conflicts, which is enough to build the executing,
// awaiting-resolution and halted origins from the same workspace.
class Recovery : public ForwardTest {
  protected:
    void SetUp() override { workspace({{"a", SourceShape::FastForward}, {"b", SourceShape::Conflict}}); }

    // The record in recovery from `origin` after `shape` put record and repositories in place.
    qov_core::Result<r::BoundExactObservation> observe(Origin origin, const std::function<void(Record&)>& shape) {
        // The shape runs first, as it may change the repositories as well as the rows. State and
        // origin are set after it, so a shape cannot override them, and the record is written and
        // loaded again so that what is observed is bound to the file on disk.
        Record record = ws().record();
        shape(record);
        record.state = OState::RecoveryRequired;
        record.recovery_context = merge::model::v1::journal::RecoveryContextV1{origin};
        write(record);
        const auto at = stored();
        auto forward = runtime();
        return forward.observe(at, request(at, Q::Continue, a::ObservationKind::of(K::Recovery)));
    }

    // Moves the branch and records the commit it reached in one step, so the row and the
    // repository agree.
    void fast_forward_a(Record& record) const {
        auto& a_row = record.participants.at("mem_a");
        a_row.state = PState::FastForwarded;
        a_row.resulting_commit = ws().fast_forward("mem_a");
    }
    // Leaves a real unfinished merge in the repository and describes it in the row: the merge head
    // is the source commit, and the two paths are those the conflict shape produces. An
    // awaiting-resolution origin is accepted only while both sides of this match.
    void conflict_b(Record& record) const {
        auto& b_row = record.participants.at("mem_b");
        ws().start_conflict("mem_b");
        b_row.state = PState::Conflicted;
        b_row.expected_merge_head = b_row.source_commit;
        b_row.conflict_paths = {"conflict.txt", "nested/conflict.txt"};
    }
};

TEST_F(Recovery, AForwardOriginIsVerifiedAgainstTheLiveWorkspace) {
    struct Case {
        std::string name;
        Origin origin;
        std::function<void(Record&)> shape;
        std::optional<std::string> refused_member;  // none: the origin is verified
        std::string message;
    };
    // The accepted cases show which differences between record and repository are allowed. The
    // owner of a pending action may be found before or after its step, while a member without one
    // has to match its row exactly.
    const std::vector<Case> cases{
        {"executing, nothing started", Origin::Executing, [](Record&) {}, std::nullopt, ""},
        {"executing, the owner at its retry point", Origin::Executing,
         [](Record& r) {
             auto& row = r.participants.at("mem_a");
             // The action is recorded but the repository has not been touched, which is the point
             // from which the step can simply be run again.
             row.pending_action = pending(row, merge::model::v1::PreparedIntegration::FastForward{});
         },
         std::nullopt, ""},
        {"executing, the owner's action done exactly", Origin::Executing,
         [this](Record& r) {
             auto& row = r.participants.at("mem_a");
             row.pending_action = pending(row, merge::model::v1::PreparedIntegration::FastForward{});
             // The branch has moved to the source although the row still says planned with an
             // action pending, as after a stop between the Git step and the recording of its
             // outcome.
             ws().fast_forward("mem_a");
         },
         std::nullopt, ""},
        {"executing, the owner moved elsewhere", Origin::Executing,
         [this](Record& r) {
             auto& row = r.participants.at("mem_a");
             row.pending_action = pending(row, merge::model::v1::PreparedIntegration::FastForward{});
             // The extra commit puts the branch at neither the old head nor the source, so the
             // pending action can be neither retried nor taken as done.
             qov_test::commit_file(repo("mem_a"), "elsewhere.txt", "elsewhere\n", "elsewhere");
         },
         "mem_a", "live repository does not exactly match a pending-action recovery point"},
        {"executing, a sibling edited", Origin::Executing,
         [this](Record&) { qov_test::write_file(repo("mem_b") / "README", "edited\n"); }, "mem_b",
         "live participant state does not exactly match the recorded recovery origin"},
        {"awaiting resolution, the conflict in place", Origin::AwaitingResolution,
         [this](Record& r) {
             fast_forward_a(r);
             conflict_b(r);
         },
         std::nullopt, ""},
        {"awaiting resolution, the conflict gone", Origin::AwaitingResolution,
         [this](Record& r) {
             fast_forward_a(r);
             conflict_b(r);
             // Aborting removes the live merge while the row still says conflicted, so the refusal
             // falls on "mem_b" and not on the fast-forwarded sibling.
             qov_test::git_ok(repo("mem_b"), {"merge", "--abort"});
         },
         "mem_b", "live participant state does not exactly match the recorded recovery origin"},
        {"halted on a failure", Origin::Halted,
         [](Record& r) {
             // A halted origin needs the failed row as its owner. The member behind it was not
             // attempted, and both repositories are still where they started.
             auto& a_row = r.participants.at("mem_a");
             a_row.state = PState::Failed;
             a_row.error = merge::model::common::MergeRecordError{ErrorCode::MergeDrift, "moved", std::nullopt};
             r.participants.at("mem_b").state = PState::Unattempted;
         },
         std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The shapes move branches and leave merges behind, so the workspace is built anew for
        // each case. The framework has already called this once before the test body.
        SetUp();
        const auto observed = observe(c.origin, c.shape);
        if (!c.refused_member) {
            ASSERT_TRUE(observed.has_value()) << observed.error().message;
            // The verified origin sits two variants deep: a completed observation, and inside it
            // the origin. Another alternative at either level makes the get throw, which fails the
            // test.
            const auto& completed = std::get<r::CompletedObservation>(observed->fact().value);
            const auto& verified = std::get<a::VerifiedRecoveryOrigin>(completed.value);
            EXPECT_EQ(verified.payload(), c.origin);
            continue;
        }
        ASSERT_FALSE(observed.has_value());
        EXPECT_EQ(observed.error().code, ErrorCode::RecoveryEvidenceMismatch);
        // The error has to name the member that differs, which is not always the owner: in the
        // edited-sibling case it is "mem_b".
        EXPECT_EQ(observed.error().member_id, c.refused_member);
        EXPECT_EQ(bare(observed.error().message), c.message);
    }
}

// These records do not describe the repositories built by the set-up, and they need not: the
// origin alone decides the refusal.
TEST_F(Recovery, AReverseOriginBelongsToItsOwnPhase) {
    // The fixture's own records of a merge stopped while rolling back or preserving.
    Record preserving = qov_test::merge_fixture::valid_record("preserving");
    // The preserving record is turned into a recovery here, whereas the other fixture record is
    // already in that state and is used as it is.
    preserving.state = OState::RecoveryRequired;
    preserving.recovery_context = merge::model::v1::journal::RecoveryContextV1{Origin::Preserving};
    for (const auto& record : {qov_test::merge_fixture::valid_record("recovery_required"), preserving}) {
        write(record);
        const auto at = stored();
        auto forward = runtime();
        const auto observed = forward.observe(at, request(at, Q::Continue, a::ObservationKind::of(K::Recovery)));
        ASSERT_FALSE(observed.has_value());
        EXPECT_EQ(observed.error().code, ErrorCode::MergePhaseUnsupported);
        EXPECT_EQ(observed.error().message,
                  "reverse-lifecycle recovery verification is owned by the preservation/rollback phase");
    }
    // Neither record led to a call on the counted Git backend, so the refusal comes before any
    // look at the repositories.
    EXPECT_EQ(git_->total(), 0);
}

}  // namespace
}  // namespace merge_forward_test
