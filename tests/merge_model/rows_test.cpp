// The baseline, the operation drift rows and stored errors, participant drift and conflict rows,
// and preservation rows.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tree.hpp"
#include "workspace_ops/merge/model/common.hpp"

namespace {

namespace yaml = qov_core::yaml;
using namespace qov_core::workspace_ops::merge::model::common;
using qov_core::model::ErrorCode;
using merge_model_test::keys_of;
using merge_model_test::text_of;
using merge_model_test::tree;

TEST(Baseline, WritesOnlyThePresentOptionalsInTheirOrder) {
    MergeBaseline b;
    b.lock_sha256 = "l";
    b.manifest_sha256 = "m";
    // The unset optionals are left out completely, not written as null.
    EXPECT_EQ(text_of(yaml::encode(b)), "lock_sha256: l\nmanifest_sha256: m\n");

    // A root without commits: a branch but no head and no commit digests.
    b.lock_yaml = "schema: qov.lock/v0\nmembers: {}\n";
    b.manifest_yaml = "schema: qov.workspace/v0\n\n";
    b.root_branch = "main";
    // root_branch directly follows the two texts here; the keys that belong between them are
    // simply absent.
    EXPECT_EQ(keys_of(yaml::encode(b)),
              (std::vector<std::string>{"lock_sha256", "manifest_sha256", "lock_yaml", "manifest_yaml", "root_branch"}));

    // root_head is set after root_branch but written before it, and a_later is set after b_later
    // but comes out first. Known keys follow a fixed order and unknown ones are sorted behind
    // them.
    b.lock_commit_sha256 = "lc";
    b.manifest_commit_sha256 = "mc";
    b.root_head = "h";
    b.unknown_fields["b_later"] = yaml::Value(2);
    b.unknown_fields["a_later"] = yaml::Value(1);
    EXPECT_EQ(keys_of(yaml::encode(b)),
              (std::vector<std::string>{"lock_sha256", "manifest_sha256", "lock_yaml", "manifest_yaml",
                                        "lock_commit_sha256", "manifest_commit_sha256", "root_head", "root_branch",
                                        "a_later", "b_later"}));
    // The exact texts keep their line breaks and final newlines through text and back.
    auto back = yaml::decode<MergeBaseline>(tree(text_of(yaml::encode(b))));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, b);
    // The manifest text ends in two newlines, which a block text in YAML loses easily. Spelling
    // the value out shows that neither was trimmed or merged.
    EXPECT_EQ(back->manifest_yaml, "schema: qov.workspace/v0\n\n");
}

TEST(Baseline, NullTextReadsAsAbsentAndIsNotWrittenBack) {
    // `~` is YAML's null. Both optionals given this way end up the same as if their keys had been
    // left out, so writing the baseline again drops them.
    auto b = yaml::decode<MergeBaseline>(tree("{lock_sha256: l, manifest_sha256: m, lock_yaml: ~, root_head: ~}"));
    ASSERT_TRUE(b.has_value()) << b.error().message;
    EXPECT_FALSE(b->lock_yaml.has_value());
    EXPECT_EQ(text_of(yaml::encode(*b)), "lock_sha256: l\nmanifest_sha256: m\n");
    // Unquoted digits parse as an integer, and the digest field refuses it instead of turning it
    // into text.
    auto digest = yaml::decode<MergeBaseline>(tree("{lock_sha256: 1234, manifest_sha256: m}"));
    ASSERT_FALSE(digest.has_value());
    EXPECT_EQ(digest.error().message, "invalid type: integer `1234`, expected a string");
}

