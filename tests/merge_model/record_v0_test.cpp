/*
 * Checks how merge record text with the version 0 schema is read: which values it refuses and with
 * which exact message, what it fills in for left-out or null keys, and which keys it carries along
 * unrecognised. Texts are built by joining string constants, parsed by the strict YAML reader, and
 * the resulting tree is handed to the record reader. Refusals run as a table of text and message
 * pairs, while successful reads have tests of their own. The constants build on one another, so
 * their order of definition matters.
 */
#include <string>

#include <gtest/gtest.h>

#include "workspace_ops/merge/record_wire/v0.hpp"
#include "yaml/strict.hpp"

namespace {

namespace wire_v0 = qov_core::workspace_ops::merge::record_wire::v0;
namespace lifecycle = qov_core::workspace_ops::merge::model::lifecycle;
using qov_core::yaml::Value;

// The four-space indent puts these keys under a participant id written at two spaces. Both
// participants in `body` share them, so the two differ by id alone.
const std::string participant_lines =
    "    path: libs/b\n    target_kind: member\n    target_branch: main\n    before_commit: b1\n"
    "    source_commit: s1\n    commit_message: m\n    state: merged\n    conflict_paths: []\n"
    "    conflict_snapshot: []\n    preservation: []\n    drift: []\n";

// A whole version 0 record with `extra` lines after its header lines and `overrides` replacing
// the key lines they name.
std::string record(const std::string& tail_lines) {
    return "schema: qov.merge-operation/v0\nrecord_schema_version: 0\nwriter_version: 0.9.0\nworkspace_id: w1\n"
           "merge_id: m1\noperation_id: op1\nstate: completed\nsource_ref: feature\ncreated_at: unix-ms:1\n" +
           tail_lines;
}

// Kept apart from `body` so that a case can supply its own targets and participants, or leave the
// baseline out.
const std::string baseline = "baseline:\n  lock_sha256: l\n  manifest_sha256: f\n";
// mem_b comes before mem_a in both the list and the mapping. The list must keep that order, while
// the participants come out sorted by id.
const std::string body = baseline + "selected_targets: [mem_b, mem_a]\nparticipants:\n  mem_b:\n" +
                         participant_lines + "  mem_a:\n" + participant_lines;

qov_core::yaml::YamlResult<wire_v0::MergeOperationRecordV0> read(const std::string& text) {
    auto tree = qov_core::yaml::parse_strict_yaml(text);
    EXPECT_TRUE(tree.has_value()) << tree.error().detail;
    // EXPECT does not leave the function, so this return keeps the dereference below from running
    // on a failed parse.
    if (!tree) return qov_core::yaml::yaml_fail("unparsed");
    return wire_v0::read_merge_record_v0(*tree);
}

struct RefusalCase {
    const char* name;
    std::string text;
    std::string message;
};

// GoogleTest picks this overload up when it prints a parameter, so a failure shows the short name
// instead of the YAML text.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RecordV0Refusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(RecordV0Refusals, NameTheFault) {
    const auto& c = GetParam();
    const auto got = read(c.text);
    // ASSERT stops here if the text was accepted, because the next line needs an error to look at.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.message);
}

// The version and merge_id texts break off after the bad line, yet the expected message names the
// bad value and not the keys that never came: a wrong value is reported before missing keys are.
// 4294967296 is 2^32, one more than a u32 holds. A null baseline is treated like a mapping without
// keys, so its own first key is the missing one, whereas a null mode is refused as a wrong type.
INSTANTIATE_TEST_SUITE_P(
    RecordV0, RecordV0Refusals,
    testing::Values(
        RefusalCase{"null_mode", record("mode:\n" + body), "invalid type: unit value, expected enum MergeExecutionMode"},
        RefusalCase{"null_baseline_names_its_first_key", record("baseline:\nselected_targets: []\nparticipants: {}\n"),
                    "missing field `lock_sha256`"},
        RefusalCase{"no_baseline", record("selected_targets: []\nparticipants: {}\n"), "missing field `baseline`"},
        RefusalCase{"no_participants", record(baseline + "selected_targets: []\n"), "missing field `participants`"},
        RefusalCase{"version_above_u32",
                    "schema: qov.merge-operation/v0\nrecord_schema_version: 4294967296\n",
                    "invalid value: integer `4294967296`, expected u32"},
        RefusalCase{"negative_version", "schema: qov.merge-operation/v0\nrecord_schema_version: -1\n",
                    "invalid value: integer `-1`, expected u32"},
        RefusalCase{"version_as_text", "schema: qov.merge-operation/v0\nrecord_schema_version: '0'\n",
                    "invalid type: string \"0\", expected u32"},
        RefusalCase{"merge_id_as_number",
                    "schema: qov.merge-operation/v0\nrecord_schema_version: 0\nwriter_version: x\nworkspace_id: w\n"
                    "merge_id: 12\n",
                    "invalid type: integer `12`, expected a string"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordV0, ReadsWithDefaultsAndKeepsUnknownKeys) {
    const auto got = read(record(body + "accepted_workspace: {a: 1}\nzz_note: text\nnothing:\n"));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->schema, "qov.merge-operation/v0");
    EXPECT_EQ(got->record_schema_version, 0u);
    EXPECT_EQ(got->state, lifecycle::OperationState::Completed);
    EXPECT_EQ(got->mode, lifecycle::MergeExecutionMode::Normal);
    EXPECT_FALSE(got->publication.has_value());
    EXPECT_TRUE(got->operation_drift.empty());
    // Targets stay in file order, unlike the participants checked next, where mem_a moves to the
    // front.
    EXPECT_EQ(got->selected_targets, (std::vector<std::string>{"mem_b", "mem_a"}));
    ASSERT_EQ(got->participants.size(), 2u);
    EXPECT_EQ(got->participants.begin()->first, "mem_a");
    EXPECT_EQ(got->participants.begin()->second.state, lifecycle::ParticipantState::Merged);
    // The walk below dereferences three entries, so a wrong count has to stop the test first.
    // Entries come sorted by key: `nothing` was written last but is found second.
    ASSERT_EQ(got->unknown_fields.size(), 3u);
    auto it = got->unknown_fields.begin();
    EXPECT_EQ(it->first, "accepted_workspace");
    EXPECT_EQ((it++)->second.kind(), Value::Kind::Mapping);
    EXPECT_EQ(it->first, "nothing");
    EXPECT_TRUE((it++)->second.is_null());
    EXPECT_EQ(it->first, "zz_note");
    EXPECT_EQ(it->second, Value("text"));
}

TEST(RecordV0, NullCollectionsReadAsEmpty) {
    // `merge_id2` resembles a known key but does not clash with `merge_id` from the header lines.
    const auto got = read(record("mode: no_ff\nmerge_id2: x\n" + baseline +
                                 "selected_targets:\nparticipants:\npublication:\noperation_drift:\n"));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->mode, lifecycle::MergeExecutionMode::NoFf);
    EXPECT_TRUE(got->selected_targets.empty());
    EXPECT_TRUE(got->participants.empty());
    EXPECT_FALSE(got->publication.has_value());
    EXPECT_TRUE(got->operation_drift.empty());
}

TEST(RecordV0, QuotedDigitsAreAText) {
    std::string text = record(baseline + "selected_targets: []\nparticipants: {}\n");
    // 12 is the length of `merge_id: m1`. The quotes make the digits a string, where the bare
    // number 12 is refused in the table above.
    text.replace(text.find("merge_id: m1"), 12, "merge_id: '12'");
    const auto got = read(text);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->merge_id, "12");
}

}  // namespace
