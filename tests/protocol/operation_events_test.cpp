// Each event kind carries its own keys beyond the common ones and writes every other key as
// null; the final result writes its rows and reads back unchanged.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cbor/cbor.hpp"
#include "protocol/messages/events.hpp"
#include "support/message_reflection.hpp"

namespace {

using namespace qov_core::protocol::messages;
using qov_core::cbor::Cbor;
using qov_core::protocol::debug_string;

// The keys every event fills: ids, sequence, time, kind, level, attribution.
OperationEvent common(std::int64_t kind, std::int64_t level) {
    // The attribution is set because key 12 has to hold a value in every case; the optional fields
    // not named here stay unset and are expected as null.
    return {.operation_id = "op_r1",
            .request_id = "r1",
            .sequence = 3,
            .timestamp_ms = 1'700'000'000'000,
            .kind = kind,
            .level = level,
            .attribution = OperationAttribution{.credential_ref = "cred"}};
}

// Adds exactly keys 7, 8 and 14, so each case built on it lists those three in `carried`.
OperationEvent for_member(std::int64_t kind, std::int64_t level) {
    OperationEvent event = common(kind, level);
    event.member_id = "mem_a";
    event.member_path = "libs/a";
    event.target_kind = TargetKind::Member;
    return event;
}

struct EventKindCase {
    // Becomes part of the test's name, so it must be unique and free of spaces and punctuation.
    std::string name;
    OperationEvent event;
    std::set<std::int64_t> carried;  // keys beyond 1-6 and 12 that hold a value
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const EventKindCase& c, std::ostream* os) { *os << c.name; }

// The order matters: CarriedValuesAreWrittenUnderTheirKeys picks cases 4
// (MergeParticipantFinished) and 8 (MergeStateChanged) by index, so a new case belongs at the end.
std::vector<EventKindCase> event_kinds() {
    std::vector<EventKindCase> out;

    OperationEvent started = common(0, 1);
    started.message = "operation started";
    out.push_back({"OperationStarted", started, {9}});

    out.push_back({"MemberStarted", for_member(1, 1), {7, 8, 14}});

    OperationEvent progress = for_member(2, 1);
    progress.progress = GitTransferProgress{.stage = TransferStage::receiving_objects, .received_objects = 5};
    out.push_back({"MemberProgress", progress, {7, 8, 13, 14}});

    out.push_back({"MemberFinished", for_member(3, 1), {7, 8, 14}});

    // Same kind and level as MemberFinished; only the merge summary under key 16 sets the two
    // apart.
    OperationEvent participant = for_member(3, 1);
    participant.merge_summary = qov_test::full_sample<MergeRepoSummary>();
    out.push_back({"MergeParticipantFinished", participant, {7, 8, 14, 16}});

    OperationEvent artifact = common(4, 1);
    artifact.message = "artifact written: qov.conf/qov.lock.yml";
    artifact.artifact_path = "qov.conf/qov.lock.yml";
    out.push_back({"ArtifactWritten", artifact, {9, 17}});

    // Kind 4 is shared with ArtifactWritten. This case has level 2 and the member keys in place of
    // an artifact path, so the kind alone does not tell the two apart.
    OperationEvent warning = for_member(4, 2);
    warning.message = "member warning";
    out.push_back({"MemberWarning", warning, {7, 8, 9, 14}});

    OperationEvent finished = common(5, 1);
    finished.message = "operation finished";
    out.push_back({"OperationFinished", finished, {9}});

    OperationEvent state = common(7, 1);
    state.message = "merge operation state changed to AwaitingResolution";
    state.merge_state = MergeOperationState::AwaitingResolution;
    out.push_back({"MergeStateChanged", state, {9, 15}});

    OperationEvent merge_warning = common(8, 2);
    merge_warning.message = "crash recovery is not supported";
    out.push_back({"MergeWarning", merge_warning, {9}});
    return out;
}

class EventKind : public testing::TestWithParam<EventKindCase> {};

TEST_P(EventKind, WritesItsKeysAndNullForTheRest) {
    const Cbor written = GetParam().event.to_cbor();
    for (std::int64_t key = 1; key <= 17; ++key) {
        const Cbor* value = written.find(key);
        // A missing key and a null one are different results: find gives nullptr for the first,
        // and the assertion ends the test before the dereference.
        ASSERT_NE(value, nullptr) << "key " << key;
        const bool always = key <= 6 || key == 12;
        // For OperationStarted, key 9 is in `carried`, so it must not be null; key 7 is in neither
        // group, so it must be. A value written but not listed fails just as one listed but not
        // written.
        EXPECT_EQ(value->is_null(), !always && !GetParam().carried.contains(key)) << "key " << key;
    }
    // The loop tells only null from not null, so the two numbers that classify the event are
    // compared by value.
    EXPECT_EQ(*written.find(5), Cbor(GetParam().event.kind));
    EXPECT_EQ(*written.find(6), Cbor(GetParam().event.level));
}

INSTANTIATE_TEST_SUITE_P(EveryKind, EventKind, testing::ValuesIn(event_kinds()),
                         [](const auto& info) { return info.param.name; });

TEST(OperationEventWriter, CarriedValuesAreWrittenUnderTheirKeys) {
    const Cbor state = event_kinds()[8].event.to_cbor();
    EXPECT_EQ(*state.find(15), Cbor(1));
    const Cbor member = for_member(1, 1).to_cbor();
    EXPECT_EQ(*member.find(7), Cbor("mem_a"));
    EXPECT_EQ(*member.find(8), Cbor("libs/a"));
    EXPECT_EQ(*member.find(14), Cbor(1));
    const Cbor participant = event_kinds()[4].event.to_cbor();
    EXPECT_EQ(*participant.find(16), qov_test::full_sample<MergeRepoSummary>().to_cbor());
}

TEST(OperationResultWriter, ReadsBackWhatWasWritten) {
    OperationResult result{.operation_id = "op_r1",
                           .request_id = "r1",
                           .action = ActionKind::Push,
                           .aggregate_status = AggregateStatus::Partial,
                           .started_at_ms = 10,
                           .finished_at_ms = 20};
    result.members.push_back({.member_id = "mem_a", .member_path = "a", .status = MemberStatus::ok});
    result.members.push_back({.member_id = "mem_b", .member_path = "b", .status = MemberStatus::failed});
    result.errors.push_back({.code = ErrorCode::IoError, .message = "read failed", .member_id = "mem_b"});
    result.transport = std::vector<TransportObservation>{};

    // Goes through bytes, not just the value tree, so the encoder and the decoder take part in the
    // round trip.
    const auto bytes = qov_core::cbor::encode(result.to_cbor());
    const auto decoded = qov_core::cbor::try_decode(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    const auto read = OperationResult::from_cbor(*decoded);
    ASSERT_TRUE(read.has_value()) << read.error().debug();
    EXPECT_EQ(*read, result) << debug_string(result);
    // An empty transport list stays an empty list; only an absent one is null.
    EXPECT_EQ(*decoded->find(10), Cbor(qov_core::cbor::Array{}));
    // A writer and a reader that agreed on wrong keys or numbers would still pass the round trip;
    // these checks pin Push as 10 under key 3 and Partial as 4 under key 4.
    EXPECT_EQ(*decoded->find(3), Cbor(10));
    EXPECT_EQ(*decoded->find(4), Cbor(4));
}

}  // namespace
