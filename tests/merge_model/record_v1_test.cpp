// The version 1 merge record document: its exact written form (a golden file with every block),
// what its reader makes of left-out, null and unknown keys, and its refusals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/git_fixture.hpp"
#include "support/source_tree.hpp"
#include "sample_ids.hpp"
#include "tree.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"
#include "yaml/emit.hpp"

namespace {

namespace yaml = qov_core::yaml;
namespace lifecycle = qov_core::workspace_ops::merge::model::lifecycle;
namespace common = qov_core::workspace_ops::merge::model::common;
namespace journal = qov_core::workspace_ops::merge::model::v1::journal;
namespace v1_acceptance = qov_core::workspace_ops::merge::model::v1::acceptance;
using merge_model_test::keys_of;
using merge_model_test::pair_digest;
using merge_model_test::strict_tree;
using merge_model_test::text_of;
using qov_core::workspace_ops::merge::model::v1::MergeOperationRecordV1;
using qov_core::workspace_ops::merge::model::v1::read_merge_record_v1;

std::string golden(const char* name) {
    return qov_test::read_file(qov_test::source_file("tests/merge_model/golden") / name);
}

// Five ids of 40 characters, each from a different letter, so an id written into the wrong field
// shows up in the golden text.
const std::string root_head(40, 'a');
const std::string root_result(40, 'b');
const std::string app_before(40, 'c');
const std::string app_result(40, 'd');
const std::string source_commit(40, 'e');

const std::string manifest_text =
    "schema: qov.workspace/v0\nworkspace:\n  id: ws_demo\nmembers:\n- id: mem_app\n  path: apps/web\n";
const std::string lock_text =
    "schema: qov.lock/v0\nworkspace_id: ws_demo\nmanifest_schema: qov.workspace/v0\nmembers: {}\n";

// Sets the required values and leaves the rest at their defaults. The empty targets and
// participants are still written, as `[]` and `{}`, and the mode stays normal and so is not
// written. A change here must be matched in record_v1_minimal.yaml, and through `full_v1_record`
// in the full golden file too.
MergeOperationRecordV1 minimal_record() {
    MergeOperationRecordV1 r;
    r.schema = "qov.merge-operation/v1";
    r.record_schema_version = 1;
    r.writer_version = "1.0.12";
    r.workspace_id = "ws_demo";
    r.merge_id = "mrg_01";
    r.operation_id = "op_req1";
    r.state = lifecycle::OperationState::Executing;
    r.source_ref = "feature";
    // Digits held as text: they are written in quotes, because unquoted they would read back as an
    // integer and be refused.
    r.created_at = "1765900000000";
    r.baseline.lock_sha256 = pair_digest("a1");
    r.baseline.manifest_sha256 = pair_digest("b2");
    return r;
}

common::MergeParticipantRecord participant_record(std::string path, lifecycle::MergeTargetKind kind,
                                                  std::string result) {
    common::MergeParticipantRecord p;
    p.path = std::move(path);
    p.target_kind = kind;
    p.target_branch = "main";
    // The starting commit follows from the kind: the root gets `root_head`, a member gets
    // `app_before`.
    p.before_commit = kind == lifecycle::MergeTargetKind::Root ? root_head : app_before;
    p.source_commit = source_commit;
    // The blank line and trailer lines make this a text of several lines, which must survive being
    // written and read back.
    p.commit_message = "Merge 'feature' into 'main'\n\nQOV-Merge-ID: mrg_01\nQOV-Operation-ID: op_req1";
    p.state = lifecycle::ParticipantState::Merged;
    p.resulting_commit = std::move(result);
    return p;
}

// Every optional block present (the document's reader proves no rule between them), a mode
// other than normal, and two unknown top-level keys.
MergeOperationRecordV1 full_v1_record() {
    MergeOperationRecordV1 r = minimal_record();
    r.state = lifecycle::OperationState::RecoveryRequired;
    // A normal mode is left out of the written text, so another mode is needed for the `mode` key
    // to appear at all.
    r.mode = lifecycle::MergeExecutionMode::NoFf;
    r.baseline.lock_yaml = lock_text;
    r.baseline.manifest_yaml = manifest_text;
    r.baseline.lock_commit_sha256 = pair_digest("a1");
    r.baseline.manifest_commit_sha256 = pair_digest("b2");
    r.baseline.root_head = root_head;
    r.baseline.root_branch = "main";
    // The list has mem_app first, while the participants mapping is written with @root first. The
    // fixture thus shows both list order and key order.
    r.selected_targets = {"mem_app", "@root"};
    r.participants["mem_app"] = participant_record("apps/web", lifecycle::MergeTargetKind::Member, app_result);
    r.participants["@root"] = participant_record(".", lifecycle::MergeTargetKind::Root, root_result);

    common::PublicationProgress publication;
    publication.step = lifecycle::PublicationStep::CommittingEvidence;
    publication.candidate_lock_sha256 = pair_digest("c3");
    publication.candidate_marker_path = "qov.conf/markers/mk_01.yaml";
    publication.root_merge_commit = root_result;
    r.publication = publication;
    r.operation_drift = {{common::OperationDriftKind::BaselineLockChanged, "qov.conf/qov.lock.yml changed"}};

    v1_acceptance::AcceptedWorkspaceV1 accepted;
    accepted.operation_baseline_lock_sha256 = pair_digest("a1");
    accepted.metadata_base = {
        v1_acceptance::AcceptedMetadataSourceV1{v1_acceptance::AcceptedMetadataSourceV1::SelectedRootResult{root_result}},
        manifest_text, pair_digest("b2"), lock_text, pair_digest("a1")};
    accepted.lock = {lock_text, pair_digest("c3")};
    v1_acceptance::AcceptedLockMemberV1 row;
    row.path = "apps/web";
    row.source_id = "src_app";
    row.commit = app_result;
    row.branch = "main";
    row.detached = false;
    row.dirty = false;
    row.materialized = true;
    // An unknown key inside a nested row, in addition to the two at the top level, so the golden
    // text covers keeping them at depth too.
    row.unknown_fields["pinned_by"] = yaml::Value("release");
    using Entry = v1_acceptance::MemberAcceptanceV1;
    // `row` has to be complete by now, its unknown key included, since this entry takes its value
    // as it stands.
    accepted.member_audit["mem_app"] =
        Entry{Entry::Selected{{"main", app_before, app_result}, {"main", app_result}, row}};
    accepted.member_audit["mem_old"] = Entry{Entry::Absent{}};
    accepted.root = {v1_acceptance::AcceptedRootBaseV1{v1_acceptance::AcceptedRootBaseV1::BornAttached{root_result, "main"}},
                     "main",
                     {pair_digest("a1"), pair_digest("b2"), pair_digest("a1"), pair_digest("b2")}};
    // Assigned once all parts of `accepted` are filled in; a later change to the local variable
    // would not reach the record.
    r.accepted_workspace = accepted;

    r.recovery_context = journal::RecoveryContextV1{journal::RecoveryOriginStateV1::RollingBack};
    r.pending_rollback = journal::PendingRollbackActionV1{journal::PendingRollbackActionV1::Participant{
        "mem_app", journal::ParticipantRollbackKindV1::ResetIntegrated, lifecycle::ParticipantState::RolledBack}};
    r.pending_preservation = journal::PendingPreservationActionV1{journal::PendingPreservationActionV1::BackupRef{
        journal::PreservationOwnerV1::participant("mem_app"), "refs/qov/merge/mrg_01/mem_app/head", app_result}};
    r.preservation_publication_handoff = journal::PreservationPublicationHandoffV1::candidate(
        journal::PublicationPrefixV1::Marker, journal::PublicationIndexFormV1::Staged);
    // Added in the reverse of their written order, so the output shows sorting and not insertion
    // order. The sequence mixes an integer with a text to check that value types survive as well.
    r.unknown_fields["zz_future"] = yaml::Value(yaml::Sequence{yaml::Value(1), yaml::Value("two")});
    r.unknown_fields["added_later"] = yaml::Value("kept");
    return r;
}

std::string written(const MergeOperationRecordV1& record) { return text_of(yaml::encode(record)); }

// The record read from a file's text the way the decoder reads it, written back; or the refusal.
std::string rewrite(const std::string& text) {
    // Success and refusal both come back as one string, so a table row can expect either with a
    // single comparison. The `refused: ` prefix keeps a message from being mistaken for a written
    // record.
    auto read = read_merge_record_v1(strict_tree(text));
    if (!read) return "refused: " + read.error().message;
    return written(*read);
}

TEST(RecordV1, FullRecordWritesTheGoldenBytesAndReadsBackEqual) {
    const MergeOperationRecordV1 record = full_v1_record();
    const std::string text = written(record);
    // The comparison is byte for byte, so a change in quoting, key order or line breaks fails here
    // even if the text would still read back to an equal record.
    EXPECT_EQ(text, golden("record_v1_full.yaml"));
    auto read = read_merge_record_v1(strict_tree(text));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, record);
    // Writing the record that was read must give the same text again, so a load and save does not
    // alter the file.
    EXPECT_EQ(written(*read), text);
}

