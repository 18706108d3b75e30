// Merge-model values as the merge messages carry them: drift rows with their kinds renumbered,
// operation drift rows, the pending-action summary of a status observation, and the enumerations
// carried flipped (target kinds) or unchanged (operation states).

#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "cbor/cbor.hpp"
#include "protocol/messages/merge.hpp"
#include "support/hex.hpp"
#include "workspace_ops/merge/model/common.hpp"
#include "workspace_ops/merge/model/status.hpp"

namespace {

using namespace qov_core::protocol::messages;
namespace common = qov_core::workspace_ops::merge::model::common;
namespace lifecycle = qov_core::workspace_ops::merge::model::lifecycle;
namespace status = qov_core::workspace_ops::merge::model::status;
using qov_core::cbor::Cbor;
using qov_core::cbor::encode;
using qov_core::protocol::enum_name;
using qov_test::to_hex;

// The protocol number of each model drift kind, in the model's order (branch_changed first,
// repository_missing last).
constexpr std::int64_t drift_protocol_numbers[] = {0, 1, 2, 10, 11, 3, 4, 5, 6, 7, 8, 12, 13, 9};
// A kind added to the model without a number in the table stops the build here, instead of letting
// the loop below read past the end of the array.
static_assert(std::size(drift_protocol_numbers) == std::size(common::ParticipantDriftKind_yaml_words));

TEST(MergeParticipantDriftFrom, EveryModelKindIsRenumbered) {
    std::set<std::int64_t> numbers_used;
    for (const auto& word : common::ParticipantDriftKind_yaml_words) {
        SCOPED_TRACE(word.word);
        common::ParticipantDrift row;
        row.kind = static_cast<common::ParticipantDriftKind>(word.number);
        row.message = "drift";
        const MergeParticipantDrift converted = MergeParticipantDrift::from(row);
        // The word's number serves both as the model enum value and as the index here.
        // HeadDiverged, for example, has model number 3, and entry 3 of the table gives protocol
        // number 10.
        const std::int64_t expected = drift_protocol_numbers[word.number];
        EXPECT_EQ(static_cast<std::int64_t>(converted.kind), expected);
        // The protocol names its kinds by the model's words.
        EXPECT_EQ(enum_name(converted.kind), word.word);
        // Key 1 of the encoded map holds the kind, and it must carry the protocol number, not the
        // model's.
        EXPECT_EQ(*converted.to_cbor().find(1), Cbor(expected));
        // The model's own view of the number is the same table.
        EXPECT_EQ(common::protocol_number(row.kind), expected);
        numbers_used.insert(expected);
    }
    // Fourteen distinct numbers, none negative and the highest 13, mean that 0 to 13 are each used
    // once. Two kinds sharing a number would make the set smaller than the table.
    EXPECT_EQ(numbers_used.size(), std::size(drift_protocol_numbers));
    EXPECT_EQ(*numbers_used.rbegin(), 13);
}

TEST(MergeParticipantDriftFrom, TextsAreCopiedAndAbsentOnesWrittenAsNull) {
    struct Case {
        const char* name;
        common::ParticipantDrift row;
        const char* hex;
    };
    // In the expected bytes A8 opens a map of eight pairs, F6 is null and 60 is an empty text. An
    // absent text keeps its key with a null value, so the map has eight pairs in each case, and
    // the empty message of the last row stays a text instead of turning into null.
    const Case cases[] = {
        {"every text present",
         {.kind = common::ParticipantDriftKind::HeadDiverged,
          .message = "diverged",
          .expected_branch = "main",
          .live_branch = "topic",
          .expected_head = "b1",
          .live_head = "c9",
          .expected_merge_head = "s1",
          .live_merge_head = "s2"},
         // {1: 10, 2: "diverged", 3: "main", 4: "topic", 5: "b1", 6: "c9", 7: "s1", 8: "s2"}
         "A8 01 0A 02 68 64 69 76 65 72 67 65 64 03 64 6D 61 69 6E 04 65 74 6F 70 69 63 "
         "05 62 62 31 06 62 63 39 07 62 73 31 08 62 73 32"},
        {"no optional text",
         {.kind = common::ParticipantDriftKind::RepositoryMissing,
          .message = "missing",
          .expected_branch = std::nullopt,
          .live_branch = std::nullopt,
          .expected_head = std::nullopt,
          .live_head = std::nullopt,
          .expected_merge_head = std::nullopt,
          .live_merge_head = std::nullopt},
         // {1: 9, 2: "missing", 3 to 8: null}
         "A8 01 09 02 67 6D 69 73 73 69 6E 67 03 F6 04 F6 05 F6 06 F6 07 F6 08 F6"},
        {"only the merge heads",
         {.kind = common::ParticipantDriftKind::MergeHeadChanged,
          .message = "",
          .expected_branch = std::nullopt,
          .live_branch = std::nullopt,
          .expected_head = std::nullopt,
          .live_head = std::nullopt,
          .expected_merge_head = "s1",
          .live_merge_head = "s2"},
         // {1: 7, 2: "", 3 to 6: null, 7: "s1", 8: "s2"}
         "A8 01 07 02 60 03 F6 04 F6 05 F6 06 F6 07 62 73 31 08 62 73 32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MergeParticipantDrift converted = MergeParticipantDrift::from(c.row);
        EXPECT_EQ(converted.message, c.row.message);
        EXPECT_EQ(converted.expected_branch, c.row.expected_branch);
        EXPECT_EQ(converted.live_branch, c.row.live_branch);
        EXPECT_EQ(converted.expected_head, c.row.expected_head);
        EXPECT_EQ(converted.live_head, c.row.live_head);
        EXPECT_EQ(converted.expected_merge_head, c.row.expected_merge_head);
        EXPECT_EQ(converted.live_merge_head, c.row.live_merge_head);
        // The member comparisons cannot show under which key a text is written. The bytes do: with
        // `b1` under key 5 and `c9` under key 6, an exchange of the two heads would be seen.
        EXPECT_EQ(to_hex(encode(converted.to_cbor())), c.hex);
    }
}

TEST(MergeOperationDriftFrom, KindNumberAndMessageAreCarriedUnchanged) {
    for (const auto& word : common::OperationDriftKind_yaml_words) {
        SCOPED_TRACE(word.word);
        const common::OperationDrift row{.kind = static_cast<common::OperationDriftKind>(word.number),
                                         .message = std::string(word.word)};
        const MergeOperationDrift converted = MergeOperationDrift::from(row);
        // No table stands between the two sides here: the kind keeps the model's number, whereas
        // participant drift kinds are renumbered.
        EXPECT_EQ(converted.kind, word.number);
        EXPECT_EQ(converted.message, word.word);
    }
    // A2 opens a map of two pairs, 04 is the kind and 6A introduces a text of ten bytes.
    const MergeOperationDrift unreadable =
        MergeOperationDrift::from({.kind = common::OperationDriftKind::RecordUnreadable, .message = "unreadable"});
    // {1: 4, 2: "unreadable"}
    EXPECT_EQ(to_hex(encode(unreadable.to_cbor())), "A2 01 04 02 6A 75 6E 72 65 61 64 61 62 6C 65");
}

TEST(MergePendingActionSummaryFrom, KindOutcomeAndMessageAreCarried) {
    using Kind = common::PendingMergeActionKind;
    using Outcome = status::PendingActionOutcome;
    struct Case {
        status::PendingActionObservation observation;
        std::int64_t kind;
        MergePendingActionOutcome outcome;
    };
    // The rows go through the four action kinds, numbered 0 to 3 in the order verify_up_to_date,
    // fast_forward, true_merge, resolve_conflict, and through the four outcomes. The last row is
    // there for its missing message.
    const Case cases[] = {
        {{"live repository exactly matches the pending action's retry point", Kind::FastForward,
          Outcome::RetryPointMatched},
         1, MergePendingActionOutcome::retry_point_matched},
        {{"pending true merge reached its exact expected native conflict", Kind::TrueMerge,
          Outcome::ExpectedConflictReached},
         2, MergePendingActionOutcome::expected_conflict_reached},
        {{"pending action completed exactly and can be adopted durably", Kind::ResolveConflict,
          Outcome::CompletedExactly},
         3, MergePendingActionOutcome::completed_exactly},
        {{"live head matches no exact recovery point", Kind::VerifyUpToDate, Outcome::Blocked}, 0,
         MergePendingActionOutcome::blocked},
        {{std::nullopt, Kind::TrueMerge, Outcome::Blocked}, 2, MergePendingActionOutcome::blocked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.observation.message.value_or("(no message)"));
        const MergePendingActionSummary summary = MergePendingActionSummary::from(c.observation);
        EXPECT_EQ(summary.kind, c.kind);
        EXPECT_EQ(summary.outcome, c.outcome);
        // Besides the names, the numbers of the two outcome enumerations must agree; a reordering
        // of either one alone would fail here.
        EXPECT_EQ(static_cast<int>(summary.outcome), static_cast<int>(c.observation.outcome));
        EXPECT_EQ(summary.message, c.observation.message);
    }

    // Checked apart from the table for the bytes. ResolveConflict and Blocked both have number 3,
    // and the absent message is written as null (F6) under its key, so the map keeps three pairs
    // (A3).
    const MergePendingActionSummary blocked =
        MergePendingActionSummary::from({std::nullopt, Kind::ResolveConflict, Outcome::Blocked});
    // {1: 3, 2: 3, 3: null}
    EXPECT_EQ(to_hex(encode(blocked.to_cbor())), "A3 01 03 02 03 03 F6");
    const MergePendingActionSummary matched =
        MergePendingActionSummary::from({"m", Kind::VerifyUpToDate, Outcome::RetryPointMatched});
    // {1: 0, 2: 0, 3: "m"}
    EXPECT_EQ(to_hex(encode(matched.to_cbor())), "A3 01 00 02 00 03 61 6D");
}

TEST(MergeModelEnumerations, OperationStatesAreCarriedUnchanged) {
    for (const auto& word : lifecycle::OperationState_yaml_words) {
        SCOPED_TRACE(word.word);
        const auto state = static_cast<lifecycle::OperationState>(word.number);
        const MergeOperationState carried = merge_operation_state_from_record(state);
        EXPECT_EQ(static_cast<std::int64_t>(carried), word.number);
        // The number and the name are checked apart, since equal numbers do not prove that both
        // enumerations call the state by the same word.
        EXPECT_EQ(enum_name(carried), lifecycle::display_name(state));
        // Idle is a value of the protocol enumeration that no recorded state may turn into.
        EXPECT_NE(carried, MergeOperationState::Idle);
    }
}

TEST(MergeModelEnumerations, TargetKindsAreFlipped) {
    // The conversion has to go by name: Member stays Member and Root stays Root, while their
    // numbers differ between the two enumerations.
    EXPECT_EQ(merge_target_kind_to_protocol(lifecycle::MergeTargetKind::Member), TargetKind::Member);
    EXPECT_EQ(merge_target_kind_to_protocol(lifecycle::MergeTargetKind::Root), TargetKind::Root);
    // Pins the protocol numbers themselves, because the two checks above would still hold if Root
    // and Member changed places in the enumeration.
    EXPECT_EQ(static_cast<int>(TargetKind::Root), 0);
    EXPECT_EQ(static_cast<int>(TargetKind::Member), 1);
}

}  // namespace
