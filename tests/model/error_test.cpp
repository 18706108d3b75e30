/*
 * Checks that error codes and model errors keep their meaning on the way from the model to the
 * protocol. The code tests tie number, display name, yaml name and wire value together, first on a
 * sample and then over the full list. The error tests build a ModelError, add member or record
 * context to it, and convert it with QovError::from to see which fields arrive and which target
 * kind is worked out from them.
 */
#include <gtest/gtest.h>

#include "cbor/cbor.hpp"
#include "model/result.hpp"
#include "protocol/messages/qov_error.hpp"
#include "support/hex.hpp"

namespace {

using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_core::model::error_code_from_yaml_name;
using qov_core::model::error_code_name;
using qov_core::model::error_code_yaml_name;
using qov_core::protocol::messages::QovError;
using qov_core::protocol::messages::TargetKind;

// The numbers are written out and not taken from the enum, so renumbering a code fails here even
// if its names still agree with each other.
struct CodeName {
    int number;
    const char* name;
    const char* yaml;
};

TEST(ErrorCode, NumbersAndBothNameForms) {
    const CodeName table[] = {
        {0, "Ok", "ok"},
        {1, "InvalidRequest", "invalid_request"},
        {6, "ManifestInvalid", "manifest_invalid"},
        {28, "IoError", "io_error"},
        {29, "InternalError", "internal_error"},
        {44, "RootMergeNotYetSupported", "root_merge_not_yet_supported"},
        {62, "UnknownLocal", "unknown_local"},
        {72, "UrlSchemeUnavailable", "url_scheme_unavailable"},
    };
    for (const auto& row : table) {
        const auto code = static_cast<ErrorCode>(row.number);
        EXPECT_EQ(error_code_name(code), row.name);
        EXPECT_EQ(error_code_yaml_name(code), row.yaml);
        EXPECT_EQ(error_code_from_yaml_name(row.yaml), code);
    }
}

// Walks the protocol's enum table and reads each yaml name back to its code. Uniqueness matters
// for that: two codes sharing a name could not both be read back.
TEST(ErrorCode, SeventyThreeDistinctNamesThatReadBack) {
    const auto entries = qov_core::protocol::enum_info<ErrorCode>().entries;
    ASSERT_EQ(entries.size(), 73u);
    std::set<std::string> yaml_names;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The index doubles as the code in the cast below, which holds only while entry 0 has
        // number 0, entry 1 has number 1, and so on up to 72.
        ASSERT_EQ(entries[i].number, static_cast<std::int64_t>(i)) << "codes are numbered without gaps";
        const auto code = static_cast<ErrorCode>(i);
        const std::string yaml = error_code_yaml_name(code);
        EXPECT_TRUE(yaml_names.insert(yaml).second) << yaml;
        EXPECT_EQ(error_code_from_yaml_name(yaml), code);
    }
    // Reading back takes just the yaml spelling: io_error is known, while the display name and a
    // hyphenated form give no value.
    EXPECT_EQ(error_code_from_yaml_name("IoError"), std::nullopt);
    EXPECT_EQ(error_code_from_yaml_name("io-error"), std::nullopt);
}

// The enum and its names live in the model, the wire table in the protocol; both come from one
// list, so every code crosses the wire as its own number and name, and a number past the list is
// refused as an unknown ErrorCode.
TEST(ErrorCode, WireTableIsTheModelList) {
    using qov_core::cbor::Cbor;
    using qov_core::cbor::DecodeError;
    using qov_core::protocol::read_field;
    for (const ErrorCode code : qov_core::model::error_codes) {
        const Cbor wire = qov_core::protocol::write_field(code);
        EXPECT_EQ(wire, Cbor(static_cast<std::int64_t>(code)));
        EXPECT_EQ(read_field<ErrorCode>(wire), code);
        EXPECT_EQ(qov_core::protocol::enum_name(code), error_code_name(code));
    }
    // With 73 codes counted from 0 the last is 72, so 73 is the first number past the list.
    const auto past = read_field<ErrorCode>(Cbor(std::int64_t{73}));
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error(), DecodeError::unknown_enum("ErrorCode", 73));
    EXPECT_EQ(past.error().display(), "unknown ErrorCode wire value 73");
    // Asking for the name of a number outside the list gives a placeholder, so a message can still
    // be built from it.
    EXPECT_EQ(error_code_name(static_cast<ErrorCode>(73)), "?");
}

