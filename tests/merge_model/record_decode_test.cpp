/*
 * Runs merge records as YAML text, in some tests altered, through two decoders:
 * decode_production_v1, which takes version 1 alone, and decode_archived_common, which also reads
 * version 0. Decoding passes through stages, first strict YAML, then the header, the body,
 * validation and last the unknown fields, and the first stage to fail decides the kind of error.
 * Several tests break two stages at once to pin that order. A successful production decode yields
 * the record, its tree, a manifest that grows with unknown keys, and a canonical form for
 * comparing records.
 */
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "support/merge_record_fixture.hpp"
#include "tree.hpp"
#include "workspace_ops/merge/v1_validate/record.hpp"
#include "workspace_ops/merge/record_wire/decode.hpp"
#include "yaml/bind.hpp"

namespace {

namespace fx = qov_test::merge_fixture;
namespace merge = qov_core::workspace_ops::merge;
namespace wire = merge::record_wire;
using merge_model_test::record_text;
using wire::RecordDecodeError;


// Replaces the first occurrence in a copy of the text. A missing `from` throws, because a fixture
// that changed its wording would otherwise leave the test running on unaltered input.
std::string with_replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("text lacks " + from);
    return text.replace(at, from.size(), to);
}

// A legacy record: the executing fixture, which holds none of the version 1 blocks, under the
// version 0 header.
std::string v0_text() {
    std::string text = record_text(fx::valid_record("executing"));
    text = with_replaced(text, "schema: qov.merge-operation/v1", "schema: qov.merge-operation/v0");
    return with_replaced(text, "record_schema_version: 1", "record_schema_version: 0");
}

template <class Kind>
const Kind& failure_of(const wire::RecordDecodeError& error) {
    // get_if points into the error's variant, so the reference returned is valid only as long as
    // the error passed in.
    const Kind* kind = std::get_if<Kind>(&error.value);
    if (!kind) throw std::logic_error("the decode failed with another kind, index " + std::to_string(error.value.index()));
    return *kind;
}

TEST(RecordDecode, ADuplicateKeyIsRawEvenUnderAnUnsupportedHeader) {
    // The text is also of an unsupported version and lacks the body keys; the doubled merge_id is
    // found first, by the strict YAML stage.
    const std::string text = "schema: qov.merge-operation/v2\nrecord_schema_version: 2\nmerge_id: a\nmerge_id: b\n";
    for (const auto& error : {wire::decode_production_v1(text).error(), wire::decode_archived_common(text).error()}) {
        EXPECT_EQ(failure_of<RecordDecodeError::Raw>(error).error.kind, qov_core::yaml::StrictYamlErrorKind::DuplicateKey);
    }
}

TEST(RecordDecode, AnUnsupportedVersionFailsInBothRoadsWithItsWave) {
    std::string text = record_text(fx::valid_record("accepted"));
    text = with_replaced(text, "schema: qov.merge-operation/v1", "schema: qov.merge-operation/v2");
    text = with_replaced(text, "record_schema_version: 1", "record_schema_version: 2");
    for (const auto& error : {wire::decode_production_v1(text).error(), wire::decode_archived_common(text).error()}) {
        const auto& header = failure_of<RecordDecodeError::Header>(error);
        const auto* unsupported = std::get_if<wire::header::Unsupported>(&header.error);
        ASSERT_NE(unsupported, nullptr);
        EXPECT_EQ(unsupported->header.schema, "qov.merge-operation/v2");
        EXPECT_EQ(unsupported->required_wave, merge::model::version::MergeRecordRequiredWave::A2);
    }
    // A text with no header keys at all is Malformed, which is kept apart from a well-formed
    // header of an unsupported version.
    const auto malformed = wire::decode_production_v1("merge_id: a\n");
    EXPECT_TRUE(std::holds_alternative<wire::header::Malformed>(failure_of<RecordDecodeError::Header>(malformed.error()).error));
}

TEST(RecordDecode, AVersion0RecordIsRefusedByTheProductionRoadOnly) {
    const std::string text = v0_text();
    const auto production = wire::decode_production_v1(text);
    ASSERT_FALSE(production.has_value());
    // The refusal is a Body failure, not a Header one: version 0 is a known header, and the
    // failure carries it along for the caller.
    const auto& body = failure_of<RecordDecodeError::Body>(production.error());
    EXPECT_EQ(body.detail, "the v1 decoder received a v0 record");
    EXPECT_EQ(body.header.record_schema_version, 0u);

    const auto archived = wire::decode_archived_common(text);
    ASSERT_TRUE(archived.has_value());
    EXPECT_EQ(archived->header.schema, "qov.merge-operation/v0");
    EXPECT_EQ(archived->record.merge_id, fx::merge_id);
    EXPECT_EQ(archived->record.participants, fx::valid_record("executing").participants);
}