TEST(OperationRows, DriftRowsAndTheirList) {
    const OperationDrift row{OperationDriftKind::RecordUnreadable, "merge record is unreadable"};
    // Compared as trees, so the flow style of the expected text does not matter here, only keys
    // and values.
    EXPECT_EQ(yaml::encode(row), tree("{kind: record_unreadable, message: merge record is unreadable}"));
    EXPECT_EQ(yaml::decode<OperationDrift>(yaml::encode(row)), row);

    // `lock_changed` is the tail of the valid name `baseline_lock_changed`; a partial name does
    // not match.
    auto unknown = yaml::decode<OperationDrift>(tree("{kind: lock_changed, message: m}"));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message,
              "unknown variant `lock_changed`, expected one of `baseline_lock_changed`, `baseline_manifest_changed`, "
              "`root_candidate_metadata_invalid`, `root_candidate_state_changed`, `record_unreadable`");

    // A null list reads as an empty one, but a lone mapping is refused and not wrapped into a list
    // of one row.
    EXPECT_TRUE(yaml::decode<std::vector<OperationDrift>>(tree("~"))->empty());
    auto refused = yaml::decode<std::vector<OperationDrift>>(tree("{kind: record_unreadable, message: m}"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "invalid type: map, expected a sequence");

    const std::vector<OperationDrift> rows = {row, {OperationDriftKind::BaselineLockChanged, "lock changed"}};
    EXPECT_EQ(yaml::encode(rows),
              tree("[{kind: record_unreadable, message: merge record is unreadable}, "
                   "{kind: baseline_lock_changed, message: lock changed}]"));
    EXPECT_EQ(yaml::decode<std::vector<OperationDrift>>(yaml::encode(rows)), rows);
    // The same two rows the other way round are a different list, so equality takes order into
    // account.
    EXPECT_NE(rows, (std::vector<OperationDrift>{rows[1], rows[0]}));
}

TEST(OperationRows, StoredErrors) {
    const MergeRecordError plain{ErrorCode::MergeValidationFailed, "invalid", std::nullopt};
    EXPECT_EQ(text_of(yaml::encode(plain)), "code: merge_validation_failed\nmessage: invalid\n");
    // A null detail is equal to an absent one, and the key disappears when the error is written
    // again.
    auto null_detail = yaml::decode<MergeRecordError>(tree("{code: merge_validation_failed, message: invalid, detail: ~}"));
    ASSERT_TRUE(null_detail.has_value());
    EXPECT_EQ(*null_detail, plain);
    EXPECT_EQ(text_of(yaml::encode(*null_detail)), "code: merge_validation_failed\nmessage: invalid\n");

    // An empty detail is not an absent one: it compares unequal to `plain` and is written as `''`,
    // so the difference survives in the file.
    MergeRecordError empty_detail = plain;
    empty_detail.detail = "";
    EXPECT_NE(empty_detail, plain);
    EXPECT_EQ(text_of(yaml::encode(empty_detail)), "code: merge_validation_failed\nmessage: invalid\ndetail: ''\n");

    // The C++ spelling of the code is refused; stored errors use the snake case name. Only the
    // start of the message is compared, which leaves the long list of accepted codes unchecked.
    auto camel = yaml::decode<MergeRecordError>(tree("{code: MergeValidationFailed, message: m}"));
    ASSERT_FALSE(camel.has_value());
    EXPECT_TRUE(camel.error().message.starts_with("unknown variant `MergeValidationFailed`, expected one of `ok`, "));
    // A code must be given by name; a number is refused as a wrong type and not looked up as an
    // enum value.
    auto number = yaml::decode<MergeRecordError>(tree("{code: 38, message: m}"));
    ASSERT_FALSE(number.has_value());
    EXPECT_EQ(number.error().message, "invalid type: integer `38`, expected enum ErrorCode");
}

