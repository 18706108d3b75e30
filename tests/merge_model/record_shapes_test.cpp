// The shape every merge record part shares: which keys its plainest value writes, in which
// order, what an empty or null node reads as, and how a node of the wrong kind is refused.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tree.hpp"
#include "workspace_ops/merge/model/common.hpp"

namespace {

namespace yaml = qov_core::yaml;
using namespace qov_core::workspace_ops::merge::model::common;
using merge_model_test::keys_of;
using merge_model_test::tree;

// Hides the concrete record type behind two functions, so one parameterised suite can run the same
// checks on types that share no base class.
struct Shape {
    std::string type;
    std::vector<std::string> minimal_keys;  // what a default value writes, in order
    // The first required key in declaration order, which need not be the first key written:
    // ConfIntegrityPublication writes baseline first but requires yaml.
    std::string first_required;             // empty when nothing is required
    std::function<yaml::Value()> write_minimal;
    // Reads a node; gives "" on success, else the error message. Also checks that a successful
    // read of the minimal value gives the default value back.
    std::function<std::string(const yaml::Value&)> read;
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.type; }

// The type lives on only inside the two lambdas. It must be default constructible, comparable with
// ==, and known to the YAML encoder and decoder.
template <class T>
Shape shape(std::string type, std::vector<std::string> minimal_keys, std::string first_required) {
    return Shape{
        std::move(type), std::move(minimal_keys), std::move(first_required),
        [] { return yaml::encode(T{}); },
        [](const yaml::Value& node) -> std::string {
            auto read = yaml::decode<T>(node);
            if (!read) {
                // The faults fed through this reader lie at the top node, so their path must be
                // empty. The check is non-fatal because ASSERT needs a function returning void,
                // and this lambda returns a string.
                EXPECT_TRUE(read.error().path.empty()) << read.error().path;
                return read.error().message;
            }
            // Success means equal to a default value, not merely decoded. A node that sets a field
            // to something else would give "read back differently", so this reader suits only
            // minimal, empty and refused nodes.
            return *read == T{} ? "" : "read back differently";
        }};
}

const std::vector<Shape>& shapes() {
    // Built once, on the first call, and kept for the rest of the program, so the returned
    // reference stays valid. The key lists hold only what a default value writes: drift is a key
    // of MergeParticipantRecord, as the nested fault test shows, but is missing from its list
    // because the default does not write it. A new field that is always written must be added at
    // its place in the order. PreservationEvidence has no required key, hence its empty last
    // argument.
    static const std::vector<Shape> all = {
        shape<MergeBaseline>("MergeBaseline", {"lock_sha256", "manifest_sha256"}, "lock_sha256"),
        shape<OperationDrift>("OperationDrift", {"kind", "message"}, "kind"),
        shape<MergeRecordError>("MergeRecordError", {"code", "message"}, "code"),
        shape<MergeParticipantRecord>("MergeParticipantRecord",
                                      {"path", "target_kind", "target_branch", "before_commit", "source_commit",
                                       "commit_message", "state"},
                                      "path"),
        shape<ParticipantDrift>("ParticipantDrift",
                                {"kind", "message", "expected_branch", "live_branch", "expected_head", "live_head",
                                 "expected_merge_head", "live_merge_head"},
                                "kind"),
        shape<ConflictFileEvidence>("ConflictFileEvidence", {"path", "sha256"}, "path"),
        shape<PendingMergeAction>("PendingMergeAction",
                                  {"kind", "target_branch", "before_commit", "source_commit", "commit_message"}, "kind"),
        shape<PendingCommitSpec>("PendingCommitSpec", {"tree_oid", "author", "committer"}, "tree_oid"),
        shape<PendingGitSignature>("PendingGitSignature", {"name", "email", "time_seconds", "timezone_offset_minutes"},
                                   "name"),
        shape<PublicationProgress>("PublicationProgress", {"step"}, "step"),
        shape<PublicationCandidate>("PublicationCandidate",
                                    {"marker_id", "root_branch", "actor_id", "baseline_lock_yaml", "lock_yaml",
                                     "marker_yaml", "baseline_boundary_text", "boundary_text",
                                     "baseline_boundary_sha256", "marker_sha256", "boundary_sha256"},
                                    "marker_id"),
        shape<ConfIntegrityPublication>("ConfIntegrityPublication", {"baseline", "yaml"}, "yaml"),
        shape<PublicationCandidateHash>("PublicationCandidateHash", {"path", "sha256"}, "path"),
        shape<PreservationEvidence>("PreservationEvidence",
                                    {"backup_ref", "backup_commit", "stash_id", "stash_object_id"}, ""),
    };
    return all;
}

class RecordShape : public testing::TestWithParam<Shape> {};

TEST_P(RecordShape, MinimalValueWritesExactlyItsAlwaysWrittenKeysAndReadsBack) {
    const Shape& s = GetParam();
    const yaml::Value written = s.write_minimal();
    // Compares the order as well as the names, so reordering the written fields fails here even
    // though reading them back would still work.
    EXPECT_EQ(keys_of(written), s.minimal_keys);
    EXPECT_EQ(s.read(written), "");
    // A tag on the record's node is looked through, however many there are.
    EXPECT_EQ(s.read(yaml::Value::tagged("!outer", yaml::Value::tagged("!inner", written))), "");
}

TEST_P(RecordShape, EmptyMappingAndNullFailOnTheFirstRequiredKey) {
    const Shape& s = GetParam();
    // For MergeBaseline the three nodes below must each give "missing field `lock_sha256`". For
    // PreservationEvidence the expected text is empty, so an empty mapping or null reads as its
    // default value.
    const std::string expected = s.first_required.empty() ? "" : "missing field `" + s.first_required + "`";
    EXPECT_EQ(s.read(tree("{}")), expected);
    EXPECT_EQ(s.read(tree("~")), expected);
    // A tagged null behaves like a bare one, because the tag is removed before the node's kind is
    // examined.
    EXPECT_EQ(s.read(yaml::Value::tagged("!x", yaml::Value())), expected);
}

// The message quotes the struct's name, so the type text given to shape must match the name the
// decoder uses. For MergeBaseline, the node 5 gives "invalid type: integer `5`, expected struct
// MergeBaseline". Null is left out here because it reads as an empty mapping.
TEST_P(RecordShape, OtherNodeKindsAreRefusedNamingTheStruct) {
    const Shape& s = GetParam();
    const std::string expected = "expected struct " + s.type;
    EXPECT_EQ(s.read(tree("text")), "invalid type: string \"text\", " + expected);
    // No positional form: the fields in order as a sequence are still a sequence.
    EXPECT_EQ(s.read(tree("[a, b]")), "invalid type: sequence, " + expected);
    EXPECT_EQ(s.read(tree("5")), "invalid type: integer `5`, " + expected);
    EXPECT_EQ(s.read(tree("-5")), "invalid type: integer `-5`, " + expected);
    EXPECT_EQ(s.read(tree("true")), "invalid type: boolean `true`, " + expected);
    // The message names the sequence and not the tag, since the tag is looked through before the
    // refusal as well.
    EXPECT_EQ(s.read(tree("!tag [a]")), "invalid type: sequence, " + expected);
}

// These mappings lack the required keys too, yet the error is about the key's kind, so a key of
// the wrong kind is reported ahead of a missing field. The same holds for the type that requires
// nothing. A null key is called a unit value.
TEST_P(RecordShape, KeysMustBeStrings) {
    const Shape& s = GetParam();
    EXPECT_EQ(s.read(tree("{1: x}")), "invalid type: integer `1`, expected field identifier");
    EXPECT_EQ(s.read(tree("{[a]: x}")), "invalid type: sequence, expected field identifier");
    EXPECT_EQ(s.read(tree("{~: x}")), "invalid type: unit value, expected field identifier");
}

// The type name becomes part of the test name, so it must be unique among the shapes and hold only
// characters gtest accepts there.
INSTANTIATE_TEST_SUITE_P(Types, RecordShape, testing::ValuesIn(shapes()),
                         [](const auto& info) { return info.param.type; });

// The first required key missing is named in declaration order, whatever else is missing or
// given.
struct MissingCase {
    const char* name;
    // Bound to one record type by reader, so cases for different types can share a table.
    std::function<std::string(const yaml::Value&)> read;
    const char* text;
    const char* missing;
};

void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }

