// The proof that a prepared record differs from the stored one in exactly what its transition
// owns, and the gate that runs the reducers: the lease first, then the reducer, then the proof.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "git/backend.hpp"
#include "operation/operation_services.hpp"
#include "support/git_fixture.hpp"
#include "support/model_error_print.hpp"
#include "transition_records.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/prepare.hpp"

// Named, so that no helper meets another test file's in a unity build.
namespace known_diff_test {

using namespace transition_records;
namespace fs = std::filesystem;
namespace transition = merge::v1_lifecycle::transition;
using qov_core::ErrorCode;
using transition::TransitionEffect;

// Whole messages are compared, prefix included. The two constants differ only in "record" against
// "participant", which is how the tests below tell which of the two levels refused a change.
const std::string immutable_record = "v1 transition effect rejected: immutable record data changed";
const std::string immutable_participant = "v1 transition effect rejected: immutable participant data changed";

// An awaiting merge resumed: kind 0 changes the operation state only.
Record resumed(Record source) {
    // Both assignments are needed: the state alone would be refused for not installing the current
    // writer version. The literal must equal the version that the transition installs, because a
    // Prepare test compares this whole record with a prepared one.
    source.state = OperationState::Executing;
    source.writer_version = "1.0.12";
    return source;
}

TEST(KnownDiff, EqualSetsOnlyNeitherMoreNorFewer) {
    const Record source = executing();
    Record next = source;
    next.participants.at("mem_app") = app_fast_forwarded();
    // For mem_app this effect expects exactly two differences, the member's pending action and its
    // outcome, as the expected set in the messages below shows.
    const auto effect = TransitionEffect::participant(9, "mem_app");
    EXPECT_TRUE(effect.verify_known_diff(source, next).has_value());

    // Built on the accepted record, so the drift entry is the only surplus: the actual set has
    // three entries against two expected.
    Record more = next;
    more.operation_drift.push_back({merge::model::common::OperationDriftKind::BaselineLockChanged, "lock moved"});
    auto refused = effect.verify_known_diff(source, more);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(refused.error().message,
              R"(v1 transition effect rejected: transition effect mismatch: actual={Participant { member_id: "mem_app", field: PendingAction }, Participant { member_id: "mem_app", field: Outcome }, OperationDrift}, expected={Participant { member_id: "mem_app", field: PendingAction }, Participant { member_id: "mem_app", field: Outcome }})");

    // An outcome that leaves every outcome field as it was changes the pending action alone.
    Record fewer = source;
    // Built on the source, not on the accepted record, so the outcome stays as it was and the
    // actual set holds one of the two expected entries.
    fewer.participants.at("mem_app").pending_action.reset();
    refused = effect.verify_known_diff(source, fewer);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              R"(v1 transition effect rejected: transition effect mismatch: actual={Participant { member_id: "mem_app", field: PendingAction }}, expected={Participant { member_id: "mem_app", field: PendingAction }, Participant { member_id: "mem_app", field: Outcome }})");
}

TEST(KnownDiff, TheWriterVersionIsInstalledAndNeverCounted) {
    Record older = fx::valid_record("awaiting_resolution");
    older.writer_version = "1.0.9";
    const auto effect = TransitionEffect::record(0);
    // Two fields differ here, the state and the writer version (1.0.9 to 1.0.12), yet an effect
    // that owns only the state accepts the pair. The version is therefore checked on its own and
    // left out of the compared set.
    EXPECT_TRUE(effect.verify_known_diff(older, resumed(older)).has_value()) << "a record of an older writer";

    Record stale = resumed(older);
    // Puts the old version back over a correct state change, so only the version check can refuse.
    // A record that keeps its old writer version is not accepted merely because nothing else is
    // wrong.
    stale.writer_version = "1.0.9";
    const auto refused = effect.verify_known_diff(older, stale);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "v1 transition effect rejected: transition did not install the current writer version");
}

TEST(KnownDiff, ImmutableDataChangedOnce) {
    const Record source = fx::valid_record("awaiting_resolution");
    const auto effect = TransitionEffect::record(0);
    // Each change is laid over an otherwise valid resume, so a refusal can only come from that one
    // change. A new immutable record field needs its own entry here to be covered.
    const std::vector<std::pair<std::string, std::function<void(Record&)>>> record_changes = {
        {"schema", [](Record& r) { r.schema = "qov.merge-operation/v2"; }},
        {"record_schema_version", [](Record& r) { r.record_schema_version = 2; }},
        {"workspace_id", [](Record& r) { r.workspace_id = "ws_other"; }},
        {"merge_id", [](Record& r) { r.merge_id = "mrg_02"; }},
        {"operation_id", [](Record& r) { r.operation_id = "op_other"; }},
        {"source_ref", [](Record& r) { r.source_ref = "other"; }},
        {"mode", [](Record& r) { r.mode = merge::model::lifecycle::MergeExecutionMode::NoFf; }},
        {"created_at", [](Record& r) { r.created_at = "1"; }},
        {"baseline", [](Record& r) { r.baseline.lock_sha256 = std::string(64, '0'); }},
        {"selected_targets", [](Record& r) { r.selected_targets.push_back("mem_lib"); }},
        {"unknown_fields", [](Record& r) { r.unknown_fields.emplace("zz_extra", qov_core::yaml::Value(std::string("x"))); }},
        {"participant_id", [](Record& r) {
             // The row is copied before the erase, which would destroy it. The same row returns
             // under another key, so the number of participants and the row's contents stay equal
             // and only the member id differs; that counts as a change of the record, not of a
             // participant.
             auto row = r.participants.at("mem_app");
             r.participants.erase("mem_app");
             r.participants.emplace("mem_apq", row);
         }},
    };
    for (const auto& [name, change] : record_changes) {
        SCOPED_TRACE(name);
        Record next = resumed(source);
        change(next);
        const auto refused = effect.verify_known_diff(source, next);
        // An ASSERT leaves the whole test function, so the first change that is wrongly accepted
        // ends the loop and later entries do not run; the trace names the entry.
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, ErrorCode::MergeRecoveryRequired);
        EXPECT_EQ(refused.error().message, immutable_record);
    }
    // These change fields inside one row while its key stays, and so expect the participant
    // message instead of the record one.
    const std::vector<std::pair<std::string, std::function<void(ParticipantRow&)>>> participant_changes = {
        {"path", [](ParticipantRow& p) { p.path = "other"; }},
        {"target_kind", [](ParticipantRow& p) { p.target_kind = merge::model::lifecycle::MergeTargetKind::Root; }},
        {"target_branch", [](ParticipantRow& p) { p.target_branch = "other"; }},
        {"before_commit", [](ParticipantRow& p) { p.before_commit = std::string(40, '9'); }},
        {"source_commit", [](ParticipantRow& p) { p.source_commit = std::string(40, '9'); }},
        {"commit_message", [](ParticipantRow& p) { p.commit_message += "x"; }},
        {"unknown_fields", [](ParticipantRow& p) { p.unknown_fields.emplace("zz_extra", qov_core::yaml::Value(std::string("x"))); }},
    };
    for (const auto& [name, change] : participant_changes) {
        SCOPED_TRACE(name);
        Record next = resumed(source);
        change(next.participants.at("mem_app"));
        const auto refused = effect.verify_known_diff(source, next);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message, immutable_participant);
    }
}