TEST(RecordV1, KeysFollowTheTableThenUnknownKeysInByteOrder) {
    // Spelled out here instead of taken from `merge_record_v1_keys`, so that a changed key or
    // order in that table is noticed.
    const std::vector<std::string> table = {
        "schema", "record_schema_version", "writer_version", "workspace_id", "merge_id", "operation_id", "state",
        "source_ref", "mode", "created_at", "baseline", "selected_targets", "participants", "publication",
        "operation_drift", "accepted_workspace", "recovery_context", "pending_rollback", "pending_preservation",
        "preservation_publication_handoff"};
    const auto& known = qov_core::workspace_ops::merge::model::v1::merge_record_v1_keys;
    EXPECT_EQ(std::vector<std::string>(known.begin(), known.end()), table);
    // The full record is used because the optional blocks and a mode other than normal must be
    // present for all the table's keys to be written.
    const yaml::Value tree = yaml::encode(full_v1_record());
    std::vector<std::string> expected = table;
    expected.push_back("added_later");
    expected.push_back("zz_future");
    EXPECT_EQ(keys_of(tree), expected);
    // `@` is byte 0x40 and `m` is 0x6D, so @root sorts before mem_app.
    EXPECT_EQ(keys_of(*tree.get_if<yaml::Mapping>()->find("participants")),
              (std::vector<std::string>{"@root", "mem_app"}));
}

