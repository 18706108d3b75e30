// The merge answer: the exact bytes of the idle answer and the preservation field that is null
// rather than empty.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cbor/cbor.hpp"
#include "protocol/messages/merge.hpp"
#include "support/hex.hpp"

namespace {

using namespace qov_core::protocol::messages;
using qov_core::cbor::Array;
using qov_core::cbor::Cbor;
using qov_core::cbor::encode;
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

}  // namespace
