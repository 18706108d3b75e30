/*
 * Checks how a merge record's header is read from YAML, how a header is classified, and which
 * record version is chosen for a requested capability. Reading and classifying are tested apart:
 * one suite feeds YAML nodes, the other builds headers by hand, so a classification case needs no
 * parsing. Failures of the header functions are compared through their debug text, which pins both
 * the reason and the values it carries. The version table test ties the schema names used in the
 * classification cases to their numbers and waves.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "workspace_runtime/merge_record/header.hpp"
#include "workspace_runtime/merge_record/version.hpp"
#include "yaml/strict.hpp"

namespace {

namespace header = qov_core::workspace_ops::merge::record_wire::header;
namespace version = qov_core::workspace_ops::merge::model::version;
using header::MergeRecordHeader;
using header::RecognizedRecordVersion;
using version::MergeRecordRequiredWave;
using Value = qov_core::yaml::Value;

// A parse failure is recorded without stopping, and a default value stands in for the root. The
// malformed cases call this while gtest builds its parameter list, outside any test body. The
// error's detail is read only when the check fails, because gtest evaluates the streamed text on
// that branch alone.
Value parsed(const std::string& text) {
    auto root = qov_core::yaml::parse_strict_yaml(text);
    EXPECT_TRUE(root.has_value()) << root.error().detail;
    return root ? *root : Value();
}

struct MalformedCase {
    const char* name;
    Value root;
    std::string debug;  // the reason's debug form
};

// gtest finds this by argument-dependent lookup when it shows a parameter; without it, the struct
// would be printed as raw bytes.
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class RecordHeaderRead : public testing::TestWithParam<MalformedCase> {};

TEST_P(RecordHeaderRead, RefusesWithTheReason) {
    const auto& c = GetParam();
    const auto got = header::read_merge_record_header(c.root);
    // Must stop the test on failure, since the next line reads an error that exists only after a
    // refusal. The streamed dereference runs only when a header was read after all.
    ASSERT_FALSE(got.has_value()) << header::debug_string(*got);
    EXPECT_EQ(header::debug_string(got.error()), c.debug);
}

// A sequence as the root is reported like a mapping without the key, as MissingSchema. The rows
// with schema x still reach the version checks, so reading does not match the schema name against
// the known ones. The version must be an untagged integer: 1.0, the quoted '1' and !n 1 are
// refused, not converted. Among integers, -1 gives VersionNegative, and 4294967296, which is 2^32,
// gives VersionOutOfRange.
INSTANTIATE_TEST_SUITE_P(
    RecordHeader, RecordHeaderRead,
    testing::Values(
        MalformedCase{"no_schema", parsed("record_schema_version: 1\n"), "MissingSchema"},
        MalformedCase{"root_is_a_list", Value(qov_core::yaml::Sequence{"schema"}), "MissingSchema"},
        MalformedCase{"schema_not_text", parsed("schema: 1\nrecord_schema_version: 1\n"), "SchemaNotString"},
        MalformedCase{"no_version", parsed("schema: qov.merge-operation/v1\n"), "MissingVersion"},
        MalformedCase{"float_version", parsed("schema: x\nrecord_schema_version: 1.0\n"), "VersionNotInteger"},
        MalformedCase{"text_version", parsed("schema: x\nrecord_schema_version: '1'\n"), "VersionNotInteger"},
        MalformedCase{"tagged_version", parsed("schema: x\nrecord_schema_version: !n 1\n"), "VersionNotInteger"},
        MalformedCase{"negative_version", parsed("schema: x\nrecord_schema_version: -1\n"), "VersionNegative"},
        MalformedCase{"version_above_u32", parsed("schema: x\nrecord_schema_version: 4294967296\n"),
                      "VersionOutOfRange"}),
    [](const auto& info) { return std::string(info.param.name); });

// Tags on the root and on the schema are looked through, while a tag on the version is refused in
// the cases above. The version here is the largest 32-bit unsigned value, one below the
// out-of-range case.
TEST(RecordHeader, ReadsTaggedRootAndTaggedSchemaAsTheirContent) {
    const auto got = header::read_merge_record_header(
        Value::tagged("!r", parsed("schema: !s qov.merge-operation/v1\nrecord_schema_version: 4294967295\n")));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (MergeRecordHeader{"qov.merge-operation/v1", 4294967295u}));
    EXPECT_EQ(header::debug_string(*got),
              "MergeRecordHeader { schema: \"qov.merge-operation/v1\", record_schema_version: 4294967295 }");
}

struct ClassifyCase {
    const char* name;
    MergeRecordHeader header;
    bool allow_v0;
    bool allow_v1;
    // Decides which branch the test takes: with a value, the refusal text is ignored; without one,
    // that text must match exactly.
    std::optional<RecognizedRecordVersion> recognized;
    std::string refusal;  // the debug form of the refusal when not recognised
};

void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.name; }

class RecordHeaderClassify : public testing::TestWithParam<ClassifyCase> {};

TEST_P(RecordHeaderClassify, FollowsTheVersionTable) {
    const auto& c = GetParam();
    const auto got = header::classify_merge_record_header(c.header, c.allow_v0, c.allow_v1);
    if (c.recognized) {
        ASSERT_TRUE(got.has_value()) << header::debug_string(got.error());
        EXPECT_EQ(*got, *c.recognized);
    } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(header::debug_string(got.error()), c.refusal);
    }
}

// The wave is passed as finished debug text, so callers write None or Some(A1) themselves. For
// version 9 and None the result ends in "record_schema_version: 9 }, required_wave: None }".
std::string unsupported(std::string_view schema, std::uint32_t v, std::string_view wave) {
    return "Unsupported { header: MergeRecordHeader { schema: \"" + std::string(schema) +
           "\", record_schema_version: " + std::to_string(v) + " }, required_wave: " + std::string(wave) + " }";
}

// The two flags are allow_v0 and allow_v1, in that order. The schema name picks the table row, and
// the number is then checked against it: v1 with version 2 is Malformed with allocated 1 and
// actual 2, not taken for v2. Versions 2 and 4 are refused with both flags on, and 3 with both
// off, so the flags do not open them. Names are matched with case, so QOV with version 1 finds no
// row and gets wave None.
INSTANTIATE_TEST_SUITE_P(
    RecordHeader, RecordHeaderClassify,
    testing::Values(
        ClassifyCase{"v0_allowed", {"qov.merge-operation/v0", 0}, true, true, RecognizedRecordVersion::V0, ""},
        ClassifyCase{"v0_not_allowed", {"qov.merge-operation/v0", 0}, false, true, std::nullopt,
                     unsupported("qov.merge-operation/v0", 0, "None")},
        ClassifyCase{"v1_allowed", {"qov.merge-operation/v1", 1}, true, true, RecognizedRecordVersion::V1, ""},
        ClassifyCase{"v1_not_allowed", {"qov.merge-operation/v1", 1}, true, false, std::nullopt,
                     unsupported("qov.merge-operation/v1", 1, "Some(A1)")},
        ClassifyCase{"v1_with_version_2", {"qov.merge-operation/v1", 2}, true, true, std::nullopt,
                     "Malformed(RecognizedSchemaVersionMismatch { schema: \"qov.merge-operation/v1\", allocated: 1, "
                     "actual: 2 })"},
        ClassifyCase{"v1_with_largest_version", {"qov.merge-operation/v1", 4294967295u}, true, true, std::nullopt,
                     "Malformed(RecognizedSchemaVersionMismatch { schema: \"qov.merge-operation/v1\", allocated: 1, "
                     "actual: 4294967295 })"},
        ClassifyCase{"v2", {"qov.merge-operation/v2", 2}, true, true, std::nullopt,
                     unsupported("qov.merge-operation/v2", 2, "Some(A2)")},
        ClassifyCase{"v3_whatever_the_flags", {"qov.merge-operation/v3", 3}, false, false, std::nullopt,
                     unsupported("qov.merge-operation/v3", 3, "Some(A3)")},
        ClassifyCase{"v4", {"qov.merge-operation/v4", 4}, true, true, std::nullopt,
                     unsupported("qov.merge-operation/v4", 4, "Some(A4)")},
        ClassifyCase{"unknown_number", {"qov.merge-operation/v9", 9}, true, true, std::nullopt,
                     unsupported("qov.merge-operation/v9", 9, "None")},
        ClassifyCase{"case_changed_id", {"QOV.merge-operation/v1", 1}, true, true, std::nullopt,
                     unsupported("QOV.merge-operation/v1", 1, "None")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordHeader, VersionTableRowsAndWaveBytes) {
    // Fatal on a mismatch, because the loop indexes rows 0 to 4.
    ASSERT_EQ(version::record_versions.size(), 5u);
    for (std::uint32_t v = 0; v < 5; ++v) {
        const auto& row = version::record_versions[v];
        EXPECT_EQ(row.schema, "qov.merge-operation/v" + std::to_string(v));
        EXPECT_EQ(row.version, v);
        // Version 0 has no wave and maps to 255; the others map to one less than their number, so
        // 1 gives 0 and 4 gives 3.
        EXPECT_EQ(version::wave_byte(row.required_wave), v == 0 ? 255 : v - 1);
    }
    // The current version is row 1, not the last row: the table also lists versions newer than the
    // current one.
    EXPECT_EQ(version::current_record_version.schema, "qov.merge-operation/v1");
    EXPECT_EQ(version::current_record_version.version, 1u);
}

// An empty refusal marks success, so a case that expects a refusal has to spell out its message.
struct SelectCase {
    std::uint32_t capability;
    std::string refusal;  // empty: version 1
};

class SelectRecordVersion : public testing::TestWithParam<SelectCase> {};

TEST_P(SelectRecordVersion, WritesVersionOneOrRefuses) {
    const auto& c = GetParam();
    const auto got = version::select_record_version(c.capability);
    if (c.refusal.empty()) {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, 1u);
    } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().code, qov_core::ErrorCode::UnsupportedRecordVersion);
        EXPECT_EQ(got.error().message, c.refusal);
    }
}

// Capabilities 0 and 1 both select version 1. From 2 to 4 the refusal names the wave of the same
// number, and the largest 32-bit value gives the same text as 4, so numbers past the table fall
// back to its last wave. Test names are built from the capability, which therefore must differ
// between cases.
INSTANTIATE_TEST_SUITE_P(
    RecordHeader, SelectRecordVersion,
    testing::Values(SelectCase{0, ""}, SelectCase{1, ""},
                    SelectCase{2, "the requested merge semantics require A2 (v2 branch lifecycle); use a compatible newer QOV"},
                    SelectCase{3, "the requested merge semantics require A3 (v3 snapshot source); use a compatible newer QOV"},
                    SelectCase{4, "the requested merge semantics require A4 (v4 partial composition); use a compatible "
                                  "newer QOV"},
                    SelectCase{4294967295u, "the requested merge semantics require A4 (v4 partial composition); use a "
                                            "compatible newer QOV"}),
    [](const auto& info) { return "capability_" + std::to_string(info.param.capability); });

}  // namespace