// Unlike the reader in shape, this one checks neither the path nor the decoded value, so it also
// suits faults inside a nested part. Success gives "read", which can never equal a missing field
// message, so a node accepted by mistake fails the test.
template <class T>
std::function<std::string(const yaml::Value&)> reader() {
    return [](const yaml::Value& node) {
        auto read = yaml::decode<T>(node);
        return read ? std::string("read") : read.error().message;
    };
}

class MissingFieldOrder : public testing::TestWithParam<MissingCase> {};

TEST_P(MissingFieldOrder, NamesTheFirstMissingRequiredKey) {
    const MissingCase& c = GetParam();
    // For baseline_only_lock, the text gives lock_sha256 but no manifest_sha256, so the expected
    // message is "missing field `manifest_sha256`".
    EXPECT_EQ(c.read(tree(c.text)), "missing field `" + std::string(c.missing) + "`");
}

// Several cases leave out two or more keys to prove that the earliest declared one is named: an
// action without kind and before_commit reports kind, and one without target_branch and
// before_commit reports target_branch. The candidate pair does this at both ends: without
// marker_id and boundary_sha256 the first is named, and with marker_id given the second is. An
// author given as null counts as present and is read as an empty signature, so the missing key is
// name, from inside it, and not author.
INSTANTIATE_TEST_SUITE_P(
    Table, MissingFieldOrder,
    testing::Values(
        MissingCase{"baseline_only_lock", reader<MergeBaseline>(), "{lock_sha256: a, root_head: h}", "manifest_sha256"},
        MissingCase{"baseline_only_optionals", reader<MergeBaseline>(), "{manifest_sha256: m, lock_yaml: x}",
                    "lock_sha256"},
        MissingCase{"operation_drift_kind_only", reader<OperationDrift>(), "{kind: record_unreadable}", "message"},
        MissingCase{"operation_drift_message_only", reader<OperationDrift>(), "{message: m}", "kind"},
        MissingCase{"error_code_only", reader<MergeRecordError>(), "{code: io_error, detail: d}", "message"},
        MissingCase{"error_message_only", reader<MergeRecordError>(), "{message: m}", "code"},
        MissingCase{"participant_path_first", reader<MergeParticipantRecord>(), "{target_kind: member, state: merged}",
                    "path"},
        MissingCase{"participant_kind_before_state", reader<MergeParticipantRecord>(),
                    "{path: a, target_branch: main, before_commit: b, source_commit: s, commit_message: m}",
                    "target_kind"},
        MissingCase{"participant_state_last", reader<MergeParticipantRecord>(),
                    "{path: a, target_kind: root, target_branch: main, before_commit: b, source_commit: s, "
                    "commit_message: m, resulting_commit: r}",
                    "state"},
        MissingCase{"participant_drift_kind_first", reader<ParticipantDrift>(), "{live_head: h}", "kind"},
        MissingCase{"participant_drift_message", reader<ParticipantDrift>(), "{kind: head_diverged}", "message"},
        MissingCase{"conflict_sha256", reader<ConflictFileEvidence>(), "{path: a.txt}", "sha256"},
        MissingCase{"action_before_commit", reader<PendingMergeAction>(),
                    "{kind: fast_forward, target_branch: main, source_commit: s, commit_message: m}", "before_commit"},
        MissingCase{"action_kind_wins_over_before_commit", reader<PendingMergeAction>(),
                    "{target_branch: main, source_commit: s, commit_message: m}", "kind"},
        MissingCase{"action_branch_wins_over_before_commit", reader<PendingMergeAction>(),
                    "{kind: true_merge, source_commit: s, commit_message: m}", "target_branch"},
        MissingCase{"spec_author", reader<PendingCommitSpec>(), "{tree_oid: t}", "author"},
        MissingCase{"spec_committer", reader<PendingCommitSpec>(),
                    "{tree_oid: t, author: {name: a, email: e, time_seconds: 1, timezone_offset_minutes: 0}}",
                    "committer"},
        MissingCase{"spec_author_null_is_an_empty_signature", reader<PendingCommitSpec>(),
                    "{tree_oid: t, author: ~}", "name"},
        MissingCase{"signature_offset", reader<PendingGitSignature>(), "{name: a, email: e, time_seconds: 1}",
                    "timezone_offset_minutes"},
        MissingCase{"signature_email", reader<PendingGitSignature>(), "{name: a, timezone_offset_minutes: 0}", "email"},
        MissingCase{"progress_step_with_everything_else", reader<PublicationProgress>(),
                    "{candidate_lock_sha256: l, candidate_marker_path: p, root_merge_commit: r, "
                    "composition_commit: c, composition_tree: t, candidate_hashes: [], candidate: ~, "
                    "evidence_rolled_back: true, root_preservation: [], preservation_prefix: lock}",
                    "step"},
        MissingCase{"candidate_marker_id_before_boundary_sha256", reader<PublicationCandidate>(),
                    "{root_branch: main, actor_id: a, baseline_lock_yaml: b, lock_yaml: l, marker_yaml: m, "
                    "baseline_boundary_text: bb, boundary_text: t, baseline_boundary_sha256: x, marker_sha256: y}",
                    "marker_id"},
        MissingCase{"candidate_boundary_sha256", reader<PublicationCandidate>(),
                    "{marker_id: m, root_branch: main, actor_id: a, baseline_lock_yaml: b, lock_yaml: l, "
                    "marker_yaml: m, baseline_boundary_text: bb, boundary_text: t, baseline_boundary_sha256: x, "
                    "marker_sha256: y}",
                    "boundary_sha256"},
        MissingCase{"conf_integrity_yaml", reader<ConfIntegrityPublication>(), "{baseline: [1]}", "yaml"},
        MissingCase{"candidate_hash_sha256", reader<PublicationCandidateHash>(), "{path: p}", "sha256"}),
    [](const auto& info) { return std::string(info.param.name); });

