// The frozen pending action, its commit specification and signatures.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tree.hpp"
#include "workspace_ops/merge/model/common.hpp"

namespace {

namespace yaml = qov_core::yaml;
using namespace qov_core::workspace_ops::merge::model::common;
using merge_model_test::keys_of;
using merge_model_test::text_of;
using merge_model_test::tree;

// Serves both as input and as the expected output, so its keys must stand in the order the encoder
// writes them and in its plain style. Each line ends in a line break, which lets a test append
// further keys as plain text.
const std::string five_keys =
    "kind: true_merge\n"
    "target_branch: main\n"
    "before_commit: b\n"
    "source_commit: s\n"
    "commit_message: m\n";

const std::string signature = "{name: A, email: a@x, time_seconds: 1, timezone_offset_minutes: 0}";

// Gives the message of a failed decode. A text that decodes yields the word `read`, so a wrongly
// accepted input shows up as a plain mismatch in the comparison.
std::string refusal(const std::string& text) {
    auto read = yaml::decode<PendingMergeAction>(tree(text));
    return read ? std::string("read") : read.error().message;
}

TEST(PendingAction, WithoutOutcomeAndSpecWritesFiveKeysAndNullsReadAsAbsent) {
    // The first round leaves both optional keys out, the second spells them as `~`. Both must read
    // as absent and be written back as the same five lines.
    for (const std::string& extra : {std::string(), std::string("expected_result: ~\ncommit_spec: ~\n")}) {
        auto action = yaml::decode<PendingMergeAction>(tree(five_keys + extra));
        ASSERT_TRUE(action.has_value()) << action.error().message;
        EXPECT_FALSE(action->expected_result.has_value());
        EXPECT_FALSE(action->commit_spec.has_value());
        EXPECT_EQ(text_of(yaml::encode(*action)), five_keys);
    }
    // Texts are written also when empty.
    EXPECT_EQ(keys_of(yaml::encode(PendingMergeAction{})),
              (std::vector<std::string>{"kind", "target_branch", "before_commit", "source_commit", "commit_message"}));
}

TEST(PendingAction, WithOutcomeAndSpecWritesSevenKeys) {
    // The input puts commit_spec before expected_result and committer before author, with tree_oid
    // last. The orders expected below therefore come from the encoder and not from the text read.
    auto action = yaml::decode<PendingMergeAction>(
        tree(five_keys + "commit_spec: {committer: " + signature + ", author: " + signature +
             ", tree_oid: t}\nexpected_result: commit\n"));
    ASSERT_TRUE(action.has_value()) << action.error().message;
    const yaml::Value written = yaml::encode(*action);
    EXPECT_EQ(keys_of(written), (std::vector<std::string>{"kind", "target_branch", "before_commit", "source_commit",
                                                          "commit_message", "expected_result", "commit_spec"}));
    const yaml::Value& spec = *written.get_if<yaml::Mapping>()->find("commit_spec");
    EXPECT_EQ(keys_of(spec), (std::vector<std::string>{"tree_oid", "author", "committer"}));
    EXPECT_EQ(keys_of(*spec.get_if<yaml::Mapping>()->find("author")),
              (std::vector<std::string>{"name", "email", "time_seconds", "timezone_offset_minutes"}));
}

TEST(PendingAction, Refusals) {
    // A null counts as absent for the optional keys alone. In a required one it is a wrong type,
    // refused with what the field expects.
    EXPECT_EQ(refusal("{kind: ~, target_branch: main, before_commit: b, source_commit: s, commit_message: m}"),
              "invalid type: unit value, expected enum PendingMergeActionKind");
    EXPECT_EQ(refusal("{kind: fast_forward, target_branch: main, before_commit: ~, source_commit: s, "
                      "commit_message: m}"),
              "invalid type: unit value, expected a string");
    // five_keys already holds `kind`, and `merge` is no known variant either; the duplicate is
    // what gets reported.
    EXPECT_EQ(refusal(five_keys + "kind: merge\n"), "duplicate field `kind`");
    EXPECT_EQ(refusal("{kind: merge, target_branch: main, before_commit: b, source_commit: s, commit_message: m}"),
              "unknown variant `merge`, expected one of `verify_up_to_date`, `fast_forward`, `true_merge`, "
              "`resolve_conflict`");
    EXPECT_EQ(refusal(five_keys + "expected_result: merged\n"),
              "unknown variant `merged`, expected one of `unchanged`, `fast_forward`, `expected_conflict`, `commit`");
    EXPECT_EQ(refusal(five_keys + "commit_spec: [t]\n"), "invalid type: sequence, expected struct PendingCommitSpec");
    // Both signatures are wrong, and the message names the signature struct, so the refusal comes
    // from the nested reader and not from PendingCommitSpec.
    EXPECT_EQ(refusal(five_keys + "commit_spec: {tree_oid: t, author: x, committer: x}\n"),
              "invalid type: string \"x\", expected struct PendingGitSignature");
}

TEST(PendingAction, SignatureIntegerRanges) {
    auto read = [](const std::string& fields) {
        return yaml::decode<PendingGitSignature>(tree("{name: A, email: a@x, " + fields + "}"));
    };
    auto ok = read("time_seconds: -1, timezone_offset_minutes: -60");
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(ok->time_seconds, -1);
    EXPECT_EQ(ok->timezone_offset_minutes, -60);
    EXPECT_EQ(text_of(yaml::encode(*ok)), "name: A\nemail: a@x\ntime_seconds: -1\ntimezone_offset_minutes: -60\n");
    // The largest values of the two types, 2^63 - 1 and 2^31 - 1; the next two refusals each go
    // one higher.
    auto wide = read("time_seconds: 9223372036854775807, timezone_offset_minutes: 2147483647");
    ASSERT_TRUE(wide.has_value()) << wide.error().message;
    EXPECT_EQ(wide->time_seconds, INT64_MAX);

    EXPECT_EQ(read("time_seconds: 1, timezone_offset_minutes: 2147483648").error().message,
              "invalid value: integer `2147483648`, expected i32");
    // The number is quoted whole although it is too large for a signed 64-bit integer, so the
    // parser has to keep it intact up to the range check.
    EXPECT_EQ(read("time_seconds: 9223372036854775808, timezone_offset_minutes: 0").error().message,
              "invalid value: integer `9223372036854775808`, expected i64");
    // No conversion takes place: a float with a whole value and a quoted digit are wrong types,
    // not values out of range.
    EXPECT_EQ(read("time_seconds: 1.0, timezone_offset_minutes: 0").error().message,
              "invalid type: floating point `1.0`, expected i64");
    EXPECT_EQ(read("time_seconds: '1', timezone_offset_minutes: 0").error().message,
              "invalid type: string \"1\", expected i64");
}

TEST(PendingAction, EqualityCoversEveryField) {
    auto base = yaml::decode<PendingMergeAction>(tree(five_keys));
    ASSERT_TRUE(base.has_value());
    const PendingMergeAction copy = *base;
    EXPECT_EQ(copy, *base);

    // with_result, with_key and with_spec each start from the unchanged copy, so one difference at
    // a time decides the comparison.
    PendingMergeAction with_result = copy;
    with_result.expected_result = PendingMergeExpectedResult::ExpectedConflict;
    EXPECT_NE(with_result, copy);

    PendingMergeAction with_key = copy;
    with_key.unknown_fields["x"] = yaml::Value(1);
    EXPECT_NE(with_key, copy);

    PendingMergeAction with_spec = copy;
    with_spec.commit_spec = PendingCommitSpec{};
    PendingMergeAction other_spec = with_spec;
    other_spec.commit_spec->committer.timezone_offset_minutes = 1;
    EXPECT_NE(with_spec, copy);
    EXPECT_NE(other_spec, with_spec);
    // Put back to 0 so that the author's extra key is the difference left to find.
    other_spec.commit_spec->committer.timezone_offset_minutes = 0;
    other_spec.commit_spec->author.unknown_fields["y"] = yaml::Value("z");
    EXPECT_NE(other_spec, with_spec);
}

}  // namespace
