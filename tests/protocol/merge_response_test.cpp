// The merge answer: the exact bytes of the idle answer, the preservation field that is null
// rather than empty, and the merge-model numbers that the answer carries remapped (drift kinds,
// target kinds) or unchanged (operation states).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cbor/cbor.hpp"
#include "protocol/generated/merge.hpp"
#include "support/hex.hpp"

namespace {

using namespace qov_core::protocol::generated;
using qov_core::cbor::Array;
using qov_core::cbor::Cbor;
using qov_core::cbor::encode;
using qov_core::protocol::enum_name;
using qov_test::to_hex;

ResponseEnvelope merge_envelope(AggregateStatus status) {
    ResponseEnvelope envelope;
    envelope.meta.request_id = "r1";
    envelope.meta.schema_version = "v0";
    envelope.meta.action = ActionKind::Merge;
    envelope.meta.aggregate_status = status;
    return envelope;
}

TEST(IdleMergeResponse, ExactBytes) {
    const MergeResponse idle = idle_merge_response(merge_envelope(AggregateStatus::Noop));
    EXPECT_EQ(to_hex(encode(idle.to_cbor())),
              // {1: envelope {1: meta (action 25, status 2, keys 5-8 null), 2: [], 3: []},
              "AB 01 A3 01 A8 01 62 72 31 02 62 76 30 03 18 19 04 02 05 F6 06 F6 07 F6 08 F6 02 80 03 80 "
              // 2: null, 3: Idle, 4: false, 5: eleven counts of 0,
              "02 F6 03 09 04 F4 05 AB 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09 00 0A 00 0B 00 "
              // 6: [], 7: [], 8 to 11: null}
              "06 80 07 80 08 F6 09 F6 0A F6 0B F6");
}

TEST(IdleMergeResponse, KeepsTheCallersEnvelope) {
    ResponseEnvelope envelope = merge_envelope(AggregateStatus::Noop);
    envelope.meta.operation_id = "op_1";
    EXPECT_EQ(idle_merge_response(envelope).envelope, envelope);
}

MergePreservation evidence(std::string member_id, std::string path) {
    return {.member_id = std::move(member_id), .path = std::move(path), .backup_ref = "refs/qov/merge/m/x/head"};
}

TEST(MergePreservationField, NoRowsIsNullNeverAnEmptyArray) {
    MergeResponse response = idle_merge_response(merge_envelope(AggregateStatus::Ok));
    response.preservation = preservation_rows({});
    EXPECT_TRUE(response.to_cbor().find(8)->is_null());

    response.preservation = preservation_rows({evidence("mem_a", "a"), evidence("@root", ".")});
    const Cbor whole = response.to_cbor();
    const Cbor* written = whole.find(8);
    ASSERT_NE(written->get_if<Array>(), nullptr);
    ASSERT_EQ(written->get_if<Array>()->size(), 2u);
    // The rows keep their order: participants first, then the root publication's.
    EXPECT_EQ(*(*written->get_if<Array>())[1].find(1), Cbor("@root"));
}

// The merge model's participant drift kinds in the model's order, each with the protocol
// number the answer carries.
struct DriftKindCase {
    const char* model_name;
    std::int64_t protocol_number;
};
constexpr DriftKindCase drift_kinds[] = {
    {"branch_changed", 0},        {"head_advanced", 1},         {"head_rewound", 2},
    {"head_diverged", 10},        {"object_missing", 11},       {"target_ref_changed", 3},
    {"worktree_modified", 4},     {"index_modified", 5},        {"merge_state_missing", 6},
    {"merge_head_changed", 7},    {"new_integration_state", 8}, {"foreign_integration_state", 12},
    {"pending_action_ambiguous", 13}, {"repository_missing", 9},
};

TEST(ParticipantDriftKindRemap, EveryModelKindMapsThroughTheTable) {
    for (std::uint8_t model = 0; model < std::size(drift_kinds); ++model) {
        SCOPED_TRACE(drift_kinds[model].model_name);
        const auto protocol = participant_drift_kind_to_protocol(model);
        ASSERT_TRUE(protocol.has_value());
        EXPECT_EQ(static_cast<std::int64_t>(*protocol), drift_kinds[model].protocol_number);
        EXPECT_EQ(enum_name(*protocol), drift_kinds[model].model_name);
    }
}

TEST(ParticipantDriftKindRemap, NumbersPastTheModelsKindsHaveNoProtocolKind) {
    EXPECT_FALSE(participant_drift_kind_to_protocol(14).has_value());
    EXPECT_FALSE(participant_drift_kind_to_protocol(255).has_value());
}

TEST(ParticipantDriftKindRemap, ADriftRowIsWrittenWithTheProtocolNumber) {
    // Model kind 3 is head_diverged, model kind 13 repository_missing.
    const MergeParticipantDrift diverged{.kind = *participant_drift_kind_to_protocol(3), .message = "diverged"};
    EXPECT_EQ(*diverged.to_cbor().find(1), Cbor(10));
    const MergeParticipantDrift missing{.kind = *participant_drift_kind_to_protocol(13), .message = "missing"};
    EXPECT_EQ(*missing.to_cbor().find(1), Cbor(9));
}

TEST(MergeTargetKind, MemberAndRootAreFlipped) {
    EXPECT_EQ(merge_target_kind_to_protocol(0), TargetKind::Member);
    EXPECT_EQ(merge_target_kind_to_protocol(1), TargetKind::Root);
    EXPECT_FALSE(merge_target_kind_to_protocol(2).has_value());

    const MergeRepoSummary root{.member_id = "@root", .target_kind = *merge_target_kind_to_protocol(1), .path = "."};
    EXPECT_EQ(*root.to_cbor().find(2), Cbor(0));
}

TEST(MergeOperationStateFromRecord, RecordStatesAreCarriedUnchangedAndIdleIsNotOne) {
    for (std::uint8_t state = 0; state <= 8; ++state) {
        const auto protocol = merge_operation_state_from_record(state);
        ASSERT_TRUE(protocol.has_value()) << int(state);
        EXPECT_EQ(static_cast<std::uint8_t>(*protocol), state);
    }
    EXPECT_EQ(merge_operation_state_from_record(5), MergeOperationState::RollingBack);
    EXPECT_FALSE(merge_operation_state_from_record(9).has_value());
    EXPECT_FALSE(merge_operation_state_from_record(10).has_value());
}

}  // namespace