TEST(RecordV1, FileOrderOfParticipantsAndUnknownKeysDoesNotMatter) {
    // The golden text with its unknown keys moved to the front in reverse order and its
    // participants swapped reads to the same record.
    const std::string text = golden("record_v1_full.yaml");
    // The leading newline ties the match to the start of a line. Adding 1 below skips it, so
    // `unknown` starts at the key itself and runs to the end of the text, which works because
    // unknown keys are written last.
    const auto unknown_at = text.find("\nadded_later:");
    ASSERT_NE(unknown_at, std::string::npos);
    const std::string unknown = text.substr(unknown_at + 1);
    const auto zz = unknown.find("zz_future:");
    // The three pieces are zz_future, then added_later, then the known keys up to and including
    // their last newline, so each still ends a line before the next begins.
    std::string shuffled = unknown.substr(zz) + unknown.substr(0, zz) + text.substr(0, unknown_at + 1);
    // Offsets are taken in `shuffled`, since moving the unknown keys has shifted everything behind
    // them. The two-space indent selects keys one level down and skips deeper uses of the same id.
    const auto root_at = shuffled.find("\n  '@root':\n");
    const auto app_at = shuffled.find("\n  mem_app:\n");
    const auto after_app = shuffled.find("\npublication:");
    // The slice lengths below are differences of unsigned offsets, so this order must hold or they
    // would wrap around.
    ASSERT_TRUE(root_at < app_at && app_at < after_app);
    // Each slice starts at the newline before its key and ends just before the next slice's
    // newline. The participants can therefore trade places without joining or losing a line.
    shuffled = shuffled.substr(0, root_at) + shuffled.substr(app_at, after_app - app_at) +
               shuffled.substr(root_at, app_at - root_at) + shuffled.substr(after_app);
    // Without this check the test could pass on a text that was never rearranged.
    ASSERT_NE(shuffled, text);
    EXPECT_EQ(rewrite(shuffled), text);
}

TEST(RecordV1, MinimalRecordWritesOnlyItsRequiredKeys) {
    // The same golden file is the starting text of the document cases below, so this also ties
    // those cases to what the writer really produces.
    EXPECT_EQ(written(minimal_record()), golden("record_v1_minimal.yaml"));
}

struct DocumentCase {
    const char* name;
    std::string input;
    std::string expected;  // the record written back, or "refused: <message>"
};

// Shows the case name on failure instead of two whole documents.
void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.name; }

class RecordV1Documents : public testing::TestWithParam<DocumentCase> {};

TEST_P(RecordV1Documents, ReadAsTheTableSays) {
    const DocumentCase& c = GetParam();
    EXPECT_EQ(rewrite(c.input), c.expected);
}

std::string minimal() { return golden("record_v1_minimal.yaml"); }
// Takes the text by value, so the caller's copy stays as it was. Only the first occurrence of
// `from` is replaced. If it is absent, the expectation fails and the text comes back unchanged, so
// a stale search string is reported and not silently passed over.
std::string edited(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}
// The line should be passed with its newline, otherwise an empty line stays behind.
std::string without(const std::string& text, const std::string& line) { return edited(text, line, ""); }