// Gives the tests a real workspace on disk, because prepare takes a lease acquired on a root and a
// record whose path is checked against it.
class Prepare : public qov_test::GitTest {
  protected:
    void SetUp() override {
        // Canonical, so the root holds no symbolic links; the second root in the lease test is
        // made the same way, and path comparisons start from the same form.
        ws_ = fs::canonical(repo_with_commit("ws"));
        services_ = qov_core::operation::OperationServices::native();
    }

    StoredV1Record stored_at(const fs::path& root, const Record& record) const {
        // The file name comes from the merge id: mrg_01 gives .qov/merge/mrg_01.yaml under the
        // root.
        const auto path = root / ".qov" / "merge" / (record.merge_id + ".yaml");
        fs::create_directories(path.parent_path());
        // One text is both written to disk and parsed, so the stored record and the file it names
        // start out equal. A failed parse throws from value() and fails the test.
        const auto text = merge_lifecycle_test::OpenRecordFiles::text_of(record);
        qov_test::write_file(path, text);
        return StoredV1Record::from_open_bytes_in(services_, root, path, text).value();
    }
    merge::v1_lifecycle::store::V1MutationLease lease_of(const fs::path& root) const {
        return merge::v1_lifecycle::store::V1MutationLease::acquire_in(services_, root).value();
    }

    fs::path ws_;
    qov_core::operation::OperationServices services_;
};

TEST_F(Prepare, TheLeaseMustCoverTheRecordBeforeAnyReducerRuns) {
    // ResumeExecution from executing is refused by its reducer: the lease refusal comes first.
    const auto stored = stored_at(ws_, executing());
    const auto other = fs::canonical(repo_with_commit("other"));
    // Only the path of the copy is changed; its record and digest stay as they were, so nothing
    // but the path can cause the refusal.
    StoredV1Record outside = stored;
    outside.record_path = other / ".qov" / "merge" / "mrg_01.yaml";
    const auto other_lease = lease_of(other);
    const auto own_lease = lease_of(ws_);
    // The cases hold references, so the leases and stored records must be locals that outlive the
    // array. They cover both ways to mismatch: a lease on the wrong root, and the right lease with
    // a record path beneath another root.
    const struct {
        const char* name;
        const merge::v1_lifecycle::store::V1MutationLease& lease;
        const StoredV1Record& stored;
    } cases[] = {{"lease of another root", other_lease, stored}, {"record path outside the root", own_lease, outside}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused =
            transition::prepare(c.lease, c.stored, {transition::OperationTransition{transition::ResumeExecution{}}});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, ErrorCode::MergeRecoveryRequired);
        EXPECT_EQ(refused.error().message, "v1 transition rejected: mutation lease does not cover the checked record");
    }
}

TEST_F(Prepare, AReducerResultIsCheckedAndCarriesTheSourceDigest) {
    Record older = fx::valid_record("awaiting_resolution");
    older.writer_version = "1.0.9";
    const auto stored = stored_at(ws_, older);
    const auto lease = lease_of(ws_);
    const auto prepared =
        transition::prepare(lease, stored, {transition::OperationTransition{transition::ResumeExecution{}}});
    ASSERT_TRUE(prepared.has_value()) << prepared.error().debug();
    // Comparing whole records shows that the reducer changed the state, that the current version
    // replaced 1.0.9, and that nothing else moved.
    EXPECT_EQ(prepared->record.record(), resumed(older));
    EXPECT_EQ(prepared->effect, TransitionEffect::record(0));
    // The digest is the one of the stored source, not of the new record, so the result still names
    // the bytes it was computed from.
    EXPECT_EQ(prepared->source_sha256, stored.source_sha256);

    // A reducer refusal comes back unchanged, and the stored record is as it was.
    const auto refused = transition::prepare(lease, stored, {transition::OperationTransition{transition::Halt{}}});
    // The same lease and stored record serve a second prepare, so the first call used up neither
    // of them.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "v1 transition predecessor or authority mismatch");
    EXPECT_EQ(stored.record, older);
}

}  // namespace known_diff_test
