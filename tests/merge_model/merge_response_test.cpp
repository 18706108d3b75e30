/*
 * Checks how a stored merge record becomes rows, counts and protocol answers. The tests of rows,
 * answers and projections load a named record from the merge fixture, change a few fields and pass
 * it to record_rows, to_v1_response or the record_projection functions. The helper three_targets
 * supplies a shared starting record, and counts_of flattens a block of counts so that one
 * comparison covers it. The last test builds its block by hand and pins the encoded bytes.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cbor/cbor.hpp"
#include "support/hex.hpp"
#include "support/merge_record_fixture.hpp"
#include "workspace_ops/merge/response/record_projection.hpp"
#include "workspace_ops/merge/model/record_rows.hpp"
#include "workspace_ops/merge/response/responses.hpp"

namespace {

namespace fx = qov_test::merge_fixture;
namespace merge = qov_core::workspace_ops::merge;
namespace msg = qov_core::protocol::messages;
namespace lifecycle = merge::model::lifecycle;
namespace journal = merge::model::v1::journal;
using merge::model::v1::acceptance::MemberAcceptanceV1;
using merge::response::record_rows;
using Record = fx::Record;

qov_core::operation::OperationContext context() { return fx::merge_context(); }

// Three selected targets: mem_app and the root merged, mem_lib conflicted.
Record three_targets() {
    // mem_lib starts as a copy of the merged mem_app and is turned into a conflict: it loses its
    // resulting commit and expects its source commit as merge head.
    Record r = fx::valid_record("accepted_with_root");
    auto lib = r.participants.at("mem_app");
    lib.path = "libs/core";
    lib.state = lifecycle::ParticipantState::Conflicted;
    lib.resulting_commit.reset();
    lib.expected_merge_head = lib.source_commit;
    r.participants.emplace("mem_lib", lib);
    // The root is listed last although @root sorts before mem_app in byte order, so rows that
    // followed the map order instead of this list would fail the tests.
    r.selected_targets = {"mem_app", "mem_lib", "@root"};
    return r;
}

// The order here gives the expected vectors their meaning: total is at index 0, merged at 4 and
// conflicted at 5. So {3, 0, 0, 0, 2, 1, ...} reads as three targets, two merged and one
// conflicted.
std::vector<std::int64_t> counts_of(const msg::MergeParticipantCounts& c) {
    return {c.total,  c.planned,     c.up_to_date, c.fast_forwarded, c.merged, c.conflicted,
            c.failed, c.unattempted, c.continued,  c.aborted,        c.rolled_back};
}

TEST(MergeRecordRows, CountsAndRowsFollowTheSelectedTargets) {
    const Record r = three_targets();
    auto rows = record_rows(r.selected_targets, r.participants, r.publication, r.source_ref);
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    EXPECT_EQ(counts_of(rows->counts), (std::vector<std::int64_t>{3, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0}));
    ASSERT_EQ(rows->participants.size(), 3u);
    EXPECT_EQ(rows->participants[0], r.participants.at("mem_app").to_protocol("mem_app", "feature"));
    EXPECT_EQ(rows->participants[1].member_id, "mem_lib");
    EXPECT_EQ(rows->participants[2].member_id, "@root");
    EXPECT_FALSE(rows->preservation.has_value());
    EXPECT_EQ(rows->publication_step, lifecycle::PublicationStep::PreparingCandidate);

    // A participant that is not selected is neither counted nor shown.
    const std::vector<std::string> only_app{"mem_app"};
    // With no publication passed in there is no step to report, so publication_step must be empty.
    auto fewer = record_rows(only_app, r.participants, std::nullopt, r.source_ref);
    ASSERT_TRUE(fewer.has_value());
    EXPECT_EQ(counts_of(fewer->counts), (std::vector<std::int64_t>{1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(fewer->publication_step.has_value());

    // mem_app is known, yet the one unknown id refuses the whole call. The caller gets an error
    // that names the id, not a shorter list.
    const std::vector<std::string> missing{"mem_app", "mem_new"};
    auto refused = record_rows(missing, r.participants, r.publication, r.source_ref);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, qov_core::ErrorCode::MergeRecordUnreadable);
    EXPECT_EQ(refused.error().message, "merge record is missing participant 'mem_new'");
}

TEST(MergeRecordRows, PreservationRowsInTargetOrderThenThePublicationRoot) {
    Record r = three_targets();
    r.participants.at("mem_lib").preservation = {{"refs/qov/merge/mrg_01/mem_lib/head", fx::app_before, "stash_mrg_01",
                                                  fx::app_source, std::nullopt, std::nullopt}};
    // This evidence fills only its last two fields, which do not reach the protocol row. The row
    // for mem_app still appears, with four nulls after its id and path.
    r.participants.at("mem_app").preservation = {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, fx::app_result,
                                                  fx::app_result}};
    // The root's evidence is held by the publication and not by a participant; its row is expected
    // after those of the targets.
    r.publication->root_preservation = {{"refs/qov/merge/mrg_01/root/head", fx::root_result, std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt}};
    auto rows = record_rows(r.selected_targets, r.participants, r.publication, r.source_ref);
    ASSERT_TRUE(rows.has_value());
    const std::vector<msg::MergePreservation> expected{
        {"mem_app", "apps/web", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"mem_lib", "libs/core", "refs/qov/merge/mrg_01/mem_lib/head", fx::app_before, "stash_mrg_01", fx::app_source},
        {"@root", ".", "refs/qov/merge/mrg_01/root/head", fx::root_result, std::nullopt, std::nullopt},
    };
    EXPECT_EQ(rows->preservation, expected);

    // The publication root's row alone, with no root participant.
    Record lone = fx::valid_record("accepted");
    lone.publication->root_preservation = {{"refs/qov/merge/mrg_01/root/head", fx::root_result, {}, {}, {}, {}}};
    auto root_only = record_rows(lone.selected_targets, lone.participants, lone.publication, lone.source_ref);
    ASSERT_TRUE(root_only.has_value());
    // One row is enough to make the list present. Where nothing was preserved, as in the first
    // test, it is absent and not an empty list.
    ASSERT_TRUE(root_only->preservation.has_value());
    ASSERT_EQ(root_only->preservation->size(), 1u);
    EXPECT_EQ(root_only->preservation->front().member_id, "@root");
    EXPECT_EQ(root_only->preservation->front().path, ".");
}

TEST(MergeResponses, StatusFollowsTheRecordState) {
    using S = lifecycle::OperationState;
    using A = msg::AggregateStatus;
    // Nine states fold into five statuses, so a status alone cannot tell Halted from
    // RecoveryRequired: both are Failed. An aborted merge is Noop, the status that the idle answer
    // carries too.
    const std::vector<std::pair<S, A>> table{
        {S::Executing, A::Accepted},     {S::Finalizing, A::Accepted},      {S::Preserving, A::Accepted},
        {S::RollingBack, A::Accepted},   {S::AwaitingResolution, A::Conflicted}, {S::Halted, A::Failed},
        {S::RecoveryRequired, A::Failed}, {S::Completed, A::Ok},            {S::Aborted, A::Noop}};
    for (const auto& [state, status] : table) EXPECT_EQ(merge::response::status_of(state), status) << static_cast<int>(state);
}

TEST(MergeResponses, IdleAnswerIsEmpty) {
    auto idle = merge::response::idle_status_response(context());
    ASSERT_TRUE(idle.has_value()) << idle.error().message;
    EXPECT_EQ(idle->envelope.meta.aggregate_status, msg::AggregateStatus::Noop);
    EXPECT_EQ(idle->envelope.meta.action, msg::ActionKind::Merge);
    EXPECT_EQ(idle->envelope.meta.request_id, "req1");
    EXPECT_EQ(idle->envelope.meta.operation_id, "op_req1");
    EXPECT_EQ(idle->state, msg::MergeOperationState::Idle);
    EXPECT_FALSE(idle->open);
    EXPECT_FALSE(idle->merge_id || idle->preservation || idle->publication_step || idle->record || idle->crash_recovery);
    // Eleven zeros, one for each number that counts_of lists; a count added there changes this
    // length too.
    EXPECT_EQ(counts_of(idle->counts), std::vector<std::int64_t>(11, 0));

    // The request meta echoed back carries nothing but id, schema version and attribution.
    const msg::RequestMeta meta = merge::response::context_meta(context());
    EXPECT_EQ(meta, (msg::RequestMeta{"req1", "1", {}, {}, {}, {}, {}, {}, {}}));
}

TEST(MergeResponses, AnOpenRecordAnswersWithItsRowsAndProjection) {
    Record r = three_targets();
    r.state = lifecycle::OperationState::AwaitingResolution;
    r.operation_drift = {{merge::model::common::OperationDriftKind::BaselineLockChanged, "lock changed"}};
    auto answer = merge::response::to_v1_response(r, context());
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Conflicted);
    EXPECT_EQ(answer->merge_id, "mrg_01");
    EXPECT_EQ(answer->state, msg::MergeOperationState::AwaitingResolution);
    EXPECT_TRUE(answer->open);
    EXPECT_EQ(counts_of(answer->counts), (std::vector<std::int64_t>{3, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(answer->repos.size(), 3u);
    ASSERT_EQ(answer->operation_drift.size(), 1u);
    EXPECT_EQ(answer->operation_drift[0].message, "lock changed");
    EXPECT_FALSE(answer->preservation.has_value());
    // The answer carries the step as a number: 2 is PreparingCandidate, which the first test reads
    // from the same record.
    EXPECT_EQ(answer->publication_step, 2);
    ASSERT_TRUE(answer->record.has_value());
    EXPECT_EQ(answer->record->record_version, 1);
    EXPECT_FALSE(answer->record->archived);
    EXPECT_FALSE(answer->record->terminal_outcome.has_value());
    ASSERT_TRUE(answer->record->acceptance.has_value());
    EXPECT_EQ(answer->record->acceptance->kind, msg::MergeAcceptanceKind::installed);
    EXPECT_FALSE(answer->record->recovery.has_value());
    EXPECT_FALSE(answer->crash_recovery.has_value());

    // An id without a participant gives the same refusal as in record_rows, and no partial answer.
    r.selected_targets.push_back("mem_new");
    auto refused = merge::response::to_v1_response(r, context());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "merge record is missing participant 'mem_new'");

    // A record that is still executing has a record part in its answer, but no acceptance in it
    // yet.
    auto executing = merge::response::to_v1_response(fx::valid_record("executing"), context());
    ASSERT_TRUE(executing.has_value());
    EXPECT_EQ(executing->envelope.meta.aggregate_status, msg::AggregateStatus::Accepted);
    EXPECT_FALSE(executing->record->acceptance.has_value());
}

TEST(MergeResponses, RecoveryPositionSaysWhereTheMergeResumes) {
    struct Case {
        std::string name;
        std::string base;
        journal::RecoveryOriginStateV1 origin;
        msg::MergeRecoveryPosition expected;
    };
    // The three Finalizing cases share the origin and differ in how far the record got. Before a
    // candidate the second and last numbers are 1 and 5, with one they are 2 and 6, and after the
    // composition 6 and 8. So the origin alone does not fix the position; what the record already
    // holds counts too.
    const std::vector<Case> cases{
        {"finalizing_after_composition", "completed", journal::RecoveryOriginStateV1::Finalizing, {3, 6, 14, 8}},
        {"finalizing_with_candidate", "candidate", journal::RecoveryOriginStateV1::Finalizing, {3, 2, 14, 6}},
        {"finalizing_before_candidate", "accepted", journal::RecoveryOriginStateV1::Finalizing, {3, 1, 14, 5}},
        {"executing_with_pending_action", "executing", journal::RecoveryOriginStateV1::Executing, {0, 0, 14, 0}},
        {"awaiting_resolution", "awaiting_resolution", journal::RecoveryOriginStateV1::AwaitingResolution, {1, 0, 14, 2}},
        {"rolling_back", "recovery_required", journal::RecoveryOriginStateV1::RollingBack, {5, 1, 14, 11}},
        {"preserving", "preserving", journal::RecoveryOriginStateV1::Preserving, {4, 1, 14, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record r = fx::valid_record(c.base);
        // The state is overwritten whatever the base was, so even the completed record is placed
        // by the origin it is given.
        r.state = lifecycle::OperationState::RecoveryRequired;
        r.recovery_context = journal::RecoveryContextV1{c.origin};
        EXPECT_EQ(merge::model::record_projection::recovery_position(r), c.expected);
    }
    Record halted = fx::valid_record("executing");
    // Without its pending action an executing merge resumes at point 1. The state stays as the
    // fixture has it, which shows that a recovery context gives a position even outside
    // RecoveryRequired.
    halted.participants.at("mem_app").pending_action.reset();
    halted.recovery_context = journal::RecoveryContextV1{journal::RecoveryOriginStateV1::Executing};
    EXPECT_EQ(merge::model::record_projection::recovery_position(halted)->resume_point, 1);
    // The untouched fixture has no recovery context and so no position.
    EXPECT_FALSE(merge::model::record_projection::recovery_position(fx::valid_record("executing")).has_value());
}

TEST(MergeResponses, TheInstalledAcceptanceIsTheRecordsKeyByKey) {
    const Record r = fx::valid_record("accepted_with_root");
    const auto& accepted = *r.accepted_workspace;
    const auto projected = merge::model::record_projection::project_accepted_v1(accepted);
    EXPECT_EQ(projected.operation_baseline_lock_sha256, accepted.operation_baseline_lock_sha256);
    // Source 1 comes with the root's result commit; the test below shows the operation baseline as
    // source 0 with a null commit.
    EXPECT_EQ(projected.metadata_base.source, 1);
    EXPECT_EQ(projected.metadata_base.commit, fx::root_result);
    EXPECT_EQ(projected.metadata_base.manifest_exact_yaml, accepted.metadata_base.manifest_exact_yaml);
    EXPECT_EQ(projected.metadata_base.lock_sha256, accepted.metadata_base.lock_sha256);
    EXPECT_EQ(projected.lock_exact_yaml, accepted.lock.exact_yaml);
    EXPECT_EQ(projected.lock_sha256, accepted.lock.sha256);
    // The audit goes beyond the merged targets: in ascending id order it holds one selected
    // member, one present but not selected, and one absent.
    ASSERT_EQ(projected.member_audit.size(), 3u);
    const auto& app = projected.member_audit[0];
    EXPECT_EQ(app.member_id, "mem_app");
    EXPECT_EQ(app.kind, msg::MergeAcceptedMemberKind::selected);
    // Integration gives the move from the commit before the merge to its result; the checkout and
    // the lock entry must name that same result.
    EXPECT_EQ(app.integration, (msg::MergeAcceptedIntegrationProjection{"main", fx::app_before, fx::app_result}));
    EXPECT_EQ(app.final_checkout, (msg::MergeAcceptedCheckoutProjection{"main", fx::app_result}));
    EXPECT_EQ(app.lock_member, (msg::MergeAcceptedLockMemberProjection{"apps/web", "src_app", 0, fx::app_result,
                                                                             "main", false, std::nullopt, false, true}));
    EXPECT_EQ(projected.member_audit[1].member_id, "mem_lib");
    EXPECT_EQ(projected.member_audit[1].kind, msg::MergeAcceptedMemberKind::unselected_present);
    EXPECT_FALSE(projected.member_audit[1].integration.has_value());
    EXPECT_EQ(projected.member_audit[2].member_id, "mem_new");
    EXPECT_EQ(projected.member_audit[2], msg::absent_member("mem_new"));
    EXPECT_EQ(projected.root.base_kind, 0);
    EXPECT_EQ(projected.root.commit, fx::root_result);
    EXPECT_EQ(projected.root.publication_branch, "main");
    // The expected hash is taken from the record's baseline, not from the accepted block, so the
    // two must agree.
    EXPECT_EQ(projected.root.lock_commit_sha256, r.baseline.lock_commit_sha256);
}

TEST(MergeResponses, OneAcceptedWorkspaceProjectionInExactBytes) {
    // A small block written out by hand, so that every key number and null is pinned.
    merge::model::v1::acceptance::AcceptedWorkspaceV1 accepted;
    // Distinct single letters keep each text to two bytes, such as 61 6f for "o", and make a
    // swapped pair of fields visible in the hex.
    accepted.operation_baseline_lock_sha256 = "o";
    accepted.metadata_base.source.value = merge::model::v1::acceptance::AcceptedMetadataSourceV1::OperationBaseline{};
    accepted.metadata_base.manifest_exact_yaml = "m";
    accepted.metadata_base.manifest_sha256 = "n";
    accepted.metadata_base.lock_exact_yaml = "l";
    accepted.metadata_base.lock_sha256 = "k";
    accepted.lock = {"a", "b"};
    // An absent member has kind 2 and three nulls. Its entry still counts five pairs (a5), because
    // unset values are written and not dropped.
    accepted.member_audit.emplace("mem_x", MemberAcceptanceV1{MemberAcceptanceV1::Absent{}});
    accepted.root.base.value = merge::model::v1::acceptance::AcceptedRootBaseV1::BornDetached{"c"};
    // The two set hashes land at keys 5 and 6, the unset ones at 7 and 8 as null.
    accepted.root.baseline_artifact_hashes = {"w", "v", std::nullopt, std::nullopt};
    const auto bytes = qov_core::cbor::encode(merge::model::record_projection::project_accepted_v1(accepted).to_cbor());
    // {1:"o", 2:{1:0, 2:null, 3:"m", 4:"n", 5:"l", 6:"k"}, 3:"a", 4:"b", 5:[{1:"mem_x", 2:2, 3:null, 4:null, 5:null}],
    //  6:{1:1, 2:"c", 3:null, 4:null, 5:"w", 6:"v", 7:null, 8:null}}
    const auto expected = qov_test::from_hex(
        "a6 01 61 6f 02 a6 01 00 02 f6 03 61 6d 04 61 6e 05 61 6c 06 61 6b 03 61 61 04 61 62"
        " 05 81 a5 01 65 6d 65 6d 5f 78 02 02 03 f6 04 f6 05 f6"
        " 06 a8 01 01 02 61 63 03 f6 04 f6 05 61 77 06 61 76 07 f6 08 f6");
    // Both sides go through to_hex, so the spaces in the literal play no part and a mismatch
    // prints as hex.
    EXPECT_EQ(qov_test::to_hex(bytes), qov_test::to_hex(expected));
}

}  // namespace
