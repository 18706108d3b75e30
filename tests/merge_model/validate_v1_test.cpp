/*
 * Runs validate_v1_record over fixture records and pins down which it accepts and, for the rest,
 * the exact error code and message it answers with. Most tests are tables: a row names a fixture
 * record, an edit to make and, for a refusal, the expected answer, and expect_refusals or
 * expect_valid fetches a new copy, applies the edit and validates it. Two tests keep their records
 * alive over several rounds instead, to show that earlier validations do not sway later ones. One
 * more calls the publication and journal steps directly, and FieldForms tries the small predicates
 * on bare strings.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/merge_record_fixture.hpp"
#include "workspace/member_path.hpp"
#include "workspace_ops/merge/acceptance/digest.hpp"
#include "workspace_ops/merge/model/v1/integration.hpp"
#include "workspace_ops/merge/v1_validate/record.hpp"
#include "workspace_ops/merge/v1_validate/common.hpp"
#include "workspace_ops/merge/v1_validate/journal.hpp"
#include "workspace_ops/merge/v1_validate/publication.hpp"

// Every refusal case starts from a valid fixture record and breaks exactly one rule, so that the
// rule under test is the one that answers (the refusals do not say which check failed).

namespace {

namespace fx = qov_test::merge_fixture;
namespace merge = qov_core::workspace_ops::merge;
namespace lifecycle = merge::model::lifecycle;
namespace journal = merge::model::v1::journal;
namespace validate = merge::v1_validate;
using merge::acceptance::digest;
using merge::model::common::MergeParticipantRecord;
using merge::model::v1::acceptance::AcceptedMetadataSourceV1;
using merge::model::v1::acceptance::MemberAcceptanceV1;
using qov_core::ErrorCode;
using Record = fx::Record;
using validate::validate_v1_record;

// Both ids are 40 lowercase hex digits, so they pass the object id form check. A case that plants
// one is refused because it disagrees with the rest of the record, not because it is malformed.
const std::string oid_d(40, 'd');
const std::string oid_e(40, 'e');

// The merge id is written into these wrappers, so they fit records that still carry mrg_01. The
// merge_id_dots case changes the id and therefore has to spell out its whole message.
std::string unreadable(const std::string& detail) { return "merge record 'mrg_01' is unreadable: " + detail; }
std::string invalid(const std::string& detail) { return "merge record 'mrg_01' is invalid: " + detail; }
// The first argument is the verb phrase that follows the merge id, such as "has unexpected
// acceptance evidence", and the second is the detail after the colon.
std::string finding(const std::string& what, const std::string& detail) {
    return "merge record 'mrg_01' " + what + ": " + detail;
}
// Names mem_app in the text, so it suits cases that spoil the pending action of that participant
// and no other.
std::string action(const std::string& detail) {
    return "merge record 'mrg_01' participant 'mem_app' action is invalid: " + detail;
}

// A bare detail, to be wrapped by invalid(). The two constants below are details too, meant for
// finding(), while the preservation and rollback constants are complete messages that are compared
// as they stand.
const std::string lifecycle_mismatch = "operation state does not match participant or action state";
// Many different acceptance faults answer with this one text, from a wrong lock digest to an audit
// row that was left out. A case expecting it shows that the record is refused, but the message
// will not tell a maintainer which comparison did it.
const std::string metadata_unverified = "the accepted metadata base cannot be verified from its recorded source";
const std::string result_changed = "a selected participant result no longer matches its durable result";
const std::string preservation_not_exact =
    "merge record 'mrg_01' preservation evidence is invalid: preservation ref, stash, root handoff, bundle, or branch "
    "result is not exact";
// Answers for evidence or a step that cannot be tied to one owner, such as two rows for mem_app or
// a backup step whose backup is already recorded. Evidence that has an owner but holds wrong
// values gets preservation_not_exact instead.
const std::string preservation_no_owner =
    "merge record 'mrg_01' preservation evidence is invalid: preservation evidence has no unique owner or action step";
const std::string rollback_no_step = finding("rollback evidence is invalid", "rollback evidence has no unique owner or action step");

// Returns a reference into the record, so cases edit the participant in place. Using at() makes a
// base record without that participant throw, where operator[] would quietly add an empty one.
MergeParticipantRecord& app(Record& r) { return r.participants.at("mem_app"); }
// Works just for base records that select the root, such as accepted_with_root,
// executing_with_root and rolling_back. With another base, at() throws std::out_of_range.
MergeParticipantRecord& root(Record& r) { return r.participants.at("@root"); }

// Baseline texts fixture_replaced together with their digests, so only what the text says changes.
void set_manifest(Record& r, std::string text) {
    // The digest has to be taken before the text is moved on the next line. In the other order it
    // would be computed from a moved-from string, and the case would fail on the digest check
    // instead of the rule it is about.
    r.baseline.manifest_sha256 = digest(text);
    r.baseline.manifest_yaml = std::move(text);
}
void set_lock(Record& r, std::string text) {
    // Hashed before the move for the same reason as in set_manifest.
    r.baseline.lock_sha256 = digest(text);
    r.baseline.lock_yaml = std::move(text);
}
// Replaces the first occurrence and leaves later ones alone, so the search text must first appear
// at the place the case means to change.
std::string fixture_replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    // Without this throw, a reworded fixture would leave the text unchanged, and the case would
    // report a record that was wrongly accepted, far from the real cause.
    if (at == std::string::npos) throw std::logic_error("fixture text lacks " + from);
    return text.replace(at, from.size(), to);
}

// Builds a well-formed true-merge action for the participant, to be stored as its pending_action.
// The offset counts minutes from UTC: 1440 is a full day and is accepted, 1441 is refused.
merge::model::common::PendingMergeAction true_merge_commit(const MergeParticipantRecord& p, std::int32_t offset) {
    // Both signatures start out the same and valid, so a case can spoil one of them afterwards and
    // leave the other in order. The offset parameter goes into both.
    qov_core::git::GitPreparedCommit commit{oid_e, {"Ann", "ann@example.com", 1765900000, offset},
                                            {"Ann", "ann@example.com", 1765900000, offset}};
    // Taking the intent from the participant itself keeps the action equal to what the record
    // froze. With a hand-written intent the case could be stopped by the intent comparison before
    // the commit specification is looked at.
    merge::model::v1::PreparedIntegration step{merge::model::v1::IntegrationIntent::from_record(p),
                                               merge::model::v1::PreparedIntegration::TrueMergeCommit{commit}};
    return step.to_pending();
}

// Gives the audit row of mem_app for editing in place. std::get throws if the row holds Absent, so
// this needs a base record whose audit lists mem_app as Selected.
MemberAcceptanceV1::Selected& audited_app(Record& r) {
    return std::get<MemberAcceptanceV1::Selected>(r.accepted_workspace->member_audit.at("mem_app").value);
}

// Needs a record whose pending_preservation is set and holds a Stash, as in the preserving
// fixture. An empty one must not be dereferenced, and another alternative makes std::get throw.
journal::PendingPreservationActionV1::Stash& pending_stash(Record& r) {
    return std::get<journal::PendingPreservationActionV1::Stash>(r.pending_preservation->value);
}

// One row of a refusal table. The name goes into the failure trace, since all rows share the same
// assertion lines.
struct Case {
    std::string name;
    std::string base;  // the valid fixture record it starts from
    // Edits a new copy of the base record, so rows cannot affect each other and may stand in any
    // order.
    std::function<void(Record&)> change;
    ErrorCode code;
    // The complete message, compared for equality and not as a substring, so a change in wording
    // anywhere in the validator shows up here.
    std::string message;
};

// Checks each row along two paths: a plain validation, and one that is also handed the accepted
// base record to compare with. A failed ASSERT returns from this helper, so the rows after it are
// not run, while the calling test goes on with its next statement.
void expect_refusals(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record record = fx::valid_record(c.base);
        c.change(record);
        // Made from the base record validated before, it gets the same refusal: the rows that
        // record accepted are passed over only while they are unchanged.
        const auto accepted = validate_v1_record(fx::valid_record(c.base));
        // If the base record were itself refused, a refusal of the edited copy would prove
        // nothing. The error text is streamed only on failure, so error() is not called on a
        // result that holds a value.
        ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
        // Has to run before the next line, which moves the record away. The pointer refers to the
        // value inside accepted, which stays alive until the end of this loop pass.
        const auto from_accepted = validate_v1_record(record, &*accepted);
        auto validated = validate_v1_record(std::move(record));
        ASSERT_FALSE(validated.has_value());
        EXPECT_EQ(validated.error().code, c.code);
        EXPECT_EQ(validated.error().message, c.message);
        // These refusals leave the structured member fields empty even when the text names a
        // participant, as in "participant 'mem_app' path is invalid". A caller that wants the
        // member cannot rely on those fields.
        EXPECT_FALSE(validated.error().member_id.has_value());
        EXPECT_FALSE(validated.error().member_path.has_value());
        ASSERT_FALSE(from_accepted.has_value());
        EXPECT_EQ(from_accepted.error().code, c.code);
        EXPECT_EQ(from_accepted.error().message, c.message);
    }
}

// A row for a change that must still be accepted. It needs no code or message, and its cases
// mostly sit right beside a refused one to mark where the limit lies.
struct Edge {
    std::string name;
    std::string base;
    std::function<void(Record&)> change;
};

// The counterpart of expect_refusals for records at the edge of a rule. It also stops at the first
// row that fails an ASSERT.
void expect_valid(const std::vector<Edge>& edges) {
    for (const Edge& e : edges) {
        SCOPED_TRACE(e.name);
        Record record = fx::valid_record(e.base);
        e.change(record);
        // Passed without a move because the edited record is compared with the result two lines
        // further down.
        auto validated = validate_v1_record(record);
        ASSERT_TRUE(validated.has_value()) << validated.error().message;
        // Validation must hand back the record as it was given, with nothing normalized or filled
        // in on the way.
        EXPECT_EQ(validated->record(), record);
    }
}

// The tables below rest on this: they take these records as valid starting points. When this test
// fails, look here first, since the refusal tables that use the broken fixture will fail along
// with it.
TEST(ValidateV1, EveryFixtureRecordPasses) {
    for (const auto& [name, record] : fx::valid_records()) {
        SCOPED_TRACE(name);
        auto validated = validate_v1_record(record);
        ASSERT_TRUE(validated.has_value()) << validated.error().message;
        EXPECT_EQ(validated->record(), record);
    }
}

// Tries the predicates directly, which is cheaper than one whole record per string and shows the
// limits of each form more closely than the record cases do.
TEST(ValidateV1, FieldForms) {
    using namespace validate::common;
    // Object ids may have 40 or 64 digits, the lengths of SHA-1 and SHA-256 names in Git. Digits
    // alone are enough, as the next check with zeros shows.
    EXPECT_TRUE(is_object_id(std::string(40, 'a')));
    EXPECT_TRUE(is_object_id(std::string(64, '0')));
    // 39 letters and one capital make exactly 40 characters, so it is the case of the letter that
    // is refused and not the length. The next check does the opposite, with good letters and one
    // character too many.
    EXPECT_FALSE(is_object_id(std::string(39, 'a') + "A"));
    EXPECT_FALSE(is_object_id(std::string(41, 'a')));
    EXPECT_TRUE(is_sha256(std::string(64, 'f')));
    // A length that is fine for an object id is too short for a digest, so the two predicates
    // cannot stand in for each other.
    EXPECT_FALSE(is_sha256(std::string(40, 'f')));
    // Again the length is right at 64. The final g is the first letter past the hex digits.
    EXPECT_FALSE(is_sha256(std::string(63, 'f') + "g"));
    // Two dots inside a slug are allowed, while a slug that is nothing but "." or ".." is refused
    // below. Branch names are stricter and refuse "a..b" outright.
    EXPECT_TRUE(is_portable_slug("a..b"));
    EXPECT_TRUE(is_portable_slug("mrg_01"));
    for (const char* slug : {"", ".", "..", "a b", "a/b"}) EXPECT_FALSE(is_portable_slug(slug)) << slug;
    // The prefix must match and something must follow it: "ws_x" passes, while "ws_" alone has an
    // empty rest. What follows must be portable as well, which is why the colon in "ws_a:b" fails.
    EXPECT_TRUE(is_portable_id("ws_", "ws_x"));
    EXPECT_FALSE(is_portable_id("ws_", "ws_"));
    EXPECT_FALSE(is_portable_id("ws_", "wx_a"));
    EXPECT_FALSE(is_portable_id("ws_", "ws_a:b"));
    // "a.lockx" shows that .lock is refused as an ending and not wherever it occurs. The accented
    // name is spelled as UTF-8 bytes, so bytes above 0x7F are accepted.
    for (const char* branch : {"main", "feature/x", "r\xC3\xA9sum\xC3\xA9", "v1.2", "a.lockx"})
        EXPECT_TRUE(is_short_branch(branch)) << branch;
    // Largely the rules Git itself has for ref names. "refs/heads/main" is refused because the
    // short form is wanted, and "a/.hidden" shows that the leading dot is checked for each path
    // component, not just for the whole name.
    for (const char* branch : {"", "x.lock", "a/.hidden", ".hidden", "refs/heads/main", "-x", "x.", "x/", "a//b",
                               "/a", "a..b", "a@{1}", "a b", "a~1", "a^", "a:b", "a?", "a*", "a[", "a\\b", "a\x7f"})
        EXPECT_FALSE(is_short_branch(branch)) << branch;
}

TEST(ValidateV1, CommonRulesRefuseWithTheFieldTheyName) {
    // Taken from the path parser itself, so the expected message follows the parser's wording and
    // this test checks merely that the validator passes it on.
    const auto path_refusal = qov_core::workspace::MemberPath::parse("../x").error().message;
    // The first row breaks two things on purpose, schema version 2 and workspace id "bad", and
    // expects the envelope message: the envelope is judged before the ids. In
    // message_other_operation the last four characters of the message are overwritten, which
    // leaves its layout intact and changes just the identifier at its end.
    expect_refusals({
        {"envelope_before_ids", "accepted", [](Record& r) { r.record_schema_version = 2; r.workspace_id = "bad"; },
         ErrorCode::MergeRecordUnreadable, unreadable("the v1 envelope is inconsistent")},
        {"schema", "accepted", [](Record& r) { r.schema = "qov.merge-operation/v2"; },
         ErrorCode::MergeRecordUnreadable, unreadable("the v1 envelope is inconsistent")},
        {"workspace_prefix_only", "accepted", [](Record& r) { r.workspace_id = "ws_"; },
         ErrorCode::MergeRecordUnreadable, unreadable("workspace_id is not a portable ws_ identifier")},
        {"operation_id", "accepted", [](Record& r) { r.operation_id = "op_a b"; },
         ErrorCode::MergeRecordUnreadable, unreadable("operation_id is not a portable op_ identifier")},
        {"merge_id_dots", "accepted", [](Record& r) { r.merge_id = ".."; }, ErrorCode::MergeRecordUnreadable,
         "merge record '..' is unreadable: merge_id is not a portable slug"},
        {"blank_created_at", "accepted", [](Record& r) { r.created_at = " \t"; }, ErrorCode::MergeRecordUnreadable,
         unreadable("created_at is empty")},
        {"baseline_digest_upper", "accepted", [](Record& r) { r.baseline.lock_sha256[0] = 'A'; },
         ErrorCode::MergeRecordUnreadable, unreadable("baseline.lock_sha256 is not a lowercase SHA-256")},
        {"baseline_commit_digest_short", "accepted",
         [](Record& r) { r.baseline.manifest_commit_sha256 = std::string(40, 'a'); }, ErrorCode::MergeRecordUnreadable,
         unreadable("baseline.manifest_commit_sha256 is not a lowercase SHA-256")},
        {"root_head", "accepted", [](Record& r) { r.baseline.root_head = std::string(39, 'a') + "A"; },
         ErrorCode::MergeRecordUnreadable, unreadable("baseline.root_head is not a lowercase Git object id")},
        {"root_branch", "accepted", [](Record& r) { r.baseline.root_branch = "main.lock"; },
         ErrorCode::MergeRecordUnreadable, unreadable("baseline.root_branch is not a canonical short local branch")},
        {"selected_target_form", "accepted", [](Record& r) { r.selected_targets = {"app"}; },
         ErrorCode::MergeRecordUnreadable, unreadable("selected target is not a portable mem_ identifier")},
        {"selected_duplicated", "accepted", [](Record& r) { r.selected_targets = {"mem_app", "mem_app"}; },
         ErrorCode::MergeRecordUnreadable, unreadable("selected target 'mem_app' is duplicated")},
        {"selected_without_participant", "accepted", [](Record& r) { r.selected_targets.push_back("mem_lib"); },
         ErrorCode::MergeRecordUnreadable, unreadable("selected target 'mem_lib' has no participant")},
        {"selected_empty", "accepted", [](Record& r) { r.selected_targets.clear(); }, ErrorCode::MergeRecordUnreadable,
         unreadable("selected target set is empty")},
        {"root_not_last", "accepted_with_root", [](Record& r) { r.selected_targets = {"@root", "mem_app"}; },
         ErrorCode::MergeRecordUnreadable, unreadable("selected root is not the final target")},
        {"participant_not_selected", "accepted", [](Record& r) { r.participants.emplace("mem_lib", app(r)); },
         ErrorCode::MergeRecordUnreadable, unreadable("participant keys do not equal selected targets")},
        {"root_kind_member", "accepted_with_root",
         [](Record& r) { root(r).target_kind = lifecycle::MergeTargetKind::Member; }, ErrorCode::MergeRecordUnreadable,
         unreadable("participant '@root' target identity is inconsistent")},
        {"member_kind_root", "accepted", [](Record& r) { app(r).target_kind = lifecycle::MergeTargetKind::Root; },
         ErrorCode::MergeRecordUnreadable, unreadable("participant 'mem_app' target identity is inconsistent")},
        {"participant_path", "accepted", [](Record& r) { app(r).path = "../x"; }, ErrorCode::MergeRecordUnreadable,
         unreadable("participant 'mem_app' path is invalid: " + path_refusal)},
        {"participant_branch", "accepted", [](Record& r) { app(r).target_branch = "a..b"; },
         ErrorCode::MergeRecordUnreadable,
         unreadable("participants.mem_app.target_branch is not a canonical short local branch")},
        {"participant_source_commit", "accepted", [](Record& r) { app(r).source_commit = "HEAD"; },
         ErrorCode::MergeRecordUnreadable, unreadable("participants.mem_app.source_commit is not a lowercase Git object id")},
        {"message_body_ends_in_line_feed", "accepted",
         [](Record& r) { app(r).commit_message.insert(app(r).commit_message.find("\n\nQOV-Merge-ID"), "\n"); },
         ErrorCode::MergeRecordUnreadable, unreadable("participant commit message is not canonical")},
        {"message_without_trailers", "accepted", [](Record& r) { app(r).commit_message = "Merge 'feature' into 'main'"; },
         ErrorCode::MergeRecordUnreadable, unreadable("participant commit message is not canonical")},
        {"message_other_operation", "accepted",
         [](Record& r) { app(r).commit_message.replace(app(r).commit_message.size() - 4, 4, "req2"); },
         ErrorCode::MergeRecordUnreadable, unreadable("participant commit message is not canonical")},
        {"resulting_commit", "accepted", [](Record& r) { app(r).resulting_commit = std::string(64, 'G'); },
         ErrorCode::MergeRecordUnreadable,
         unreadable("participants.mem_app.resulting_commit is not a lowercase Git object id")},
        {"conflict_evidence_digest", "awaiting_resolution", [](Record& r) { app(r).conflict_snapshot[0].sha256 = "x"; },
         ErrorCode::MergeRecordUnreadable, unreadable("conflict evidence sha256 is not a lowercase SHA-256")},
        {"pending_before_commit", "executing", [](Record& r) { app(r).pending_action->before_commit = "abc"; },
         ErrorCode::MergeRecordUnreadable, unreadable("pending before commit is not a lowercase Git object id")},
        {"pending_message_blank", "executing", [](Record& r) { app(r).pending_action->commit_message = "\n"; },
         ErrorCode::MergeRecordUnreadable, unreadable("participants.mem_app.pending_action.commit_message is empty")},
        {"accepted_member_id_root", "accepted",
         [](Record& r) {
             // The row itself is a proper Absent verdict. What is refused is its key, since audit
             // keys must be mem_ identifiers and the root is not audited as a member.
             r.accepted_workspace->member_audit.emplace("@root", MemberAcceptanceV1{MemberAcceptanceV1::Absent{}});
         },
         ErrorCode::MergeRecordUnreadable, unreadable("accepted member id is not a portable mem_ identifier")},
        {"accepted_lock_digest", "accepted", [](Record& r) { r.accepted_workspace->lock.sha256 = "abc"; },
         ErrorCode::MergeRecordUnreadable, unreadable("accepted_workspace.lock.sha256 is not a lowercase SHA-256")},
        {"accepted_lock_member_source", "accepted", [](Record& r) { audited_app(r).lock_member.source_id = "app"; },
         ErrorCode::MergeRecordUnreadable, unreadable("accepted lock member source_id is not a portable src_ identifier")},
        {"accepted_checkout_branch", "accepted", [](Record& r) { audited_app(r).final_checkout.branch = "-x"; },
         ErrorCode::MergeRecordUnreadable, unreadable("accepted checkout branch is not a canonical short local branch")},
        {"preservation_backup_commit", "rolling_back",
         [](Record& r) { app(r).preservation = {{"refs/qov/merge/mrg_01/mem_app/head", "HEAD", {}, {}, {}, {}}}; },
         ErrorCode::MergeRecordUnreadable, unreadable("preservation backup commit is not a lowercase Git object id")},
        {"stash_object_id_width", "preserving",
         [](Record& r) { pending_stash(r).stash_object_id = journal::GitObjectIdV1{journal::GitObjectAlgorithmV1::Sha1, std::string(64, 'a')}; },
         ErrorCode::MergeRecordUnreadable, unreadable("pending preservation object id is inconsistent with its algorithm")},
    });
}

// Covers the agreement between baseline texts, digests, participants and root checkout. Cases that
// alter a text go through set_manifest or set_lock, which renew the digest, so the check behind
// the digest answers. The bytes_changed case leaves the old digest in place because the digest is
// its subject.
TEST(ValidateV1, BaselineMustHoldTogether) {
    // The last row clears both the root head and the root branch. Clearing the head alone is
    // legal, as unborn_root_on_a_branch shows in the lifecycle test: a repository may have a
    // branch and no commit yet.
    expect_refusals({
        {"lock_missing", "executing", [](Record& r) { r.baseline.lock_yaml.reset(); }, ErrorCode::MergeRecordUnreadable,
         unreadable("baseline lock bytes are missing")},
        {"bytes_changed", "executing", [](Record& r) { r.baseline.manifest_yaml->push_back('\n'); },
         ErrorCode::MergeRecordUnreadable, unreadable("baseline bytes do not match their digests")},
        {"manifest_unparsable", "executing", [](Record& r) { set_manifest(r, "members: [\n"); },
         ErrorCode::MergeRecordUnreadable, unreadable("baseline manifest bytes are invalid")},
        {"lock_of_other_workspace", "executing",
         [](Record& r) { set_lock(r, fixture_replaced(fx::lock_text(), "workspace_id: ws_demo", "workspace_id: ws_other")); },
         ErrorCode::MergeRecordUnreadable, unreadable("baseline workspace identity changed")},
        {"selected_member_inactive", "executing",
         [](Record& r) { set_manifest(r, fixture_replaced(fx::manifest_text(), "active: true", "active: false")); },
         ErrorCode::MergeRecordUnreadable, unreadable("selected members are not active baseline members in manifest order")},
        {"lock_row_of_other_source", "executing",
         [](Record& r) { set_lock(r, fixture_replaced(fx::lock_text(), "source_id: src_app", "source_id: src_other")); },
         ErrorCode::MergeRecordUnreadable, unreadable("selected member baseline identity changed")},
        {"participant_path_moved", "executing", [](Record& r) { app(r).path = "apps/other"; },
         ErrorCode::MergeRecordUnreadable, unreadable("selected member baseline identity changed")},
        {"root_without_committed_manifest", "executing_with_root", [](Record& r) { r.baseline.manifest_commit_sha256.reset(); },
         ErrorCode::MergeRecordUnreadable, unreadable("selected root baseline checkout changed")},
        {"root_head_moved", "executing_with_root", [](Record& r) { r.baseline.root_head = oid_d; },
         ErrorCode::MergeRecordUnreadable, unreadable("selected root baseline checkout changed")},
        {"root_neither_born_nor_attached", "executing",
         [](Record& r) { r.baseline.root_head.reset(); r.baseline.root_branch.reset(); }, ErrorCode::MergeRecordUnreadable,
         unreadable("baseline root checkout is neither born nor unborn-attached")},
    });
}

// The same baseline texts come back at every rewrite of a merge: a text judged before is judged
// again against the record it now stands in, whatever was validated in between.
TEST(ValidateV1, ABaselineSeenBeforeIsJudgedAfresh) {
    // The records below are copies of this one and mostly carry the same texts, so a verdict
    // remembered by text alone would come out wrong in some round.
    const Record valid = fx::valid_record("executing");
    Record wrong_digest = valid;
    // The digest of the lock is a proper SHA-256, so it passes the form check and is refused when
    // it is compared with the manifest bytes.
    wrong_digest.baseline.manifest_sha256 = wrong_digest.baseline.lock_sha256;
    Record unparsable = valid;
    set_manifest(unparsable, "members: [\n");
    Record other_workspace = valid;
    // The id is well formed and the baseline texts are the very ones accepted for the valid
    // record. They are wrong just in relation to this record, so having parsed them before must
    // not be enough to accept them.
    other_workspace.workspace_id = "ws_other";
    // An empty string means the round must be accepted. The valid record comes first and again
    // after each kind of refusal, to show that a refusal leaves nothing behind, and the unparsable
    // manifest comes back after a different refusal. The pointers refer to the locals above, which
    // must outlive the loop.
    const std::vector<std::pair<const Record*, std::string>> rounds{
        {&valid, ""}, {&wrong_digest, "baseline bytes do not match their digests"}, {&valid, ""},
        {&unparsable, "baseline manifest bytes are invalid"}, {&valid, ""},
        {&other_workspace, "baseline workspace identity changed"}, {&unparsable, "baseline manifest bytes are invalid"},
        {&valid, ""}};
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        SCOPED_TRACE(i);
        const auto validated = validate_v1_record(*rounds[i].first);
        if (rounds[i].second.empty()) {
            EXPECT_TRUE(validated.has_value()) << validated.error().message;
        } else {
            // An ASSERT here, because reading error() from a result that holds a value would not
            // be allowed. It also ends the test, so later rounds are not run after such a failure.
            ASSERT_FALSE(validated.has_value());
            EXPECT_EQ(validated.error().message, unreadable(rounds[i].second));
        }
    }
}

// A pending action must equal the participant's frozen intent, fit the merge mode and participant
// state, and carry a canonical commit specification where it makes a commit. The three kinds of
// fault have different texts, so the expected message shows which stage a case is meant to reach.
TEST(ValidateV1, PendingActionsFollowTheMatrix) {
    // Mode, expected result and participant state share this one text. The cases that expect it
    // differ in what they break, not in how they are answered.
    const std::string matrix = "pending action violates the frozen mode, result, commit-spec, or state matrix";
    expect_refusals({
        {"intent_differs", "executing", [](Record& r) { app(r).pending_action->source_commit = oid_d; },
         ErrorCode::MergeRecordUnreadable, action("pending integration intent does not equal the frozen participant")},
        {"fast_forward_under_no_ff", "executing", [](Record& r) { r.mode = lifecycle::MergeExecutionMode::NoFf; },
         ErrorCode::MergeRecordUnreadable, action(matrix)},
        {"true_merge_under_ff_only", "executing",
         [](Record& r) {
             // The action is well formed, with an offset of 0, so it is the mode on the next line
             // that makes it illegal. A true merge writes a new commit, which FfOnly rules out.
             app(r).pending_action = true_merge_commit(app(r), 0);
             r.mode = lifecycle::MergeExecutionMode::FfOnly;
         },
         ErrorCode::MergeRecordUnreadable, action(matrix)},
        {"verify_without_expected_result", "executing",
         [](Record& r) {
             app(r).pending_action->kind = merge::model::common::PendingMergeActionKind::VerifyUpToDate;
             // An action that verifies an up-to-date participant has to say which result it
             // expects, so clearing the expected result is what breaks this one.
             app(r).pending_action->expected_result.reset();
         },
         ErrorCode::MergeRecordUnreadable, action(matrix)},
        {"action_of_merged_participant", "executing",
         [](Record& r) { app(r).state = lifecycle::ParticipantState::Merged; app(r).resulting_commit = fx::app_result; },
         ErrorCode::MergeRecordUnreadable, action(matrix)},
        {"offset_beyond_a_day", "executing", [](Record& r) { app(r).pending_action = true_merge_commit(app(r), 1441); },
         ErrorCode::MergeRecordUnreadable, action("pending commit specification is not canonical")},
        {"offset_beyond_a_day_west", "executing", [](Record& r) { app(r).pending_action = true_merge_commit(app(r), -1441); },
         ErrorCode::MergeRecordUnreadable, action("pending commit specification is not canonical")},
        {"committer_name_two_lines", "executing",
         [](Record& r) {
             // The true-merge action is put in first because the next line edits the commit_spec
             // it carries. The line feed then spoils the committer name alone and leaves the
             // author in order.
             app(r).pending_action = true_merge_commit(app(r), 0);
             app(r).pending_action->commit_spec->committer.name = "Ann\nBob";
         },
         ErrorCode::MergeRecordUnreadable, action("pending commit specification is not canonical")},
        {"author_email_blank", "executing",
         [](Record& r) {
             // Mirrors the previous case on the other signature: here the author is spoiled and
             // the committer stays good, so both are shown to be checked. An email of blanks
             // counts as empty.
             app(r).pending_action = true_merge_commit(app(r), 0);
             app(r).pending_action->commit_spec->author.email = "  ";
         },
         ErrorCode::MergeRecordUnreadable, action("pending commit specification is not canonical")},
    });
    // Marks the inclusive limits: offsets of 1440 and -1440 pass, where 1441 and -1441 were
    // refused above. Fast-forward under FfOnly is the allowed partner of the two refused mode
    // cases.
    expect_valid({
        {"fast_forward_under_ff_only", "executing", [](Record& r) { r.mode = lifecycle::MergeExecutionMode::FfOnly; }},
        {"offset_a_day_east", "executing", [](Record& r) { app(r).pending_action = true_merge_commit(app(r), 1440); }},
        {"offset_a_day_west", "executing", [](Record& r) { app(r).pending_action = true_merge_commit(app(r), -1440); }},
    });
}

// Similar contradictions get different codes depending on the state the record claims:
// TerminalEvidenceMismatch when completed, TerminalRollbackMismatch when aborted,
// RecoveryEvidenceMismatch when recovery is required, and otherwise MergeRecordUnreadable. A
// caller that branches on the code therefore depends on that state being read first.
TEST(ValidateV1, LifecycleRefusalFollowsTheRecordsOwnState) {
    // Given to the participants that cases turn into Failed, together with clearing their result,
    // so that the failed participant is complete in itself and the clash is with the state of the
    // whole record.
    const merge::model::common::MergeRecordError failure{ErrorCode::GitCommandFailed, "merge failed", std::nullopt};
    expect_refusals({
        {"planned_with_result", "executing", [](Record& r) { app(r).resulting_commit = fx::app_result; },
         ErrorCode::MergeRecordUnreadable, invalid(lifecycle_mismatch)},
        {"two_pending_actions", "executing_with_root",
         [](Record& r) {
             // Built from the root's own record, so the second action is correct taken alone. What
             // is refused is that mem_app has an action pending at the same time.
             merge::model::v1::PreparedIntegration step{merge::model::v1::IntegrationIntent::from_record(root(r)),
                                                        merge::model::v1::PreparedIntegration::FastForward{}};
             root(r).pending_action = step.to_pending();
         },
         ErrorCode::MergeRecordUnreadable, invalid(lifecycle_mismatch)},
        {"awaiting_without_conflict", "awaiting_resolution",
         [](Record& r) {
             // Swaps in the merged participant of another fixture, which leaves a record that
             // waits for a resolution with no conflict to resolve.
             app(r) = fx::valid_record("accepted").participants.at("mem_app");
         },
         ErrorCode::MergeRecordUnreadable, invalid(lifecycle_mismatch)},
        {"completed_with_failed_participant", "completed",
         [&](Record& r) {
             app(r).state = lifecycle::ParticipantState::Failed;
             app(r).resulting_commit.reset();
             app(r).error = failure;
         },
         ErrorCode::TerminalEvidenceMismatch,
         invalid("completed record retains an unfinished participant or action")},
        {"aborted_with_merged_participant", "aborted", [](Record& r) { app(r).state = lifecycle::ParticipantState::Merged; },
         ErrorCode::TerminalRollbackMismatch, invalid("aborted record retains an unfinished participant or action")},
        {"aborted_participant_moved", "aborted", [](Record& r) { app(r).state = lifecycle::ParticipantState::Aborted; },
         ErrorCode::TerminalRollbackMismatch, invalid("aborted record retains an unfinished participant or action")},
        {"aborted_with_pending_rollback", "aborted",
         [](Record& r) {
             // An aborted record has finished rolling back, so an entry that still announces a
             // rollback step contradicts it. The publication step refuses this too, with a
             // different text, as the test of shadowed steps shows.
             r.pending_rollback = journal::PendingRollbackActionV1{journal::PendingRollbackActionV1::Participant{
                 "mem_app", journal::ParticipantRollbackKindV1::ResetIntegrated, lifecycle::ParticipantState::RolledBack}};
         },
         ErrorCode::TerminalRollbackMismatch, invalid("aborted record retains an unfinished participant or action")},
        {"recovery_origin_executing_with_rollback", "recovery_required",
         [](Record& r) { r.recovery_context->origin_state = journal::RecoveryOriginStateV1::Executing; },
         ErrorCode::RecoveryEvidenceMismatch, invalid("recovery origin does not match participant or action state")},
        {"recovery_origin_rolling_back_with_stash", "preserving",
         [](Record& r) {
             // The fixture holds a pending stash, which belongs to preserving and not to rolling
             // back. The same change with Preserving as the origin is accepted in the table below,
             // so the origin is what is refused.
             r.state = lifecycle::OperationState::RecoveryRequired;
             r.recovery_context = journal::RecoveryContextV1{journal::RecoveryOriginStateV1::RollingBack};
         },
         ErrorCode::RecoveryEvidenceMismatch, invalid("recovery origin does not match participant or action state")},
        {"recovery_without_context", "rolling_back", [](Record& r) { r.state = lifecycle::OperationState::RecoveryRequired; },
         ErrorCode::RecoveryEvidenceMismatch, invalid("recovery origin does not match participant or action state")},
        {"rolling_back_with_stash", "rolling_back",
         [](Record& r) { r.pending_preservation = fx::valid_record("preserving").pending_preservation; },
         ErrorCode::MergeRecordUnreadable, invalid(lifecycle_mismatch)},
        {"halted_with_acceptance", "accepted",
         [&](Record& r) {
             // Halted with a failed participant is a fitting pair, so the lifecycle comparison has
             // nothing to object to. What remains is the accepted workspace left over from the
             // fixture, which may not exist while a participant is unfinished.
             r.state = lifecycle::OperationState::Halted;
             app(r).state = lifecycle::ParticipantState::Failed;
             app(r).resulting_commit.reset();
             app(r).error = failure;
         },
         ErrorCode::UnexpectedAcceptanceEvidence,
         finding("has unexpected acceptance evidence",
                 "accepted workspace is present before complete participant validation")},
        {"publication_without_acceptance", "accepted", [](Record& r) { r.accepted_workspace.reset(); },
         ErrorCode::UnexpectedAcceptanceEvidence,
         finding("has unexpected acceptance evidence", "publication evidence exists without accepted workspace")},
    });
    expect_valid({
        {"aborted_participant_at_its_start", "aborted",
         [](Record& r) {
             // An aborted participant has to be back at its starting commit. The refused case
             // aborted_participant_moved sets the state alone and leaves the result where it was.
             app(r).state = lifecycle::ParticipantState::Aborted;
             app(r).resulting_commit = app(r).before_commit;
         }},
        {"recovery_from_preserving", "preserving",
         [](Record& r) {
             // State and context change together: a record that requires recovery without a
             // context is refused above, and so is a context outside recovery in the journal test.
             r.state = lifecycle::OperationState::RecoveryRequired;
             r.recovery_context = journal::RecoveryContextV1{journal::RecoveryOriginStateV1::Preserving};
         }},
        {"unborn_root_on_a_branch", "executing", [](Record& r) { r.baseline.root_head.reset(); }},
    });
}

// Accepted data has to agree with the baseline, the participants and its own digests. Cases use
// digest("other") because it is a well-formed SHA-256 and so gets past the form check.
// Disagreement with a participant's result answers with result_changed, the other acceptance
// faults with metadata_unverified, and a wrong candidate has a code of its own.
TEST(ValidateV1, AcceptanceFollowsFromTheRecord) {
    expect_refusals({
        {"operation_baseline_digest", "accepted",
         [](Record& r) { r.accepted_workspace->operation_baseline_lock_sha256 = digest("other"); },
         ErrorCode::AcceptanceInputDrift, finding("acceptance input changed", metadata_unverified)},
        {"metadata_lock_digest", "accepted",
         [](Record& r) { r.accepted_workspace->metadata_base.lock_sha256 = digest("other"); },
         ErrorCode::AcceptanceInputDrift, finding("acceptance input changed", metadata_unverified)},
        {"metadata_lock_differs_by_a_line_feed", "accepted",
         [](Record& r) {
             // One line feed is added and the digest renewed, so bytes and digest agree with each
             // other, yet no longer with the recorded source. The metadata base is therefore
             // compared byte for byte, whereas the accepted lock itself may gain trailing line
             // feeds, as the next test shows.
             auto& base = r.accepted_workspace->metadata_base;
             base.lock_exact_yaml += "\n";
             base.lock_sha256 = digest(base.lock_exact_yaml);
         },
         ErrorCode::AcceptanceInputDrift, finding("acceptance input changed", metadata_unverified)},
        {"operation_baseline_source_with_root", "accepted_with_root",
         [](Record& r) {
             // When the root is selected, its merge may have changed the metadata, so the
             // operation baseline is no longer an acceptable source for it.
             r.accepted_workspace->metadata_base.source = AcceptedMetadataSourceV1{AcceptedMetadataSourceV1::OperationBaseline{}};
         },
         ErrorCode::AcceptanceInputDrift, finding("acceptance input changed", metadata_unverified)},
        {"root_result_source_moved", "accepted_with_root",
         [](Record& r) {
             // The kind of source is right here and just the commit is wrong. This is answered as
             // a changed participant result, not as unverified metadata.
             r.accepted_workspace->metadata_base.source =
                 AcceptedMetadataSourceV1{AcceptedMetadataSourceV1::SelectedRootResult{oid_d}};
         },
         ErrorCode::AcceptanceInputDrift, finding("acceptance input changed", result_changed)},
        {"accepted_lock_digest", "accepted", [](Record& r) { r.accepted_workspace->lock.sha256 = digest("other"); },
         ErrorCode::AcceptanceInputDrift, finding("acceptance input changed", metadata_unverified)},
        {"audit_omits_active_member", "accepted", [](Record& r) { r.accepted_workspace->member_audit.erase("mem_new"); },
         ErrorCode::AcceptanceInputDrift, finding("acceptance input changed", metadata_unverified)},
        {"audit_calls_present_member_absent", "accepted",
         [](Record& r) {
             // The row is present but its verdict is wrong, in contrast to the case before it,
             // which removes a row altogether. Both what is listed and what is said about it must
             // match.
             r.accepted_workspace->member_audit.at("mem_lib") = MemberAcceptanceV1{MemberAcceptanceV1::Absent{}};
         },
         ErrorCode::AcceptanceInputDrift, finding("acceptance input changed", metadata_unverified)},
        {"selected_row_dirty", "accepted", [](Record& r) { audited_app(r).lock_member.dirty = true; },
         ErrorCode::AcceptanceInputDrift, finding("acceptance input changed", result_changed)},
        {"selected_checkout_elsewhere", "accepted", [](Record& r) { audited_app(r).final_checkout.commit = oid_d; },
         ErrorCode::AcceptanceInputDrift, finding("acceptance input changed", result_changed)},
        {"participant_result_moved", "accepted",
         [](Record& r) { app(r).resulting_commit = oid_d; }, ErrorCode::AcceptanceInputDrift,
         finding("acceptance input changed", result_changed)},
        {"root_publication_branch", "accepted", [](Record& r) { r.accepted_workspace->root.publication_branch = "other"; },
         ErrorCode::AcceptanceInputDrift, finding("acceptance input changed", metadata_unverified)},
        {"root_hashes", "accepted_with_root",
         [](Record& r) { r.accepted_workspace->root.baseline_artifact_hashes.lock_commit_sha256.reset(); },
         ErrorCode::AcceptanceInputDrift, finding("acceptance input changed", metadata_unverified)},
        {"candidate_lock_digest", "candidate",
         [](Record& r) { r.publication->candidate_lock_sha256 = digest("other"); },
         ErrorCode::CandidateIntegrityMismatch,
         finding("candidate integrity check failed", "candidate bytes or digest do not match accepted workspace")},
        {"candidate_branch", "candidate", [](Record& r) { r.publication->candidate->root_branch = "other"; },
         ErrorCode::CandidateIntegrityMismatch,
         finding("candidate integrity check failed", "candidate bytes or digest do not match accepted workspace")},
    });
}

// Validations on one thread share the parses of the texts they have seen: a merge's later
// rewrites carry the same texts. More accepted locks than are kept at once, some equal in meaning
// and some broken, are each judged by their own bytes, in any order.
TEST(ValidateV1, AcceptedLocksSeenBeforeAreJudgedAfresh) {
    const Record valid = fx::valid_record("accepted");
    // Copies the valid record and swaps in another lock text with a matching digest, so the digest
    // comparison passes and the content decides.
    const auto with_lock = [&](std::string text) {
        Record r = valid;
        r.accepted_workspace->lock.exact_yaml = std::move(text);
        // Reads the stored text and not the parameter, which was moved from on the line above.
        r.accepted_workspace->lock.sha256 = digest(r.accepted_workspace->lock.exact_yaml);
        return r;
    };
    std::vector<Record> equal_in_meaning;
    // Gives six texts that differ by 0 to 5 trailing line feeds. The one with none is identical to
    // the lock of the valid record, and the others parse to the same content from different bytes.
    for (std::size_t k = 0; k < 6; ++k)
        equal_in_meaning.push_back(with_lock(valid.accepted_workspace->lock.exact_yaml + std::string(k, '\n')));
    // The opened bracket is never closed, so the text cannot be parsed although its beginning is
    // the valid lock.
    const Record broken = with_lock(valid.accepted_workspace->lock.exact_yaml + "members: [\n");
    const std::string refused = finding("acceptance input changed", metadata_unverified);
    // Seven different texts take part. The first returns after six others have been validated, the
    // broken one after five, so the rounds cover both texts still remembered and texts seen long
    // before. The pointers into equal_in_meaning hold because the vector no longer grows.
    const std::vector<std::pair<const Record*, bool>> rounds{
        {&equal_in_meaning[0], true}, {&equal_in_meaning[1], true}, {&broken, false},
        {&equal_in_meaning[2], true}, {&equal_in_meaning[3], true}, {&equal_in_meaning[4], true},
        {&equal_in_meaning[5], true}, {&equal_in_meaning[0], true}, {&broken, false},
        {&equal_in_meaning[1], true}};
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        SCOPED_TRACE(i);
        const auto validated = validate_v1_record(*rounds[i].first);
        if (rounds[i].second) {
            EXPECT_TRUE(validated.has_value()) << validated.error().message;
        } else {
            ASSERT_FALSE(validated.has_value());
            EXPECT_EQ(validated.error().code, ErrorCode::AcceptanceInputDrift);
            EXPECT_EQ(validated.error().message, refused);
        }
    }
}

// Three answers are told apart: evidence that has changed, evidence that should not be there when
// nothing is published, and a completed record whose publication is not finished.
TEST(ValidateV1, PublicationFitsItsStepAndState) {
    const std::string drift = "recorded composition commit, tree, parent, message, files, or hashes changed";
    const std::string unexpected =
        "no-publication completion contains candidate, composition, hash, or published-prefix evidence";
    // The first row swaps the first and last hash and alters neither, so it is their order by path
    // that is refused. The second keeps the order and gives one path the digest of other bytes.
    expect_refusals({
        {"hashes_out_of_path_order", "completed",
         [](Record& r) { std::swap(r.publication->candidate_hashes.front(), r.publication->candidate_hashes.back()); },
         ErrorCode::RecordedEvidenceDrift, finding("recorded evidence changed", drift)},
        {"hash_of_other_bytes", "completed", [](Record& r) { r.publication->candidate_hashes[0].sha256 = digest("x"); },
         ErrorCode::RecordedEvidenceDrift, finding("recorded evidence changed", drift)},
        {"composition_without_tree", "completed", [](Record& r) { r.publication->composition_tree.reset(); },
         ErrorCode::RecordedEvidenceDrift, finding("recorded evidence changed", drift)},
        {"complete_before_composition", "candidate",
         [](Record& r) { r.publication->step = lifecycle::PublicationStep::PublishingCandidate; },
         ErrorCode::RecordedEvidenceDrift, finding("recorded evidence changed", drift)},
        {"preservation_prefix", "accepted", [](Record& r) { r.publication->preservation_prefix = "lock"; },
         ErrorCode::UnexpectedPublicationEvidence, finding("has unexpected publication evidence", unexpected)},
        {"evidence_without_candidate", "accepted", [](Record& r) { r.publication->composition_commit = oid_d; },
         ErrorCode::UnexpectedPublicationEvidence, finding("has unexpected publication evidence", unexpected)},
        {"completed_without_publication", "completed", [](Record& r) { r.publication.reset(); },
         ErrorCode::TerminalEvidenceMismatch,
         finding("terminal evidence is invalid", "completed record is not published or no-publication-complete")},
        {"completed_still_publishing", "completed",
         [](Record& r) { r.publication->step = lifecycle::PublicationStep::VerifyingPublication; },
         ErrorCode::TerminalEvidenceMismatch,
         finding("terminal evidence is invalid", "completed record is not published or no-publication-complete")},
        {"rolled_back_evidence_while_finalizing", "completed",
         [](Record& r) {
             // The record goes back to Finalizing while keeping the publication of a completed
             // merge. Marking that evidence as rolled back then contradicts a state that is still
             // moving forward, and the answer is drift and not the terminal refusal.
             r.state = lifecycle::OperationState::Finalizing;
             r.publication->evidence_rolled_back = true;
         },
         ErrorCode::RecordedEvidenceDrift, finding("recorded evidence changed", drift)},
    });
}

// Rules that an earlier step of the whole order shadows for these records are shown on their
// own step.
TEST(ValidateV1, StepsShadowedInTheWholeOrderStillRefuse) {
    {
        // Nothing moved, so no publication is needed, yet a candidate is held.
        Record r = fx::valid_record("candidate");
        // State and result change together: an up-to-date participant ends where it began, so its
        // result must equal its before_commit.
        app(r).state = lifecycle::ParticipantState::UpToDate;
        app(r).resulting_commit = app(r).before_commit;
        auto refused = validate::publication::validate_v1_publication(r);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, ErrorCode::CandidateIntegrityMismatch);
        // Same code as the candidate cases in the acceptance test but a different text, since here
        // the candidate's bytes are in order and its presence is what does not fit.
        EXPECT_EQ(refused.error().message, finding("candidate integrity check failed",
                                                   "candidate cross-field identity or hash validation failed"));
    }
    {
        Record r = fx::valid_record("aborted");
        // In the whole order this same contradiction is caught by the lifecycle check, with the
        // same code and the text about an unfinished participant or action. The text below can be
        // seen just by calling the step alone.
        r.pending_rollback = fx::valid_record("rolling_back").pending_rollback;
        auto refused = validate::publication::validate_v1_publication(r);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, ErrorCode::TerminalRollbackMismatch);
        EXPECT_EQ(refused.error().message,
                  finding("terminal rollback evidence is invalid",
                          "aborted record retains an incomplete or contradictory rollback action"));
    }
    {
        Record r = fx::valid_record("rolling_back");
        // The rollback entry is cleared so that the borrowed stash is the one pending entry, and
        // the refusal is about that entry not belonging to a record that is rolling back.
        r.pending_rollback.reset();
        r.pending_preservation = fx::valid_record("preserving").pending_preservation;
        // This case calls the journal step and not the publication step. The whole validation
        // answers a stash in a rolling-back record with the lifecycle mismatch and
        // MergeRecordUnreadable instead.
        auto refused = validate::journal::validate_v1_journal(r);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, ErrorCode::RecoveryEvidenceMismatch);
        EXPECT_EQ(refused.error().message,
                  finding("recovery evidence is invalid", "recovery evidence does not match any legal origin"));
    }
}

// The next rollback step follows from the participant states, so a pending entry must be exactly
// that step. For this fixture the order is the root participant, then mem_app, then the root
// metadata.
TEST(ValidateV1, JournalEntriesAreTheOnesTheRecordImplies) {
    using Rollback = journal::PendingRollbackActionV1;
    expect_refusals({
        {"rollback_not_the_cursors", "rolling_back",
         [](Record& r) {
             // The entry is correct in itself but too early, because the root has not been rolled
             // back yet. The member_after_root case uses the same entry after marking the root as
             // rolled back, and is accepted.
             r.pending_rollback = Rollback{Rollback::Participant{"mem_app", journal::ParticipantRollbackKindV1::ResetIntegrated,
                                                                 lifecycle::ParticipantState::RolledBack}};
         },
         ErrorCode::RollbackEvidenceMismatch, rollback_no_step},
        {"rollback_aborts_an_integrated_result", "rolling_back",
         [](Record& r) {
             // Names the participant whose turn it is, but with the wrong kind of step: an
             // integrated result has to be reset, and there is no conflict left to abort.
             r.pending_rollback = Rollback{Rollback::Participant{"@root", journal::ParticipantRollbackKindV1::AbortConflict,
                                                                 lifecycle::ParticipantState::Aborted}};
         },
         ErrorCode::RollbackEvidenceMismatch, rollback_no_step},
        {"root_metadata_before_participants", "rolling_back",
         [](Record& r) { r.pending_rollback = Rollback{Rollback::SelectedRootMetadata{journal::RootMetadataRollbackStepV1::Manifest}}; },
         ErrorCode::RollbackEvidenceMismatch, rollback_no_step},
        {"evidence_rollback_without_evidence", "rolling_back",
         [](Record& r) { r.pending_rollback = Rollback{Rollback::PublicationEvidence{journal::EvidenceRollbackStepV1::Boundary}}; },
         ErrorCode::RollbackEvidenceMismatch, rollback_no_step},
        {"recovery_context_outside_recovery", "rolling_back",
         [](Record& r) { r.recovery_context = journal::RecoveryContextV1{journal::RecoveryOriginStateV1::RollingBack}; },
         ErrorCode::RecoveryEvidenceMismatch,
         finding("recovery evidence is invalid", "recovery evidence does not match any legal origin")},
    });
    // Moves the participant states forward and expects the matching entry to be accepted, which
    // shows that the refusals above come from the order and not from the entries.
    expect_valid({
        {"root_metadata_after_every_participant", "rolling_back",
         [](Record& r) {
             // Both participants must be done before a metadata step becomes legal. Leaving out
             // either of these two lines would put the record back where
             // root_metadata_before_participants is refused.
             app(r).state = lifecycle::ParticipantState::RolledBack;
             root(r).state = lifecycle::ParticipantState::RolledBack;
             r.pending_rollback = Rollback{Rollback::SelectedRootMetadata{journal::RootMetadataRollbackStepV1::Lock}};
         }},
        {"member_after_root", "rolling_back",
         [](Record& r) {
             // With the root done, mem_app is next in turn, so the entry refused in the first row
             // above becomes the expected one.
             root(r).state = lifecycle::ParticipantState::RolledBack;
             r.pending_rollback = Rollback{Rollback::Participant{"mem_app", journal::ParticipantRollbackKindV1::ResetIntegrated,
                                                                 lifecycle::ParticipantState::RolledBack}};
         }},
    });
}

// Checks the preservation rows kept by participants against the pending step and the handoff. The
// rows are filled by position: backup ref, backup commit, stash id and stash object come first,
// and the last two hold the commits that the noop and reset cases are about.
TEST(ValidateV1, PreservationEvidenceIsExact) {
    using Handoff = journal::PreservationPublicationHandoffV1;
    using Pending = journal::PendingPreservationActionV1;
    // The ref is built from the merge id and the owner, so a ref naming mrg_02 is refused. For the
    // root, the participant key cannot be used as the owner part: the case with "@root" in the ref
    // is refused too.
    const std::string backup = "refs/qov/merge/mrg_01/mem_app/head";
    expect_refusals({
        {"stash_id_before_the_stash", "preserving", [](Record& r) { pending_stash(r).stash_id = "stash_mrg_01"; },
         ErrorCode::PreservationEvidenceMismatch, preservation_not_exact},
        {"stash_message", "preserving", [](Record& r) { pending_stash(r).message = "qov:stash_other: merge preservation"; },
         ErrorCode::PreservationEvidenceMismatch, preservation_not_exact},
        {"stash_head_is_not_the_anchor", "preserving", [](Record& r) { pending_stash(r).head_commit = fx::app_before; },
         ErrorCode::PreservationEvidenceMismatch, preservation_not_exact},
        {"bundle_written_without_a_stash", "preserving",
         [](Record& r) {
             // The stash claims to have reached the bundle phase and names its id and object, but
             // the participant has no row that records them. The accepted case
             // stash_written_after_backup adds just such a row, with the same id and object.
             auto& stash = pending_stash(r);
             stash.phase = journal::PreservationStashPhaseV1::WriteBundle;
             stash.stash_id = "stash_mrg_01";
             stash.stash_object_id = journal::GitObjectIdV1{journal::GitObjectAlgorithmV1::Sha1, oid_d};
         },
         ErrorCode::PreservationEvidenceMismatch, preservation_not_exact},
        {"member_stash_with_root_handoff", "preserving",
         [](Record& r) {
             // The pending stash belongs to a member, while this field hands over a publication of
             // the root, so the two cannot occur together.
             pending_stash(r).root_publication_handoff =
                 journal::PreservationPublicationCandidateV1{journal::PublicationPrefixV1::Baseline, journal::PublicationIndexFormV1::Pre};
         },
         ErrorCode::PreservationEvidenceMismatch, preservation_not_exact},
        {"handoff_that_does_not_fit", "preserving",
         [](Record& r) {
             // The handoff is well formed but does not match what this record has published.
             // Leaving the handoff out altogether is refused in the next row, so while preserving
             // it has to be present and right.
             r.preservation_publication_handoff = Handoff::candidate(journal::PublicationPrefixV1::Lock,
                                                                     journal::PublicationIndexFormV1::Staged);
         },
         ErrorCode::PreservationEvidenceMismatch, preservation_not_exact},
        {"handoff_missing_while_preserving", "preserving", [](Record& r) { r.preservation_publication_handoff.reset(); },
         ErrorCode::PreservationEvidenceMismatch, preservation_not_exact},
        {"two_rows_for_one_owner", "rolling_back",
         [](Record& r) { app(r).preservation = {{{}, {}, {}, {}, fx::app_result, {}}, {{}, {}, {}, {}, fx::app_result, {}}}; },
         ErrorCode::PreservationEvidenceMismatch, preservation_no_owner},
        {"backup_ref_of_other_merge", "rolling_back",
         [](Record& r) { app(r).preservation = {{"refs/qov/merge/mrg_02/mem_app/head", fx::app_result, {}, {}, {}, {}}}; },
         ErrorCode::PreservationEvidenceMismatch, preservation_not_exact},
        {"root_backup_ref_named_by_id", "rolling_back",
         [](Record& r) { root(r).preservation = {{"refs/qov/merge/mrg_01/@root/head", fx::root_result, {}, {}, {}, {}}}; },
         ErrorCode::PreservationEvidenceMismatch, preservation_not_exact},
        {"reset_without_noop", "rolling_back",
         [](Record& r) { app(r).preservation = {{{}, {}, {}, {}, {}, fx::app_result}}; },
         ErrorCode::PreservationEvidenceMismatch, preservation_not_exact},
        {"empty_row", "rolling_back", [](Record& r) { app(r).preservation = {{}}; },
         ErrorCode::PreservationEvidenceMismatch, preservation_not_exact},
        {"backup_step_after_backup", "preserving",
         [&](Record& r) {
             // The row says the backup of mem_app already exists. A pending step to make that same
             // backup then has no place left in the sequence, hence the text about a missing owner
             // and not the one about inexact evidence.
             app(r).preservation = {{backup, fx::app_result, {}, {}, {}, {}}};
             r.pending_preservation =
                 Pending{Pending::BackupRef{journal::PreservationOwnerV1::participant("mem_app"), backup, fx::app_result}};
         },
         ErrorCode::PreservationEvidenceMismatch, preservation_no_owner},
        {"member_reset_in_a_root_phase", "preserving",
         [&](Record& r) {
             // The backup row is in order. PrepareMarker is a phase for resetting the root, so a
             // member's reset may not claim it, while the accepted member_reset_ref uses ResetRef.
             app(r).preservation = {{backup, fx::app_result, {}, {}, {}, {}}};
             r.pending_preservation = Pending{Pending::ResetAttachedRef{journal::PreservationOwnerV1::participant("mem_app"),
                                                                        "main", fx::app_result, fx::app_result,
                                                                        journal::PreservationRefResetPhaseV1::PrepareMarker,
                                                                        std::nullopt}};
         },
         ErrorCode::PreservationEvidenceMismatch, preservation_not_exact},
    });
    // Shows the evidence that is just complete enough: a lone noop row at the participant's
    // result, a recorded stash with its pending phase, and a member reset in the phase meant for
    // it.
    expect_valid({
        {"noop_row_at_the_result", "rolling_back",
         [](Record& r) { app(r).preservation = {{{}, {}, {}, {}, fx::app_result, {}}}; }},
        {"stash_written_after_backup", "preserving",
         [&](Record& r) {
             // The row and the pending stash must tell the same story, which is why stash_mrg_01
             // and oid_d appear in both. Changing one without the other breaks the match.
             app(r).preservation = {{backup, fx::app_result, "stash_mrg_01", oid_d, {}, {}}};
             auto& stash = pending_stash(r);
             stash.phase = journal::PreservationStashPhaseV1::WriteBundle;
             stash.stash_id = "stash_mrg_01";
             stash.stash_object_id = journal::GitObjectIdV1{journal::GitObjectAlgorithmV1::Sha1, oid_d};
         }},
        {"member_reset_ref", "preserving",
         [&](Record& r) {
             // Besides the backup, the row records the noop commit, at the participant's own
             // result. The pending reset then names that same commit, so the row and the step
             // agree.
             app(r).preservation = {{backup, fx::app_result, {}, {}, fx::app_result, {}}};
             r.pending_preservation = Pending{Pending::ResetAttachedRef{journal::PreservationOwnerV1::participant("mem_app"),
                                                                        "main", fx::app_result, fx::app_result,
                                                                        journal::PreservationRefResetPhaseV1::ResetRef,
                                                                        std::nullopt}};
         }},
    });
}

}  // namespace