TEST(ParticipantRows, DriftRowsWriteEveryKey) {
    // Unlike the baseline, this row writes its unset optionals as null, so readers of the file
    // find all eight keys each time.
    ParticipantDrift bare;
    bare.kind = ParticipantDriftKind::RepositoryMissing;
    bare.message = "participant 'mem_a' at 'a' is missing; restore it at the recorded path before recovery";
    const yaml::Value written = yaml::encode(bare);
    EXPECT_EQ(keys_of(written),
              (std::vector<std::string>{"kind", "message", "expected_branch", "live_branch", "expected_head",
                                        "live_head", "expected_merge_head", "live_merge_head"}));
    // Entries 0 and 1 are kind and message, so indexes 2 to 7 cover the six optional values. This
    // relies on the key order checked just above.
    for (std::size_t i = 2; i < 8; ++i) EXPECT_TRUE(written.get_if<yaml::Mapping>()->entries[i].second.is_null());
    EXPECT_EQ(yaml::decode<ParticipantDrift>(written), bare);

    // A missing optional and a null one read the same and are written as null.
    auto missing = yaml::decode<ParticipantDrift>(
        tree("{kind: head_advanced, message: m, expected_head: e, extra: x}"));
    // The first row also carries an unknown key `extra`, yet the two are equal and the text
    // written below has no trace of it: this type does not keep unknown keys, as the baseline
    // does.
    auto null = yaml::decode<ParticipantDrift>(tree("{kind: head_advanced, message: m, expected_head: e, live_head: ~}"));
    ASSERT_TRUE(missing.has_value() && null.has_value());
    EXPECT_EQ(*missing, *null);
    EXPECT_EQ(text_of(yaml::encode(*missing)),
              "kind: head_advanced\nmessage: m\nexpected_branch: null\nlive_branch: null\nexpected_head: e\n"
              "live_head: null\nexpected_merge_head: null\nlive_merge_head: null\n");

    // The enumerator-style name is refused although `head_diverged` is valid. The message lists
    // the accepted names in full, so adding a kind changes this expectation.
    auto display = yaml::decode<ParticipantDrift>(tree("{kind: HeadDiverged, message: m}"));
    ASSERT_FALSE(display.has_value());
    EXPECT_EQ(display.error().message,
              "unknown variant `HeadDiverged`, expected one of `branch_changed`, `head_advanced`, `head_rewound`, "
              "`head_diverged`, `object_missing`, `target_ref_changed`, `worktree_modified`, `index_modified`, "
              "`merge_state_missing`, `merge_head_changed`, `new_integration_state`, `foreign_integration_state`, "
              "`pending_action_ambiguous`, `repository_missing`");
}

TEST(ParticipantRows, ConflictEvidence) {
    const ConflictFileEvidence row{"src/a.c", "d"};
    EXPECT_EQ(text_of(yaml::encode(row)), "path: src/a.c\nsha256: d\n");
    // The values are in the right order, but a row without key names is still refused; fields are
    // not filled by position.
    auto sequence = yaml::decode<ConflictFileEvidence>(tree("[src/a.c, d]"));
    ASSERT_FALSE(sequence.has_value());
    EXPECT_EQ(sequence.error().message, "invalid type: sequence, expected struct ConflictFileEvidence");
}

TEST(Preservation, FirstFourAlwaysWrittenLastTwoOnlyWhenPresent) {
    // Four keys are written as null even when unset, while reset_commit and noop_commit appear
    // only with a value. The two short records below set one of them each to show that neither
    // brings the other along.
    PreservationEvidence reset;
    reset.reset_commit = "r";
    EXPECT_EQ(text_of(yaml::encode(reset)),
              "backup_ref: null\nbackup_commit: null\nstash_id: null\nstash_object_id: null\nreset_commit: r\n");
    PreservationEvidence noop;
    noop.noop_commit = "n";
    EXPECT_EQ(text_of(yaml::encode(noop)),
              "backup_ref: null\nbackup_commit: null\nstash_id: null\nstash_object_id: null\nnoop_commit: n\n");

    // A null noop_commit counts as absent and is not written back, and the unknown `extra` is
    // dropped. stash_object_id stays as null although its companion stash_id is set.
    auto read = yaml::decode<PreservationEvidence>(tree("{stash_id: stash_m1, noop_commit: ~, extra: 1}"));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(text_of(yaml::encode(*read)),
              "backup_ref: null\nbackup_commit: null\nstash_id: stash_m1\nstash_object_id: null\n");

    // Copies the row that was read and changes one field, which shows that equality takes
    // noop_commit into account.
    PreservationEvidence with_noop = *read;
    with_noop.noop_commit = "n";
    EXPECT_NE(with_noop, *read);
    // A commit id made of digits has to be quoted in the file, otherwise it arrives as an integer
    // and is refused.
    auto integer = yaml::decode<PreservationEvidence>(tree("{backup_commit: 12}"));
    ASSERT_FALSE(integer.has_value());
    EXPECT_EQ(integer.error().message, "invalid type: integer `12`, expected a string");
}

}  // namespace
