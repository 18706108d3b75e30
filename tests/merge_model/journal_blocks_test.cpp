// The journal blocks of a version 1 record: their exact written form and their readers.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sample_ids.hpp"
#include "tree.hpp"
#include "workspace_ops/merge/model/v1/journal.hpp"
#include "yaml/decode.hpp"
#include "yaml/strict.hpp"

namespace {

namespace yaml = qov_core::yaml;
namespace lifecycle = qov_core::workspace_ops::merge::model::lifecycle;
using namespace qov_core::workspace_ops::merge::model::v1::journal;
using merge_model_test::block_of;
using merge_model_test::read_and_rewrite;
using merge_model_test::ReaderCase;
using merge_model_test::sha1_a;
using merge_model_test::sha1_b;
using merge_model_test::strict_tree;
using merge_model_test::text_of;

// Pins the YAML form of the journal blocks in both directions. Writer rows hold a value and its
// exact text; the test encodes the value, compares the text, then parses it strictly and rewrites
// it. Reader rows start from handwritten YAML instead and compare one string, which is the
// rewritten block, "absent" or "refused: " with the message. Both tables use the same
// read-and-rewrite functions, so a block that is accepted is judged by how it is written again.
const std::string sha256_c(64, 'c');

using Rewrite = std::function<std::string(const yaml::Value&)>;
// Wrapping each reader in the same signature hides the block type, so one row type and one test
// body serve six different structures. Because the result is the rewritten text, a row also shows
// which input keys were dropped and in what order the rest are written.
const Rewrite recovery = read_and_rewrite<RecoveryContextV1>;
const Rewrite rollback = read_and_rewrite<PendingRollbackActionV1>;
const Rewrite preservation = read_and_rewrite<PendingPreservationActionV1>;
const Rewrite owner = read_and_rewrite<PreservationOwnerV1>;
const Rewrite object_id = read_and_rewrite<GitObjectIdV1>;
const Rewrite handoff = read_and_rewrite<PreservationPublicationHandoffV1>;

// ------------------------------------------------------------------ writers

struct WriterCase {
    // Doubles as the last part of the test name, so within a suite it must be unique and made of
    // letters, digits and underscores, or GoogleTest rejects the registration.
    const char* name;
    // Holds the encoding as a call to be made later, which removes the value's type from the row
    // and runs the encoder inside the test body, where a failure belongs to a named case.
    std::function<yaml::Value()> write;
    Rewrite reread;
    std::string text;
};

// GoogleTest finds this overload by argument lookup and prints the name; without it a failing
// parameter would be shown as raw bytes, since the row has no other printer.
void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

// The value is copied into the closure because the arguments are temporaries that are gone by the
// time the test runs. Writer and reader are both derived from the same T, so a row cannot encode
// one type and read back another.
template <class T>
WriterCase writes(const char* name, T value, std::string text) {
    return {name, [value] { return yaml::encode(value); }, read_and_rewrite<T>, std::move(text)};
}

using Rollback = PendingRollbackActionV1;
using Preservation = PendingPreservationActionV1;
using Handoff = PreservationPublicationHandoffV1;

std::vector<WriterCase> writer_cases() {
    const auto root_owner = PreservationOwnerV1::publication_root();
    const auto app_owner = PreservationOwnerV1::participant("app");
    // Absent optionals are written as explicit nulls, not left out, as in the stash row with three
    // of them. The '@root' id is quoted because YAML reserves a leading @, and the stash message
    // because its ": " would otherwise start a mapping; the ref name needs neither. A handoff
    // inside a stash has just prefix and index, while the standalone candidate also writes its
    // kind. In the reset row sha1_b is the expected commit and sha1_a the one to restore, so
    // swapped fields would show.
    return {
        writes("recovery_context", RecoveryContextV1{RecoveryOriginStateV1::AwaitingResolution},
               "origin_state: awaiting_resolution\n"),
        writes("rollback_participant",
               Rollback{Rollback::Participant{"app", ParticipantRollbackKindV1::ResetIntegrated,
                                              lifecycle::ParticipantState::RolledBack}},
               "kind: participant\nmember_id: app\naction: reset_integrated\nterminal_state: rolled_back\n"),
        writes("rollback_root_participant",
               Rollback{Rollback::Participant{"@root", ParticipantRollbackKindV1::AbortConflict,
                                              lifecycle::ParticipantState::Aborted}},
               "kind: participant\nmember_id: '@root'\naction: abort_conflict\nterminal_state: aborted\n"),
        writes("rollback_publication_evidence", Rollback{Rollback::PublicationEvidence{EvidenceRollbackStepV1::Marker}},
               "kind: publication_evidence\nnext_step: marker\n"),
        writes("rollback_selected_root_metadata",
               Rollback{Rollback::SelectedRootMetadata{RootMetadataRollbackStepV1::Lock}},
               "kind: selected_root_metadata\nnext_step: lock\n"),
        writes("owner_participant", app_owner, "kind: participant\nmember_id: app\n"),
        writes("owner_publication_root", root_owner, "kind: publication_root\n"),
        writes("object_id_sha1", GitObjectIdV1{GitObjectAlgorithmV1::Sha1, sha1_a},
               "algorithm: sha1\ndigest_hex: " + sha1_a + "\n"),
        writes("object_id_sha256", GitObjectIdV1{GitObjectAlgorithmV1::Sha256, sha256_c},
               "algorithm: sha256\ndigest_hex: " + sha256_c + "\n"),
        writes("handoff_no_candidate", Handoff{Handoff::NoCandidate{}}, "kind: no_candidate\n"),
        writes("handoff_evidence_pending", Handoff{Handoff::EvidencePending{}}, "kind: evidence_pending\n"),
        writes("handoff_candidate", Handoff::candidate(PublicationPrefixV1::Marker, PublicationIndexFormV1::Staged),
               "kind: candidate\nprefix: marker\nindex: staged\n"),
        writes("backup_ref", Preservation{Preservation::BackupRef{app_owner, "refs/qov/merge/m1/app/head", sha1_a}},
               "kind: backup_ref\nowner:\n  kind: participant\n  member_id: app\nname: refs/qov/merge/m1/app/head\n"
               "target_commit: " + sha1_a + "\n"),
        writes("stash_before_the_stash_exists",
               Preservation{Preservation::Stash{app_owner, PreservationStashPhaseV1::CreateStash, std::nullopt,
                                                std::nullopt, "qov:stash_m1: merge preservation", sha1_a, sha256_c,
                                                std::nullopt}},
               "kind: stash\nowner:\n  kind: participant\n  member_id: app\nphase: create_stash\nstash_id: null\n"
               "stash_object_id: null\nmessage: 'qov:stash_m1: merge preservation'\nhead_commit: " + sha1_a +
                   "\npreimage_sha256: " + sha256_c + "\nroot_publication_handoff: null\n"),
        writes("stash_of_the_root",
               Preservation{Preservation::Stash{
                   root_owner, PreservationStashPhaseV1::RestoreLock, "stash_m1",
                   GitObjectIdV1{GitObjectAlgorithmV1::Sha256, sha256_c}, "qov:stash_m1: merge preservation", sha1_a,
                   sha256_c,
                   PreservationPublicationCandidateV1{PublicationPrefixV1::Lock, PublicationIndexFormV1::Pre}}},
               "kind: stash\nowner:\n  kind: publication_root\nphase: restore_lock\nstash_id: stash_m1\n"
               "stash_object_id:\n  algorithm: sha256\n  digest_hex: " + sha256_c +
                   "\nmessage: 'qov:stash_m1: merge preservation'\nhead_commit: " + sha1_a + "\npreimage_sha256: " +
                   sha256_c + "\nroot_publication_handoff:\n  prefix: lock\n  index: pre\n"),
        writes("reset_attached_ref",
               Preservation{Preservation::ResetAttachedRef{app_owner, "main", sha1_b, sha1_a,
                                                           PreservationRefResetPhaseV1::ResetRef, std::nullopt}},
               "kind: reset_attached_ref\nowner:\n  kind: participant\n  member_id: app\nbranch: main\n"
               "expected_commit: " + sha1_b + "\nrestore_commit: " + sha1_a +
                   "\nphase: reset_ref\nroot_publication_handoff: null\n"),
    };
}

// Empty, but needed: TEST_P takes its parameter type from this fixture.
class JournalWriters : public testing::TestWithParam<WriterCase> {};

TEST_P(JournalWriters, WriteExactlyAndReadBackEqual) {
    const WriterCase& c = GetParam();
    const std::string text = text_of(c.write());
    // An EXPECT, so that the reading half below still runs and reports when the written text
    // differs.
    EXPECT_EQ(text, c.text);
    // Through the strict reader and back: the same value, so the same text again.
    EXPECT_EQ(c.reread(strict_tree(text)), c.text);
}

// The lambda names cases after their rows, giving names such as
// EveryVariant/JournalWriters.WriteExactlyAndReadBackEqual/owner_participant. Inserting a row
// therefore does not rename the others, as index-based names would.
INSTANTIATE_TEST_SUITE_P(EveryVariant, JournalWriters, testing::ValuesIn(writer_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A missing step and a finished one must stay apart: the empty optional encodes as null, while
// Complete is a step of its own and encodes as the word "complete". This is a plain test, so it
// runs under JournalWriters without the EveryVariant prefix.
TEST(JournalWriters, AnAbsentStepInAPayloadIsNull) {
    EXPECT_EQ(yaml::encode(std::optional<RootMetadataRollbackStepV1>{}), yaml::Value());
    EXPECT_EQ(yaml::encode(std::optional<RootMetadataRollbackStepV1>{RootMetadataRollbackStepV1::Complete}),
              yaml::Value("complete"));
}

// Equality has to reach into the optional object id. Both values share the WriteBundle phase and
// the same stash_id, so a comparison that stopped at those fields would treat an action with a
// known object as equal to one without.
TEST(JournalValues, StashActionsDifferingOnlyInTheObjectIdAreUnequal) {
    const Preservation::Stash bare{PreservationOwnerV1::participant("app"), PreservationStashPhaseV1::WriteBundle,
                                   "stash_m1", std::nullopt, "qov:stash_m1: merge preservation", sha1_a, sha256_c,
                                   std::nullopt};
    // Copying first and changing one field guarantees that the object id is the sole difference
    // between the two.
    Preservation::Stash with_id = bare;
    with_id.stash_object_id = GitObjectIdV1{GitObjectAlgorithmV1::Sha1, sha1_b};
    EXPECT_NE(Preservation{bare}, Preservation{with_id});
    EXPECT_EQ(Preservation{with_id}, Preservation{with_id});
}

TEST(JournalValues, ObservedStashIdsTakeTheirAlgorithmFromTheirWidth) {
    const auto sha1 = GitObjectIdV1::from_observed(sha1_a);
    ASSERT_TRUE(sha1.has_value());
    // The extra parentheses keep the braced initialiser together: the preprocessor does not treat
    // braces as grouping, so its comma would otherwise split the macro argument.
    EXPECT_EQ(*sha1, (GitObjectIdV1{GitObjectAlgorithmV1::Sha1, sha1_a}));
    const auto sha256 = GitObjectIdV1::from_observed(sha256_c);
    ASSERT_TRUE(sha256.has_value());
    EXPECT_EQ(*sha256, (GitObjectIdV1{GitObjectAlgorithmV1::Sha256, sha256_c}));
    // The widths 39 and 41 lie on either side of a SHA-1 id's 40 hex digits, and 63 is one short
    // of the 64 of SHA-256. With the empty string they show that the width must match exactly,
    // with no rounding to the nearest algorithm and no padding.
    for (const std::string& other : {std::string(), std::string(39, 'a'), std::string(41, 'a'), std::string(63, 'c')}) {
        const auto refused = GitObjectIdV1::from_observed(other);
        ASSERT_FALSE(refused.has_value()) << other.size();
        EXPECT_EQ(refused.error().code, qov_core::ErrorCode::PreservationEvidenceMismatch);
        EXPECT_EQ(refused.error().message, "stash object id has an unsupported width");
    }
}

// Two different owners, the publication root and the participant "@root", lead to the same segment
// "root". Whether a participant stands for the root depends on the id with its @ sign: a member
// called plain "root" does not.
TEST(JournalValues, RootOwnersShareTheRootRefSegment) {
    EXPECT_EQ(PreservationOwnerV1::publication_root().ref_segment(), "root");
    EXPECT_EQ(PreservationOwnerV1::participant("@root").ref_segment(), "root");
    EXPECT_EQ(PreservationOwnerV1::participant("app").ref_segment(), "app");
    EXPECT_TRUE(PreservationOwnerV1::participant("@root").stands_for_root());
    EXPECT_FALSE(PreservationOwnerV1::participant("root").stands_for_root());
}

// ------------------------------------------------------------------ readers

class JournalReaders : public testing::TestWithParam<ReaderCase> {};

TEST_P(JournalReaders, ReadAsTheTablesSay) {
    const ReaderCase& c = GetParam();
    // Refusals come back as text too, so accepted, absent and refused inputs need no separate
    // branches here.
    EXPECT_EQ(c.read(block_of(c.input)), c.expected);
}

// YAML text for reader input, unlike the local of the same name in writer_cases, which is a typed
// owner value.
const std::string app_owner = "{kind: participant, member_id: app}";
// Left open on purpose: it ends in a comma and has no closing brace, so a row must append its
// phase or other keys and then close the mapping. Since phase is not in it, a row that appends
// only root_publication_handoff tests the missing field.
const std::string reset_head = "{kind: reset_attached_ref, owner: " + app_owner + ", branch: main, expected_commit: b, "
                               "restore_commit: a, ";
// Open in the same way, and without phase, stash_id, stash_object_id or the handoff. A row that
// adds just a phase therefore shows what the three optional fields become when their keys are
// missing.
const std::string stash_head = "{kind: stash, owner: " + app_owner + ", message: m, head_commit: h, preimage_sha256: p, ";

// The words and their order are part of the refusal text, so adding or reordering an origin state
// changes this message.
const std::string six_origins =
    "one of `executing`, `awaiting_resolution`, `halted`, `finalizing`, `preserving`, `rolling_back`";
// Used when a reset action is given write_bundle, a word that is valid for a stash. The list shows
// that the two actions have separate phase vocabularies, even though both use the key phase.
const std::string ten_reset_phases =
    "one of `prepare_parent`, `prepare_marker`, `prepare_lock`, `prepare_index`, `reset_ref`, `restore_index`, "
    "`restore_lock`, `restore_parent`, `restore_marker`, `complete`";

// This block is a plain struct, so a tag around it is read through: "!ctx {origin_state: halted}"
// gives the mapping, and "!ctx ~" becomes an empty mapping that fails on its missing field,
// whereas a bare null means absent. Unknown keys are ignored, but a key must still be a string, so
// "1: halted" is refused and not skipped. The state may also be written as a tag, "!halted ~",
// which the blocks selected by kind do not allow.
INSTANTIATE_TEST_SUITE_P(
    RecoveryContext, JournalReaders,
    testing::Values(
        ReaderCase{"null_is_absent", recovery, "~", "absent"},
        ReaderCase{"unknown_origin_lists_six_words", recovery, "{origin_state: completed}",
                   "refused: unknown variant `completed`, expected " + six_origins},
        ReaderCase{"origin_of_another_kind", recovery, "{origin_state: 3}",
                   "refused: invalid type: integer `3`, expected a Value::Tagged enum"},
        ReaderCase{"origin_as_tag", recovery, "{origin_state: !halted ~}", "origin_state: halted\n"},
        ReaderCase{"other_keys_ignored", recovery, "{note: x, origin_state: preserving}", "origin_state: preserving\n"},
        ReaderCase{"tagged_null_is_an_empty_mapping", recovery, "!ctx ~", "refused: missing field `origin_state`"},
        ReaderCase{"tagged_mapping_read_through", recovery, "!ctx {origin_state: halted}", "origin_state: halted\n"},
        ReaderCase{"not_a_mapping", recovery, "[halted]",
                   "refused: invalid type: sequence, expected struct RecoveryContextV1"},
        ReaderCase{"key_not_a_string", recovery, "{1: halted}",
                   "refused: invalid type: integer `1`, expected field identifier"}),
    [](const auto& info) { return std::string(info.param.name); });

// The kind is found wherever it stands and selects the variant, after which the remaining fields
// are read from buffered content. There a word may also be a map with one key, by name or by
// zero-based position: "{1: ~}" picks the second action, reset_integrated. Tags are refused both
// around the block and inside it. In a sequence the kind comes first and is not counted, so
// "[participant, a]" reports length 1 against 3 fields. When several fields are missing, the first
// in declared order is named, here member_id before action.
INSTANTIATE_TEST_SUITE_P(
    PendingRollback, JournalReaders,
    testing::Values(
        ReaderCase{"kind_after_next_step_is_rewritten_first", rollback, "{next_step: boundary, kind: publication_evidence}",
                   "kind: publication_evidence\nnext_step: boundary\n"},
        ReaderCase{"extra_key_on_selected_root_entry_is_not_written", rollback,
                   "{kind: selected_root_metadata, member_id: app, next_step: manifest}",
                   "kind: selected_root_metadata\nnext_step: manifest\n"},
        ReaderCase{"capitalised_next_step", rollback, "{kind: publication_evidence, next_step: Lock}",
                   "refused: unknown variant `Lock`, expected one of `evidence_commit`, `boundary`, `lock`, `marker`, "
                   "`index`, `complete`"},
        ReaderCase{"participant_missing_member_id_and_action", rollback, "{kind: participant, terminal_state: aborted}",
                   "refused: missing field `member_id`"},
        ReaderCase{"buffered_words_as_one_key_maps", rollback,
                   "{kind: participant, member_id: a, action: {1: ~}, terminal_state: {rolled_back: {}}}",
                   "kind: participant\nmember_id: a\naction: reset_integrated\nterminal_state: rolled_back\n"},
        ReaderCase{"terminal_state_unknown_lists_ten_states", rollback,
                   "{kind: participant, member_id: a, action: abort_conflict, terminal_state: done}",
                   "refused: unknown variant `done`, expected one of `planned`, `up_to_date`, `fast_forwarded`, "
                   "`merged`, `conflicted`, `failed`, `unattempted`, `continued`, `aborted`, `rolled_back`"},
        ReaderCase{"action_of_two_words", rollback,
                   "{kind: participant, member_id: a, action: undo, terminal_state: aborted}",
                   "refused: unknown variant `undo`, expected `abort_conflict` or `reset_integrated`"},
        ReaderCase{"member_id_not_a_string", rollback,
                   "{kind: participant, member_id: 7, action: abort_conflict, terminal_state: aborted}",
                   "refused: invalid type: integer `7`, expected a string"},
        ReaderCase{"unknown_kind", rollback, "{kind: root}",
                   "refused: unknown variant `root`, expected one of `participant`, `publication_evidence`, "
                   "`selected_root_metadata`"},
        ReaderCase{"kind_not_a_string", rollback, "{kind: [participant]}",
                   "refused: invalid type: sequence, expected variant identifier"},
        ReaderCase{"tag_inside", rollback, "{kind: publication_evidence, next_step: !x lock}",
                   "refused: untagged and internally tagged enums do not support enum input"},
        ReaderCase{"a_text", rollback, "participant",
                   "refused: invalid type: string \"participant\", expected internally tagged enum "
                   "PendingRollbackActionV1"},
        ReaderCase{"a_tagged_block", rollback, "!x {kind: publication_evidence, next_step: lock}",
                   "refused: invalid type: enum, expected internally tagged enum PendingRollbackActionV1"},
        ReaderCase{"positional", rollback, "[participant, a, abort_conflict, aborted]",
                   "kind: participant\nmember_id: a\naction: abort_conflict\nterminal_state: aborted\n"},
        ReaderCase{"positional_empty", rollback, "[]", "refused: missing field `kind`"},
        ReaderCase{"positional_participant_short", rollback, "[participant, a]",
                   "refused: invalid length 1, expected struct variant PendingRollbackActionV1::Participant with 3 "
                   "elements"},
        ReaderCase{"positional_evidence_short", rollback, "[publication_evidence]",
                   "refused: invalid length 0, expected struct variant PendingRollbackActionV1::PublicationEvidence "
                   "with 1 element"}),
    [](const auto& info) { return std::string(info.param.name); });

// Mappings and sequences treat surplus data differently: publication_root drops an extra member_id
// key, but "[publication_root, a]" is refused because it expects 0 elements after the kind. The
// object id has no kind, so its sequence length counts from the first entry and "[sha1]" has
// length 1 of 2. Its reader checks the algorithm word exactly, refusing SHA1 and sha-256, but
// takes any string as digest: XYZ is accepted and written back. The width rule applies in
// from_observed, not here.
INSTANTIATE_TEST_SUITE_P(
    OwnerAndObjectId, JournalReaders,
    testing::Values(
        ReaderCase{"root_with_member_id_stays_root", owner, "{kind: publication_root, member_id: app}",
                   "kind: publication_root\n"},
        ReaderCase{"kind_second", owner, "{member_id: app, kind: participant}", "kind: participant\nmember_id: app\n"},
        ReaderCase{"capitalised_kind", owner, "{kind: Participant, member_id: app}",
                   "refused: unknown variant `Participant`, expected `participant` or `publication_root`"},
        ReaderCase{"participant_without_member_id", owner, "{kind: participant}", "refused: missing field `member_id`"},
        ReaderCase{"owner_a_text", owner, "app",
                   "refused: invalid type: string \"app\", expected internally tagged enum PreservationOwnerV1"},
        ReaderCase{"positional_participant", owner, "[participant, app]", "kind: participant\nmember_id: app\n"},
        ReaderCase{"positional_participant_short", owner, "[participant]",
                   "refused: invalid length 0, expected struct variant PreservationOwnerV1::Participant with 1 "
                   "element"},
        ReaderCase{"positional_participant_long", owner, "[participant, a, b]",
                   "refused: invalid length 2, expected 1 element in sequence"},
        ReaderCase{"positional_root_long", owner, "[publication_root, a]",
                   "refused: invalid length 1, expected 0 elements in sequence"},
        ReaderCase{"object_id_null_is_absent", object_id, "~", "absent"},
        ReaderCase{"algorithm_in_capitals", object_id, "{algorithm: SHA1, digest_hex: a}",
                   "refused: unknown variant `SHA1`, expected `sha1` or `sha256`"},
        ReaderCase{"algorithm_with_hyphen", object_id, "{algorithm: sha-256, digest_hex: a}",
                   "refused: unknown variant `sha-256`, expected `sha1` or `sha256`"},
        ReaderCase{"digest_not_checked_here", object_id, "{digest_hex: XYZ, algorithm: sha1, extra: 1}",
                   "algorithm: sha1\ndigest_hex: XYZ\n"},
        ReaderCase{"missing_digest", object_id, "{algorithm: sha1}", "refused: missing field `digest_hex`"},
        ReaderCase{"positional_object_id", object_id, "[sha256, c]", "algorithm: sha256\ndigest_hex: c\n"},
        ReaderCase{"positional_object_id_short", object_id, "[sha1]",
                   "refused: invalid length 1, expected struct GitObjectIdV1 with 2 elements"},
        ReaderCase{"object_id_a_text", object_id, "abc",
                   "refused: invalid type: string \"abc\", expected struct GitObjectIdV1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Null means that no handoff was recorded, which differs from the explicit kind no_candidate.
// Kinds without fields ignore a stray prefix in a mapping, yet refuse a surplus entry in a
// sequence: "[no_candidate, x]" has length 1 where 0 is expected. For a candidate both fields are
// required and prefix is reported first. The word for a prefix may be the key of a one-entry map,
// but a bare number is not a position: "index: 1" is refused as neither string nor map.
INSTANTIATE_TEST_SUITE_P(
    Handoff, JournalReaders,
    testing::Values(
        ReaderCase{"null_is_absent", handoff, "~", "absent"},
        ReaderCase{"candidate_keys_in_any_order", handoff, "{index: pre, kind: candidate, prefix: lock}",
                   "kind: candidate\nprefix: lock\nindex: pre\n"},
        ReaderCase{"no_candidate_ignores_a_prefix", handoff, "{kind: no_candidate, prefix: marker}",
                   "kind: no_candidate\n"},
        ReaderCase{"candidate_without_fields_names_prefix", handoff, "{kind: candidate}",
                   "refused: missing field `prefix`"},
        ReaderCase{"candidate_without_index", handoff, "{kind: candidate, prefix: lock}", "refused: missing field `index`"},
        ReaderCase{"capitalised_kind", handoff, "{kind: Candidate, prefix: lock, index: pre}",
                   "refused: unknown variant `Candidate`, expected one of `no_candidate`, `evidence_pending`, "
                   "`candidate`"},
        ReaderCase{"capitalised_prefix", handoff, "{kind: candidate, prefix: Marker, index: pre}",
                   "refused: unknown variant `Marker`, expected one of `baseline`, `marker`, `lock`, `boundary`"},
        ReaderCase{"prefix_as_one_key_map", handoff, "{kind: candidate, prefix: {marker: ~}, index: staged}",
                   "kind: candidate\nprefix: marker\nindex: staged\n"},
        ReaderCase{"index_unknown", handoff, "{kind: candidate, prefix: lock, index: post}",
                   "refused: unknown variant `post`, expected `pre` or `staged`"},
        ReaderCase{"index_a_number", handoff, "{kind: candidate, prefix: lock, index: 1}",
                   "refused: invalid type: integer `1`, expected string or map"},
        ReaderCase{"a_boolean", handoff, "true",
                   "refused: invalid type: boolean `true`, expected internally tagged enum "
                   "PreservationPublicationHandoffV1"},
        ReaderCase{"positional_candidate", handoff, "[candidate, boundary, staged]",
                   "kind: candidate\nprefix: boundary\nindex: staged\n"},
        ReaderCase{"positional_no_candidate_long", handoff, "[no_candidate, x]",
                   "refused: invalid length 1, expected 0 elements in sequence"},
        ReaderCase{"positional_candidate_short", handoff, "[candidate, marker]",
                   "refused: invalid length 1, expected struct variant PreservationPublicationHandoffV1::Candidate "
                   "with 2 elements"},
        ReaderCase{"positional_candidate_long", handoff, "[candidate, marker, pre, x]",
                   "refused: invalid length 3, expected 2 elements in sequence"}),
    [](const auto& info) { return std::string(info.param.name); });

// Nested blocks accept the same shapes as standalone ones, so an owner may be "[publication_root]"
// and an object id "[sha1, o]". Phase "{9: ~}" selects the tenth stash phase counting from zero,
// write_bundle, while a bare 4 or a map with two pairs is refused. Missing optional keys read as
// absent and come back as null; missing required ones are refused, owner before name. In the long
// reset sequence seven entries follow the kind: six fill owner, branch, both commits, phase and
// handoff, and x is one too many.
INSTANTIATE_TEST_SUITE_P(
    PendingPreservation, JournalReaders,
    testing::Values(
        ReaderCase{"null_is_absent", preservation, "~", "absent"},
        ReaderCase{"kind_anywhere", preservation,
                   "{owner: {kind: publication_root}, target_commit: t, kind: backup_ref, name: n}",
                   "kind: backup_ref\nowner:\n  kind: publication_root\nname: n\ntarget_commit: t\n"},
        ReaderCase{"backup_without_target_commit", preservation, "{kind: backup_ref, owner: " + app_owner + ", name: n}",
                   "refused: missing field `target_commit`"},
        ReaderCase{"backup_without_owner_and_name", preservation, "{kind: backup_ref, target_commit: t}",
                   "refused: missing field `owner`"},
        ReaderCase{"unknown_kind", preservation, "{kind: bundle}",
                   "refused: unknown variant `bundle`, expected one of `backup_ref`, `stash`, `reset_attached_ref`"},
        ReaderCase{"reset_extra_key_ignored", preservation, reset_head + "phase: reset_ref, note: x}",
                   "kind: reset_attached_ref\nowner:\n  kind: participant\n  member_id: app\nbranch: main\n"
                   "expected_commit: b\nrestore_commit: a\nphase: reset_ref\nroot_publication_handoff: null\n"},
        ReaderCase{"reset_given_a_stash_phase", preservation, reset_head + "phase: write_bundle}",
                   "refused: unknown variant `write_bundle`, expected " + ten_reset_phases},
        ReaderCase{"reset_without_phase", preservation, reset_head + "root_publication_handoff: ~}",
                   "refused: missing field `phase`"},
        ReaderCase{"stash_missing_optionals_are_absent", preservation, stash_head + "phase: create_stash}",
                   "kind: stash\nowner:\n  kind: participant\n  member_id: app\nphase: create_stash\nstash_id: null\n"
                   "stash_object_id: null\nmessage: m\nhead_commit: h\npreimage_sha256: p\n"
                   "root_publication_handoff: null\n"},
        ReaderCase{"stash_phase_of_two_pairs", preservation,
                   stash_head + "phase: {create_stash: ~, write_bundle: ~}}",
                   "refused: invalid value: map, expected map with a single key"},
        ReaderCase{"stash_phase_a_number", preservation, stash_head + "phase: 4}",
                   "refused: invalid type: integer `4`, expected string or map"},
        ReaderCase{"stash_phase_by_position", preservation, stash_head + "phase: {9: ~}, stash_id: s, "
                   "stash_object_id: [sha1, o]}",
                   "kind: stash\nowner:\n  kind: participant\n  member_id: app\nphase: write_bundle\nstash_id: s\n"
                   "stash_object_id:\n  algorithm: sha1\n  digest_hex: o\nmessage: m\nhead_commit: h\n"
                   "preimage_sha256: p\nroot_publication_handoff: null\n"},
        ReaderCase{"stash_message_not_a_string", preservation,
                   "{kind: stash, owner: " + app_owner + ", phase: create_stash, message: [m], head_commit: h, "
                   "preimage_sha256: p}",
                   "refused: invalid type: sequence, expected a string"},
        ReaderCase{"stash_handoff_not_a_candidate", preservation,
                   stash_head + "phase: create_stash, root_publication_handoff: 5}",
                   "refused: invalid type: integer `5`, expected struct PreservationPublicationCandidateV1"},
        ReaderCase{"stash_handoff_positional_short", preservation,
                   stash_head + "phase: create_stash, root_publication_handoff: [marker]}",
                   "refused: invalid length 1, expected struct PreservationPublicationCandidateV1 with 2 elements"},
        ReaderCase{"stash_handoff_without_index", preservation,
                   stash_head + "phase: create_stash, root_publication_handoff: {prefix: marker}}",
                   "refused: missing field `index`"},
        ReaderCase{"tag_inside_owner", preservation, "{kind: backup_ref, owner: {kind: !p participant, member_id: a}, "
                   "name: n, target_commit: t}",
                   "refused: untagged and internally tagged enums do not support enum input"},
        ReaderCase{"positional_stash_short", preservation, "[stash, {kind: publication_root}]",
                   "refused: invalid length 1, expected struct variant PendingPreservationActionV1::Stash with 8 "
                   "elements"},
        ReaderCase{"positional_backup", preservation, "[backup_ref, [publication_root], n, t]",
                   "kind: backup_ref\nowner:\n  kind: publication_root\nname: n\ntarget_commit: t\n"},
        ReaderCase{"positional_reset_long", preservation, "[reset_attached_ref, [publication_root], m, b, a, reset_ref, ~, x]",
                   "refused: invalid length 7, expected 6 elements in sequence"}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls from_yaml directly because the wrapper used by the table turns null into "absent" and
// would hide this refusal.
TEST(JournalReaders, ThePreservationActionItselfIsNeverNull) {
    // The record reads a null key as no action; the action's own reader refuses it.
    const auto read = PendingPreservationActionV1::from_yaml(yaml::Value());
    // Must stop the test on failure, since reading error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message,
              "invalid type: unit value, expected internally tagged enum PendingPreservationActionV1");
}

}  // namespace