// A declared key given twice is refused, also when one of the two carries a tag.
TEST(RecordShape, DeclaredKeyTwiceIsADuplicateField) {
    // The tag sits on the key itself. It is looked through when keys are matched, so both entries
    // mean backup_ref and the second is a duplicate, not an unknown key.
    auto row = yaml::decode<PreservationEvidence>(tree("{backup_ref: a, !k backup_ref: b}"));
    ASSERT_FALSE(row.has_value());
    EXPECT_EQ(row.error().message, "duplicate field `backup_ref`");
    // The repeated key is separated from its first use by another one, so duplicates are found
    // across the whole mapping and not just between neighbours.
    auto baseline = yaml::decode<MergeBaseline>(tree("{lock_sha256: a, manifest_sha256: b, lock_sha256: c}"));
    ASSERT_FALSE(baseline.has_value());
    EXPECT_EQ(baseline.error().message, "duplicate field `lock_sha256`");
    // Both required keys are present here, so only the repetition can cause the refusal; the later
    // value does not replace the earlier one.
    auto drift = yaml::decode<OperationDrift>(tree("{kind: record_unreadable, message: a, message: b}"));
    ASSERT_FALSE(drift.has_value());
    EXPECT_EQ(drift.error().message, "duplicate field `message`");
}

// A fault inside a nested part fails the whole read and says where it lies.
TEST(RecordShape, NestedFaultsFailTheWholeReadWithTheirPath) {
    // The first drift entry is complete and the second lacks kind. Indexes start at 0, so the path
    // is drift[1].
    auto record = yaml::decode<MergeParticipantRecord>(
        tree("{path: a, target_kind: member, target_branch: main, before_commit: b, source_commit: s, "
             "commit_message: m, state: conflicted, drift: [{kind: head_diverged, message: x}, {message: y}]}"));
    ASSERT_FALSE(record.has_value());
    // The message is the same as for a missing key at the top; only the path tells where the fault
    // lies, whereas for a fault at the top node it is empty.
    EXPECT_EQ(record.error().message, "missing field `kind`");
    EXPECT_EQ(record.error().path, "drift[1]");
}

}  // namespace