TEST(RecordDecode, AnUnreadableBodyIsReportedBeforeValidation) {
    // Also breaks a validation rule; the reader's refusal comes first.
    const std::string text =
        with_replaced(with_replaced(record_text(fx::valid_record("accepted")), "created_at: '1765900000000'\n", ""),
                 "workspace_id: ws_demo\nmerge_id", "workspace_id: ws_\nmerge_id");
    // created_at is gone and workspace_id is cut to `ws_`, which validation refuses in the next
    // test; the missing field is what gets reported.
    const auto decoded = wire::decode_production_v1(text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(failure_of<RecordDecodeError::Body>(decoded.error()).detail, "missing field `created_at`");
}

TEST(RecordDecode, ValidationIsReportedBeforeUnknownFields) {
    // Two drift rows of one kind are a valid record whose unknown keys cannot be addressed.
    fx::Record record = fx::valid_record("accepted");
    record.operation_drift = {{merge::model::common::OperationDriftKind::BaselineLockChanged, "first"},
                              {merge::model::common::OperationDriftKind::BaselineLockChanged, "second"}};
    // The rows differ in their message but share their kind, and that alone identifies a row. The
    // record passes validation and fails one stage later.
    const auto unknown = wire::decode_production_v1(record_text(record));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(failure_of<RecordDecodeError::UnknownFields>(unknown.error()).error.detail,
              "operation drift identity is duplicated");

    // The doubled drift rows stay, so the record now breaks both stages and validation has to win.
    record.workspace_id = "ws_";
    const auto invalid = wire::decode_production_v1(record_text(record));
    ASSERT_FALSE(invalid.has_value());
    const auto& validation = failure_of<RecordDecodeError::Validation>(invalid.error());
    EXPECT_EQ(validation.error.code, qov_core::ErrorCode::MergeRecordUnreadable);
    EXPECT_EQ(validation.error.message, "merge record 'mrg_01' is unreadable: workspace_id is not a portable ws_ identifier");
    EXPECT_EQ(validation.header.record_schema_version, 1u);
}

TEST(RecordDecode, EveryFixtureRecordRoundTripsToTheSameBytesAndCanonicalForm) {
    for (const auto& [name, record] : fx::valid_records()) {
        SCOPED_TRACE(name);
        const std::string text = record_text(record);
        auto decoded = wire::decode_production_v1(text);
        ASSERT_TRUE(decoded.has_value()) << "decode failed, kind " << decoded.error().value.index();
        EXPECT_EQ(decoded->record, record);
        EXPECT_EQ(record_text(decoded->record), text);
        auto again = wire::decode_production_v1(record_text(decoded->record));
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->canonical, decoded->canonical);
        // Validating the record directly, without any text, has to lead to the same canonical form
        // as decoding.
        auto validated = merge::v1_validate::validate_v1_record(record);
        ASSERT_TRUE(validated.has_value());
        EXPECT_EQ(wire::CanonicalMergeRecord::from(std::move(*validated)), decoded->canonical);
        // Moves the record out of the decode result, so it must come last, after the canonical
        // form has been compared.
        EXPECT_EQ(std::move(*decoded).into_record(), record);
    }
}

TEST(RecordDecode, TheCanonicalFormLeavesOutTheHeaderAndUnknownTopLevelKeys) {
    const std::string text = record_text(fx::valid_record("candidate"));
    const auto plain = wire::decode_production_v1(text);
    const auto extended = wire::decode_production_v1(text + "zz_later:\n  kept: [1, 2]\n");
    ASSERT_TRUE(plain.has_value());
    ASSERT_TRUE(extended.has_value());
    EXPECT_EQ(extended->canonical, plain->canonical);
    EXPECT_NE(extended->tree, plain->tree);
    // One more entry for `zz_later`; the `kept` key inside it is not counted separately.
    EXPECT_EQ(extended->manifest.entries.size(), plain->manifest.entries.size() + 1);
    EXPECT_NE(extended->record, plain->record);

    // A record whose fields differ is another canonical record.
    fx::Record moved = fx::valid_record("candidate");
    // writer_version is a field the model knows, so unlike the extra key it changes the canonical
    // form.
    moved.writer_version = "1.0.13";
    const auto other = wire::decode_production_v1(record_text(moved));
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(other->canonical, plain->canonical);
}

TEST(RecordDecode, TheArchiveRoadKeepsOnlyTheCommonPartOfAVersion1Record) {
    const fx::Record record = fx::valid_record("preserving");
    const auto archived = wire::decode_archived_common(record_text(record) + "zz_later: 1\n");
    ASSERT_TRUE(archived.has_value());
    EXPECT_EQ(archived->header.record_schema_version, 1u);
    EXPECT_EQ(archived->record.state, record.state);
    EXPECT_EQ(archived->record.participants, record.participants);
    EXPECT_EQ(archived->record.publication, record.publication);
    // The count of one shows that no key of the version 1 record itself is taken for an unknown
    // one; only the appended `zz_later` is.
    ASSERT_EQ(archived->record.unknown_fields.size(), 1u);
    EXPECT_TRUE(archived->record.unknown_fields.contains("zz_later"));

    // A version 1 record is validated on this road too.
    fx::Record broken = record;
    // The text still reads, since `..` is a string like any other; it is validation that refuses
    // it as a merge_id.
    broken.merge_id = "..";
    const auto refused = wire::decode_archived_common(record_text(broken));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(std::holds_alternative<RecordDecodeError::Validation>(refused.error().value));
}

}  // namespace
