/*
 * Pins the CBOR form of two message structs: maps keyed by small integers, where an empty optional
 * is written as null under its key rather than left out. Two checks compare the complete encoded
 * bytes, so a change in key order, enum number or integer width shows up; the others look up
 * single keys in the value that to_cbor returns, before encoding.
 */
#include <gtest/gtest.h>

#include "cbor/cbor.hpp"
#include "protocol/messages/response_meta.hpp"
#include "support/hex.hpp"

namespace {

using namespace qov_core::protocol::messages;
using qov_core::cbor::Cbor;
using qov_core::cbor::encode;
using qov_test::to_hex;

TEST(ResponseMeta, AbsentOptionalsAreWrittenAsNull) {
    // A8 opens a map of eight pairs, 62 72 31 is the text "r1" and F6 is null; Status is written
    // as 5 and Ok as 1.
    ResponseMeta meta{"r1", "v0", ActionKind::Status, AggregateStatus::Ok, {}, {}, {}, {}};
    // A5.. would mean a shorter map: every key 1..8 must be there.
    EXPECT_EQ(to_hex(encode(meta.to_cbor())), "A8 01 62 72 31 02 62 76 30 03 05 04 01 05 F6 06 F6 07 F6 08 F6");
}

TEST(ResponseMeta, NestedAttributionAndTransportInListOrder) {
    TransportObservation first{"/w/a", "origin", TransportOperation::Fetch, TransportCredentialMethod::Agent,
                               TransportSelectionSource::Ambient, true, std::nullopt, std::nullopt};
    TransportObservation second = first;
    second.remote = "upstream";
    second.authenticated = false;
    ResponseMeta meta{"r1", "v0", ActionKind::Push, AggregateStatus::Partial, "op_r1", "done",
                      OperationAttribution{}, std::vector{first, second}};
    const Cbor c = meta.to_cbor();
    const auto& transport = *c.find(8)->get_if<qov_core::cbor::Array>();
    ASSERT_EQ(transport.size(), 2u);
    EXPECT_EQ(*transport[0].find(2), Cbor("origin"));
    EXPECT_TRUE(transport[0].find(7)->is_null()) << "unknown authentication is null, not false";
    EXPECT_EQ(*transport[1].find(7), Cbor(false));
    // An attribution that is present but empty is still a map, with null under its own key 1,
    // unlike an absent one, which is null itself.
    EXPECT_EQ(*c.find(7)->find(1), Cbor(qov_core::cbor::Null{}));
    EXPECT_EQ(*c.find(3), Cbor(10));
}

TEST(MergeRecordCompatibilityContext, OnlyMergeIdWritesNullsAndWaveLabels) {
    MergeRecordCompatibilityContext ctx{"m1", {}, {}, {}, {}};
    EXPECT_EQ(to_hex(encode(ctx.to_cbor())), "A5 01 62 6D 31 02 F6 03 F6 04 F6 05 F6");
    ctx.required_wave = MergeRecordRequiredWave::A4;
    // The wire number of A4 is 3, not the digit in its name or label.
    EXPECT_EQ(*ctx.to_cbor().find(4), Cbor(3));
    EXPECT_STREQ(required_wave_label(MergeRecordRequiredWave::A1), "A1 (v1 integration/acceptance/no-ff)");
    EXPECT_STREQ(required_wave_label(MergeRecordRequiredWave::A4), "A4 (v4 partial composition)");
}

}  // namespace
