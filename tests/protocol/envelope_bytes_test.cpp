// The exact bytes of the answers the front end reads most: an envelope-only response and the
// listed workspace root, and how a member row writes its optional lists and target kind.

#include <gtest/gtest.h>

#include "cbor/cbor.hpp"
#include "protocol/messages/envelope.hpp"
#include "protocol/messages/lifecycle.hpp"
#include "support/hex.hpp"

namespace {

using namespace qov_core::protocol::messages;
using qov_core::cbor::Array;
using qov_core::cbor::Cbor;
using qov_core::cbor::encode;
using qov_test::to_hex;

// These four meta fields are the ones that vary in envelope_only_hex: "r1" is 62 72 31, "v0" is 62
// 76 30, Push is the 0A after key 3 and Ok the 01 after key 4. Changing one here means changing
// that text too.
ResponseEnvelope push_envelope() {
    ResponseEnvelope envelope;
    envelope.meta.request_id = "r1";
    envelope.meta.schema_version = "v0";
    envelope.meta.action = ActionKind::Push;
    envelope.meta.aggregate_status = AggregateStatus::Ok;
    return envelope;
}

// {1: {1: meta, 2: [], 3: []}}, the meta with keys 5 to 8 null.
constexpr const char* envelope_only_hex =
    "A1 01 A3 01 A8 01 62 72 31 02 62 76 30 03 0A 04 01 05 F6 06 F6 07 F6 08 F6 02 80 03 80";

TEST(EnvelopeBytes, EnvelopeOnlyResponseWithoutRows) {
    EXPECT_EQ(to_hex(encode(PushResponse{push_envelope()}.to_cbor())), envelope_only_hex);
}

TEST(EnvelopeBytes, EveryEnvelopeOnlyResponseIsWrittenAlike) {
    const ResponseEnvelope envelope = push_envelope();
    // The types share one layout. A field added to just one of them would make its outer map
    // longer than the single entry that A1 announces, and fail here.
    for (const Cbor& written :
         {PullHeadResponse{envelope}.to_cbor(), CommitResponse{envelope}.to_cbor(),
          CreateWorkspaceResponse{envelope}.to_cbor(), CloneLocalWorkspaceResponse{envelope}.to_cbor()}) {
        EXPECT_EQ(to_hex(encode(written)), envelope_only_hex);
    }
    // The encoded bytes hold no type name, so the names need a check of their own.
    EXPECT_STREQ(PullHeadResponse::message_name, "PullHeadResponse");
    EXPECT_STREQ(CloneLocalWorkspaceResponse::message_name, "CloneLocalWorkspaceResponse");
}

TEST(MemberEntryBytes, WorkspaceRootAndMember) {
    const MemberEntry root{.id = "@root",
                           .path = ".",
                           .absolute_path = "/work/ws",
                           .materialized = true,
                           .target_kind = TargetKind::Root};
    EXPECT_EQ(to_hex(encode(root.to_cbor())),
              "A5 01 65 40 72 6F 6F 74 02 61 2E 03 68 2F 77 6F 72 6B 2F 77 73 04 F5 05 00");

    const MemberEntry member{.id = "mem_a",
                             .path = "a",
                             .absolute_path = "/w/a",
                             .materialized = false,
                             .target_kind = TargetKind::Member};
    EXPECT_EQ(to_hex(encode(member.to_cbor())),
              "A5 01 65 6D 65 6D 5F 61 02 61 61 03 64 2F 77 2F 61 04 F4 05 01");
}

TEST(MemberResponseWriter, OptionalListAndTargetKind) {
    MemberResponse row{.member_id = "@root", .member_path = ".", .status = MemberStatus::ok};
    Cbor written = row.to_cbor();
    // An unset optional keeps its key and writes null; were the key left out, find would give no
    // entry to dereference.
    EXPECT_TRUE(written.find(10)->is_null());
    EXPECT_TRUE(written.find(11)->is_null());

    row.target_kind = TargetKind::Root;
    // The optional now holds a list without elements, which must stay distinct from no list at
    // all.
    row.lock_differences = std::vector<LockDifferenceReason>{};
    written = row.to_cbor();
    EXPECT_EQ(*written.find(10), Cbor(0));
    EXPECT_EQ(*written.find(11), Cbor(Array{}));

    row.lock_differences = {LockDifferenceReason::dirty, LockDifferenceReason::commit, LockDifferenceReason::detached};
    // The numbers belong to the reasons, not to their places in the list: detached, third here, is
    // written as 3 and not 2.
    EXPECT_EQ(*row.to_cbor().find(11), Cbor(Array{Cbor(0), Cbor(1), Cbor(3)}));
}

}  // namespace