std::vector<DocumentCase> document_cases() {
    const std::string m = minimal();
    // Rows expecting `m` show which spellings collapse to the minimal form: an explicit normal
    // mode, null blocks, and null or empty lists. With writer_version and merge_id both gone, the
    // earlier one in the key table is reported. A tag on a known text is dropped, but a tag inside
    // an unknown key is refused. In `first_bad_value_ends_the_read` the list under workspace_id is
    // reported and the tagged value after it is not. `missing_baseline` cuts from `baseline:` up
    // to `selected_targets`, so the nested lines go too.
    return {
        {"mode_normal_is_not_written", m + "mode: normal\n", m},
        {"null_blocks_read_as_absent",
         m + "publication: null\naccepted_workspace: ~\nrecovery_context:\npending_rollback: null\n"
             "pending_preservation: null\npreservation_publication_handoff: null\n",
         m},
        {"empty_and_null_drift_read_as_empty", m + "operation_drift: []\n", m},
        {"null_drift", m + "operation_drift: ~\n", m},
        {"null_targets_and_participants_are_rewritten_empty",
         edited(edited(m, "selected_targets: []", "selected_targets: null"), "participants: {}", "participants:"),
         m},
        {"tagged_value_in_an_unknown_key", m + "later: [1, !x two]\n",
         "refused: untagged and internally tagged enums do not support enum input"},
        {"tagged_unknown_mapping", m + "later: !x {a: 1}\n",
         "refused: untagged and internally tagged enums do not support enum input"},
        {"writer_version_and_merge_id_missing", without(without(m, "writer_version: 1.0.12\n"), "merge_id: mrg_01\n"),
         "refused: missing field `writer_version`"},
        {"merge_id_as_a_number", edited(m, "merge_id: mrg_01", "merge_id: 12"),
         "refused: invalid type: integer `12`, expected a string"},
        {"version_beyond_u32", edited(m, "record_schema_version: 1", "record_schema_version: 4294967296"),
         "refused: invalid value: integer `4294967296`, expected u32"},
        {"created_at_digits_unquoted", edited(m, "created_at: '1765900000000'", "created_at: 1765900000000"),
         "refused: invalid type: integer `1765900000000`, expected a string"},
        {"tagged_text_is_read_as_the_text", edited(m, "source_ref: feature", "source_ref: !ref feature"), m},
        {"unknown_state", edited(m, "state: executing", "state: running"),
         "refused: unknown variant `running`, expected one of `executing`, `awaiting_resolution`, `halted`, "
         "`finalizing`, `preserving`, `rolling_back`, `completed`, `aborted`, `recovery_required`"},
        {"first_bad_value_ends_the_read", edited(m, "workspace_id: ws_demo", "workspace_id: [ws]") + "later: !x 1\n",
         "refused: invalid type: sequence, expected a string"},
        {"missing_baseline",
         edited(m, m.substr(m.find("baseline:"), m.find("selected_targets") - m.find("baseline:")), ""),
         "refused: missing field `baseline`"},
    };
}

// GoogleTest accepts letters, digits and underscores in these names and needs them unique within
// the suite, so a new case must be named accordingly.
INSTANTIATE_TEST_SUITE_P(EdgeCases, RecordV1Documents, testing::ValuesIn(document_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecordV1, RootOfAnotherKind) {
    // A null root is treated as a mapping without keys, so the first required key is reported
    // missing. A sequence is refused by its type, even an empty one.
    auto from_null = read_merge_record_v1(yaml::Value());
    ASSERT_FALSE(from_null.has_value());
    EXPECT_EQ(from_null.error().message, "missing field `schema`");
    auto from_list = read_merge_record_v1(yaml::Value(yaml::Sequence{}));
    ASSERT_FALSE(from_list.has_value());
    EXPECT_EQ(from_list.error().message, "invalid type: sequence, expected struct MergeOperationRecordV1");
}

TEST(RecordV1, RepeatedKeysTheStrictReaderWouldRefuseAreRefusedHereToo) {
    // A tree from the general reader keeps repeated keys; the record still lets no later entry win.
    const std::string one =
        "{path: a, target_kind: member, target_branch: main, before_commit: b, source_commit: s, "
        "commit_message: m, state: planned}";
    const std::string participants = "participants:\n  mem_a: " + one + "\n  mem_a: " + one + "\n";
    // Uses `tree` and not `strict_tree`, so that the repetition reaches the record reader. Both
    // mem_a entries are identical, which shows that the key alone is enough for a refusal.
    auto twice = read_merge_record_v1(merge_model_test::tree(edited(minimal(), "participants: {}\n", participants)));
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().message, "duplicate entry with key `mem_a`");
    // The minimal text already has `state: executing`. A repeated record key is called a duplicate
    // field, a repeated participant id a duplicate entry.
    auto state_twice = read_merge_record_v1(merge_model_test::tree(minimal() + "state: halted\n"));
    ASSERT_FALSE(state_twice.has_value());
    EXPECT_EQ(state_twice.error().message, "duplicate field `state`");
}

}  // namespace