TEST(ModelError, DisplayAndProtocolFormOfAPlainError) {
    const ModelError e(ErrorCode::IoError, "disk full");
    EXPECT_EQ(e.display(), "IoError: disk full");
    const QovError q = QovError::from(e);
    EXPECT_EQ(q.code, ErrorCode::IoError);
    // A plain error names no member, so no target kind is worked out and the other optional fields
    // stay unset too.
    EXPECT_FALSE(q.target_kind || q.detail || q.record_context || q.member_id || q.member_path);
    // The five unset fields are still encoded, as nulls, so the map keeps all seven keys. Dropping
    // them would change the bytes.
    EXPECT_EQ(qov_test::to_hex(qov_core::cbor::encode(q.to_cbor())),
              "A7 01 18 1C 02 69 64 69 73 6B 20 66 75 6C 6C 03 F6 04 F6 05 F6 06 F6 07 F6");
}

struct MemberCase {
    const char* id;
    const char* path;
    const char* message;
    std::optional<TargetKind> kind;
};

// Root takes both the id @root and the path "."; @root at sub is labelled and classified as an
// ordinary member.
TEST(ModelError, WithMemberLabelsAndTargetKinds) {
    const MemberCase cases[] = {
        {"@root", ".", "workspace root '@root' at '.': boom", TargetKind::Root},
        {"@root", "sub", "member '@root' at 'sub': boom", TargetKind::Member},
        {"mem_a", "libs/a", "member 'mem_a' at 'libs/a': boom", TargetKind::Member},
    };
    for (const auto& c : cases) {
        ModelError e = ModelError(ErrorCode::DirtyMember, "boom").with_member(c.id, c.path);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.member_id, c.id);
        EXPECT_EQ(e.member_path, c.path);
        EXPECT_EQ(QovError::from(e).target_kind, c.kind) << c.id << " " << c.path;
    }
    // A second call wraps the message but replaces the id. "x" becomes "member 'mem_a' at 'a': x",
    // then gets mem_b's label in front, and member_id ends as mem_b.
    ModelError twice = ModelError(ErrorCode::DirtyMember, "x").with_member("mem_a", "a").with_member("mem_b", "b");
    EXPECT_EQ(twice.message, "member 'mem_b' at 'b': member 'mem_a' at 'a': x");
    EXPECT_EQ(twice.member_id, "mem_b");
}

// The path is set directly, without with_member, so the message gets no label. A path alone is
// enough for the Member kind, and the missing id is not made up.
TEST(ModelError, OnlyPathMeansMember) {
    ModelError e(ErrorCode::PathEscape, "escapes");
    e.member_path = "x";
    const QovError q = QovError::from(e);
    EXPECT_EQ(q.target_kind, TargetKind::Member);
    EXPECT_FALSE(q.member_id);
}

TEST(ModelError, RecordContextTravelsAndResponseMetaDoesNot) {
    qov_core::model::MergeRecordCompatibilityContext ctx{"m1", "qov.merge-operation/v3", 3, {}, {}};
    qov_core::model::ResponseMeta meta{"r", "v0", qov_core::protocol::messages::ActionKind::Merge,
                                       qov_core::protocol::messages::AggregateStatus::Failed, {}, {}, {}, {}};
    ModelError e = ModelError(ErrorCode::UnsupportedRecordVersion, "too new")
                       .with_record_context(ctx)
                       .with_response_meta(meta);
    const ModelError copy = e;  // deep copy
    // Overwriting the original after the copy shows that the copy owns its contexts; a shared one
    // would be lost or changed here.
    e = ModelError(ErrorCode::Ok, "");
    ASSERT_TRUE(copy.record_context);
    EXPECT_EQ(copy.record_context->merge_id, "m1");
    ASSERT_TRUE(copy.response_meta);
    EXPECT_EQ(copy.response_meta->request_id, "r");
    const QovError q = QovError::from(copy);
    ASSERT_TRUE(q.record_context);
    EXPECT_EQ(*q.record_context, ctx);
    // The debug text prints the optional context in the Some(...) form with its type name, so it
    // is matched as a substring and not as the full text.
    EXPECT_NE(copy.debug().find("record_context: Some(MergeRecordCompatibilityContext { merge_id: \"m1\""),
              std::string::npos)
        << copy.debug();
}

}  // namespace
