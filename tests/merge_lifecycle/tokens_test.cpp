/*
 * Checks the tokens an AuthorityIssuer issues for one stored record: where they match, when they
 * stop matching, and the YAML text their payloads take. The fixture loads a single record and
 * binds one issuer to it; its helpers build well-formed parts by default and take arguments for
 * putting one part in the wrong place. The joining tests assemble a good token first, then
 * variants with one defect each that must not match. Issuing does not compare the parts with each
 * other, so a contradictory token can be built and is rejected only by matches(). The last tests
 * pin the encoded text literally.
 */
#include <string>

#include <gtest/gtest.h>

#include "open_record_files.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/tokens.hpp"
#include "yaml/emit.hpp"

namespace {

namespace fx = qov_test::merge_fixture;
namespace merge = qov_core::workspace_ops::merge;
namespace authority = merge::v1_lifecycle::authority;
namespace journal = merge::model::v1::journal;
using namespace authority;
using merge_lifecycle_test::OpenRecordFiles;
using merge_lifecycle_test::StoredV1Record;

// Encodes and emits in one step; a payload that cannot be written has no value() to return, so the
// test fails there.
std::string text_of(const auto& payload) { return qov_core::yaml::emit(qov_core::yaml::encode(payload)).value(); }

DigestBytes digest_of(const auto& value) { return DigestBytes{payload_hash(value).value()}; }

// Shared by the tests that need a record: files owns the directory, stored is the record loaded
// from it, and issuer stamps tokens for that record.
class Tokens : public ::testing::Test {
  protected:
    Tokens() : stored(files.stored(fx::valid_record("executing"))), issuer(stored) {}

    // The anticipated digest is that of the record as it stands, so an entry built from this
    // payload matches the unchanged record. Tests that want a mismatch alter a copy of the
    // payload.
    ReverseEntryAuthorityPayload authority_payload(V1LifecycleRequest request, ReverseEntryKind kind) const {
        return {request, kind, digest_of(stored.record), PublicationHandoffFact{PublicationHandoffFact::NoCandidate{}}};
    }
    // Lane and status are fixed to the proper ones; only the step can be changed, to put the token
    // in another slot.
    VerifiedPublicationHandoff handoff(ReverseEntryAuthorityPayload payload, std::string step = "handoff") const {
        return VerifiedPublicationHandoff::issue(issuer, "@publication", std::move(step), "verified", std::move(payload)).value();
    }
    // The status is the part that can be set wrong here.
    VerifiedRollbackPrefix prefix(std::string status = "aggregate_verified") const {
        RollbackAggregatePayload aggregate;
        aggregate.position = {RollbackAggregatePosition::ReverseEntry{}};
        // The projection digest is computed from the values the aggregate holds: its position, no
        // completed participants, evidence not complete and no root projection. Setting one of
        // these fields without computing the digest again would leave the two in disagreement.
        aggregate.projection_sha256 = DigestBytes{
            rollback_projection_sha256(aggregate.position, {}, false, std::nullopt).value()};
        return VerifiedRollbackPrefix::issue(issuer, "@operation", "rollback_prefix", std::move(status), aggregate).value();
    }
    // The preflight carries a rollback prefix of its own. A prepared rollback entry is given
    // another one directly, so a test can spoil that one and leave this one good.
    VerifiedRollbackEntryPreflight rollback_preflight(ReverseEntryAuthorityPayload payload,
                                                      std::string lane = "@operation") const {
        return VerifiedRollbackEntryPreflight::issue(issuer, std::move(lane), "rollback_entry_preflight", "verified",
                                                     std::move(payload), prefix())
            .value();
    }
    VerifiedPreservationExhausted exhausted(std::string step = "preservation_exhausted") const {
        return VerifiedPreservationExhausted::issue(issuer, "@operation", std::move(step), "verified", {}).value();
    }

    // The order of these members matters: they are initialised as declared, stored is loaded
    // through files, and issuer is built from stored.
    OpenRecordFiles files;
    StoredV1Record stored;
    AuthorityIssuer issuer;
};

// The entry holds a payload of its own besides those inside the hand-off and the preflight. It
// matches only when all three payloads agree and both inner tokens sit in their proper slots.
TEST_F(Tokens, PreservationEntryJoinsThreeAgreeingAuthorities) {
    const auto payload = authority_payload(V1LifecycleRequest::Preserve, ReverseEntryKind::Preservation);
    // The entry's own payload stays the same in every call; the arguments change only the two
    // tokens joined to it.
    auto make = [&](ReverseEntryAuthorityPayload handoff_payload, ReverseEntryAuthorityPayload preflight_payload,
                    std::string handoff_step, std::string preflight_lane) {
        return PreparedPreservationEntry::issue(
                   issuer, EntryPayload{RollbackEntryOrigin::Direct, payload}, handoff(std::move(handoff_payload), handoff_step),
                   VerifiedPreservationEntryPreflight::issue(issuer, std::move(preflight_lane), "preservation_entry_preflight",
                                                             "verified", std::move(preflight_payload))
                       .value())
            .value();
    };
    const auto good = make(payload, payload, "handoff", "@operation");
    EXPECT_TRUE(good.matches(stored, "@operation", "begin_preservation", "preflight"));
    EXPECT_FALSE(good.matches(stored, "@operation", "begin_rollback", "preflight"));  // the entry's own slot

    auto other_digest = payload;
    // A single flipped bit is enough to make the digest another one.
    other_digest.anticipated_model_sha256.bytes[0] ^= 1;
    auto other_publication = payload;
    // A candidate against the payload's NoCandidate: the publication fact is part of the
    // comparison, not only the digest.
    other_publication.publication = {PublicationHandoffFact::Candidate{PublicationHandoffPrefix::Marker,
                                                                      PublicationHandoffIndex::Pre}};
    auto other_request = payload;
    other_request.request = V1LifecycleRequest::Abort;
    // One defect in each row, so a match points at the one check that is not made. The first two
    // rows keep the payloads equal and misplace a token; the other four keep the places and change
    // a payload.
    const struct {
        const char* name;
        PreparedPreservationEntry token;
    } broken[] = {
        {"hand-off in another slot", make(payload, payload, "handoff_x", "@operation")},
        {"preflight in another lane", make(payload, payload, "handoff", "@publication")},
        {"hand-off digest differs", make(other_digest, payload, "handoff", "@operation")},
        {"preflight digest differs", make(payload, other_digest, "handoff", "@operation")},
        {"preflight publication differs", make(payload, other_publication, "handoff", "@operation")},
        {"hand-off request differs", make(other_request, payload, "handoff", "@operation")},
    };
    for (const auto& [name, token] : broken) {
        EXPECT_FALSE(token.matches(stored, "@operation", "begin_preservation", "preflight")) << name;
    }
}

// Besides the agreement of its parts, a rollback entry obeys a rule on its origin: Direct must
// come without an exhaustion permit, and FromPreserving must bring one. The good cases cover both
// origins.
TEST_F(Tokens, RollbackEntryJoinsItsAuthoritiesAndTheOriginRule) {
    const auto payload = authority_payload(V1LifecycleRequest::Abort, ReverseEntryKind::DirectRollback);
    // The entry's own payload is fixed, while the origin, the permit, the prefix, the preflight
    // and the hand-off payload vary.
    auto make = [&](RollbackEntryOrigin origin, std::optional<VerifiedPreservationExhausted> exhaustion,
                    VerifiedRollbackPrefix prefix_token, VerifiedRollbackEntryPreflight preflight,
                    ReverseEntryAuthorityPayload handoff_payload) {
        return PreparedRollbackEntry::issue(issuer, EntryPayload{origin, payload}, handoff(std::move(handoff_payload)),
                                            std::move(preflight), std::move(prefix_token), std::move(exhaustion))
            .value();
    };
    auto direct = [&]() { return make(RollbackEntryOrigin::Direct, std::nullopt, prefix(), rollback_preflight(payload), payload); };
    EXPECT_TRUE(direct().matches(stored, "@operation", "begin_rollback", "preflight"));
    // The payload keeps the kind DirectRollback here and the entry still matches: the origin is
    // judged by the presence of the permit, and the payloads only have to equal one another.
    EXPECT_TRUE(make(RollbackEntryOrigin::FromPreserving, exhausted(), prefix(), rollback_preflight(payload), payload)
                    .matches(stored, "@operation", "begin_rollback", "preflight"));

    // Differs from the entry's payload in its kind alone, with digest, request and publication
    // unchanged.
    auto other_kind = payload;
    other_kind.kind = ReverseEntryKind::ExhaustedRollback;
    // The first two rows break the origin rule in either direction. The next three misplace one
    // token each, by another step for the permit, another status for the prefix and another lane
    // for the preflight. The last two change one inner payload.
    const struct {
        const char* name;
        PreparedRollbackEntry token;
    } broken[] = {
        {"direct with an exhaustion permit", make(RollbackEntryOrigin::Direct, exhausted(), prefix(), rollback_preflight(payload), payload)},
        {"from preserving without the permit", make(RollbackEntryOrigin::FromPreserving, std::nullopt, prefix(), rollback_preflight(payload), payload)},
        {"exhaustion permit in another slot", make(RollbackEntryOrigin::FromPreserving, exhausted("other"), prefix(), rollback_preflight(payload), payload)},
        {"prefix in another slot", make(RollbackEntryOrigin::Direct, std::nullopt, prefix("other"), rollback_preflight(payload), payload)},
        {"preflight in another lane", make(RollbackEntryOrigin::Direct, std::nullopt, prefix(), rollback_preflight(payload, "@root"), payload)},
        {"preflight payload differs", make(RollbackEntryOrigin::Direct, std::nullopt, prefix(), rollback_preflight(other_kind), payload)},
        {"hand-off payload differs", make(RollbackEntryOrigin::Direct, std::nullopt, prefix(), rollback_preflight(payload), other_kind)},
    };
    for (const auto& [name, token] : broken) EXPECT_FALSE(token.matches(stored, "@operation", "begin_rollback", "preflight")) << name;
    // Lane and step are right and only the status differs; that alone is enough for a refusal.
    EXPECT_FALSE(direct().matches(stored, "@operation", "begin_rollback", "prepared"));
}

// A stash token contains the cursor prefix that justifies it. The prefix must name the same owner
// and the same position as the token's payload, and must have been issued in that owner's lane.
TEST_F(Tokens, PreservationStepNeedsItsOwnersPrefixAtTheSamePosition) {
    const auto owner = journal::PreservationOwnerV1::participant("mem_app");
    const PreservationCursorPosition at_create{PreservationCursorPosition::Stash{journal::PreservationStashPhaseV1::CreateStash}};
    PreservationPayload payload;
    payload.owner = owner;
    payload.observed_position = at_create;
    // The payload and the token's own lane stay fixed. The prefix, its lane and the step of the
    // token are what the rows below vary.
    auto make = [&](PreservationCursorPrefix prefix_payload, std::string prefix_lane, std::string step) {
        auto prefix_token = VerifiedPreservationCursorPrefix::issue(issuer, std::move(prefix_lane), "preservation_cursor",
                                                                    "prefix_verified", std::move(prefix_payload))
                                .value();
        return VerifiedStashPhase::issue(issuer, "mem_app", std::move(step), "completed", payload, std::move(prefix_token)).value();
    };
    EXPECT_TRUE(make({owner, at_create}, "mem_app", "advance_stash").matches(stored, "mem_app", "advance_stash", "completed"));
    // The lane follows from the owner: a participant uses its member id, while the publication
    // root has a reserved name of its own.
    EXPECT_EQ(preservation_owner_lane(owner), "mem_app");
    EXPECT_EQ(preservation_owner_lane(journal::PreservationOwnerV1::publication_root()), "@publication-root");

    // The position is compared in depth: WriteBundle differs from CreateStash within the same kind
    // of position, while BackupRef is another kind altogether. In the last row the prefix is right
    // and the token itself sits at another step.
    const struct {
        const char* name;
        VerifiedStashPhase token;
    } broken[] = {
        {"prefix of another owner", make({journal::PreservationOwnerV1::participant("@root"), at_create}, "mem_app", "advance_stash")},
        {"prefix of the publication root", make({journal::PreservationOwnerV1::publication_root(), at_create}, "mem_app", "advance_stash")},
        {"prefix at another stash phase",
         make({owner, {PreservationCursorPosition::Stash{journal::PreservationStashPhaseV1::WriteBundle}}}, "mem_app", "advance_stash")},
        {"prefix at another step", make({owner, {PreservationCursorPosition::BackupRef{}}}, "mem_app", "advance_stash")},
        {"prefix in another lane", make({owner, at_create}, "@publication-root", "advance_stash")},
        {"payload in another slot", make({owner, at_create}, "mem_app", "finish_stash")},
    };
    for (const auto& [name, token] : broken) EXPECT_FALSE(token.matches(stored, "mem_app", "advance_stash", "completed")) << name;
}

// For these tokens the status is not fixed but follows from a value given when they are issued.
// The tests check the word by itself and then that the issued token carries it, because a consumer
// matches on the word.
TEST_F(Tokens, StatusesChosenWhenIssued) {
    EXPECT_EQ(publication_decision_status(true), "required");
    EXPECT_EQ(publication_decision_status(false), "none");
    EXPECT_EQ(results_status(true), "publication_required");
    EXPECT_EQ(results_status(false), "no_publication");
    const std::pair<PublicationPhysicalAction, const char*> actions[] = {
        {PublicationPhysicalAction::EvidenceCommit, "evidence_commit"}, {PublicationPhysicalAction::WriteMarker, "write_marker"},
        {PublicationPhysicalAction::WriteLock, "write_lock"},           {PublicationPhysicalAction::WriteBoundary, "write_boundary"},
        {PublicationPhysicalAction::StageIndex, "stage_index"},
    };
    for (const auto& [action, word] : actions) {
        // The helper and the issued token are held to the same word, so they cannot drift apart
        // unnoticed.
        EXPECT_EQ(publication_action_status(action), word);
        EXPECT_TRUE(issue_publication_action(issuer, action).value().matches(stored, "@publication", "publication_action", word));
    }
    using E = journal::EvidenceRollbackStepV1;
    const std::pair<E, const char*> evidence[] = {
        {E::EvidenceCommit, "evidence_commit"}, {E::Boundary, "boundary"}, {E::Lock, "lock"}, {E::Marker, "marker"}, {E::Index, "index"}};
    // The follow-up action is the same for every step, so a status that changes along the loop can
    // only come from the step itself.
    const journal::PendingRollbackActionV1 next{journal::PendingRollbackActionV1::PublicationEvidence{E::Complete}};
    for (const auto& [step, word] : evidence) {
        EXPECT_EQ(evidence_rollback_status(step), word);
        EXPECT_TRUE(issue_evidence_rollback_step(issuer, step, next).value().matches(stored, "@publication",
                                                                                     "advance_evidence_rollback", word));
    }
    EXPECT_EQ(root_metadata_rollback_status(journal::RootMetadataRollbackStepV1::Manifest), "manifest");
    EXPECT_EQ(root_metadata_rollback_status(journal::RootMetadataRollbackStepV1::Lock), "lock");

    // A consumer expecting the other word is not satisfied.
    const auto no_publication = issue_verified_results(issuer, false).value();
    // One token is asked for both words; it answers to the one chosen at issue and to no other,
    // with lane and step the same in both questions.
    EXPECT_TRUE(no_publication.matches(stored, "@publication", "validate_migrated_results", "no_publication"));
    EXPECT_FALSE(no_publication.matches(stored, "@publication", "validate_migrated_results", "publication_required"));
    const auto required = issue_verified_results(issuer, true).value();
    EXPECT_FALSE(required.matches(stored, "@publication", "validate_migrated_results", "no_publication"));
    const auto decision = issue_publication_decision(issuer, false).value();
    EXPECT_TRUE(decision.matches(stored, "@publication", "classify_publication", "none"));
    EXPECT_FALSE(decision.matches(stored, "@publication", "classify_publication", "required"));
}

// A token with just one possible slot can be issued without naming it. The test reads back the
// lane, step and status that were filled in.
TEST_F(Tokens, FixedSlotsComeFromTheCatalogue) {
    const auto permit = ReverseEntryInspectionPermit::issue(issuer, EmptyPayload{}).value();
    EXPECT_EQ(permit.bound().lane(), "@operation");
    EXPECT_EQ(permit.bound().step(), "inspect_reverse_entry");
    EXPECT_EQ(permit.bound().status(), "authorized");
    EXPECT_TRUE(permit.matches(stored));
    // Checked at compile time. The three refusals below show what keeps a token from having a
    // single slot: a second use, a lane that depends on a member, and a status chosen at issue.
    static_assert(single_slot(TokenId::VerifiedRollbackPrefix));
    static_assert(!single_slot(TokenId::VerifiedPublicationCompletionOperation));  // two uses
    static_assert(!single_slot(TokenId::RecordParticipantDrift));                  // a member's lane
    static_assert(!single_slot(TokenId::BoundPublicationDecision));                // a chosen status
    // The reason is added to a fixed prefix, and the code is always the one for recovery; callers
    // pass only the reason.
    EXPECT_EQ(authority_error("stale").message, "v1 transition authority rejected: stale");
    EXPECT_EQ(authority_error("stale").code, qov_core::ErrorCode::MergeRecoveryRequired);
}

// An entry carries the digest of the model it expects. anticipated_model_matches() compares a
// given record with that digest, apart from the slot check that matches() makes.
TEST_F(Tokens, AnticipatedModel) {
    auto payload = authority_payload(V1LifecycleRequest::Preserve, ReverseEntryKind::Preservation);
    const auto entry = PreparedPreservationEntry::issue(
                           issuer, EntryPayload{RollbackEntryOrigin::Direct, payload}, handoff(payload),
                           VerifiedPreservationEntryPreflight::issue(issuer, payload).value())
                           .value();
    EXPECT_TRUE(entry.anticipated_model_matches(stored.record));
    auto other = stored.record;
    // One changed field is enough for a mismatch; the same is done with another state for the
    // rollback entry below.
    other.state = merge::model::lifecycle::OperationState::Preserving;
    EXPECT_FALSE(entry.anticipated_model_matches(other));
    // An unknown top-level key is part of the model.
    other = stored.record;
    other.unknown_fields.insert_or_assign("zz", qov_core::yaml::Value(1));
    EXPECT_FALSE(entry.anticipated_model_matches(other));
    // A model that cannot be written never matches.
    other = stored.record;
    // The byte 0xFF cannot occur in UTF-8, so this record has no encoded form to take a digest of.
    // The answer is false, not an exception.
    other.source_ref = "\xFF";
    EXPECT_FALSE(entry.anticipated_model_matches(other));

    // The payload of the preservation entry is used again, request and kind included: this check
    // looks at the digest only, and matches() is not asked.
    const auto rollback = PreparedRollbackEntry::issue(issuer, EntryPayload{RollbackEntryOrigin::Direct, payload},
                                                       handoff(payload), rollback_preflight(payload), prefix(), std::nullopt)
                              .value();
    EXPECT_TRUE(rollback.anticipated_model_matches(stored.record));
    other = stored.record;
    other.state = merge::model::lifecycle::OperationState::RollingBack;
    EXPECT_FALSE(rollback.anticipated_model_matches(other));
}

// A token is bound to the bytes the record was loaded from, not to its meaning. An entry, a token
// with a fixed slot and a participant's outcome are tried against the same record after a rewrite.
TEST_F(Tokens, IssuedBeforeARewriteNeverMatchesAfterIt) {
    const auto payload = authority_payload(V1LifecycleRequest::Preserve, ReverseEntryKind::Preservation);
    const auto entry = PreparedPreservationEntry::issue(issuer, EntryPayload{RollbackEntryOrigin::Direct, payload},
                                                        handoff(payload),
                                                        VerifiedPreservationEntryPreflight::issue(issuer, payload).value())
                           .value();
    const auto participants = VerifiedParticipants::issue(issuer, {}).value();
    const auto outcome = VerifiedParticipantOutcome::issue(issuer, "mem_app", "participant_outcome", "completed",
                                                           {"mem_app", stored.record.participants.at("mem_app")})
                             .value();
    // The same record written again, a byte longer.
    files.write(OpenRecordFiles::text_of(stored.record) + "\n", stored.record.merge_id);
    const StoredV1Record after = files.load(stored.record_path).value();
    // Both loads decode to equal records, so the refusals below can only come from the changed
    // source: the extra newline gives the file another digest.
    EXPECT_EQ(after.record, stored.record);
    // The same question put to the old and to the new load: the token itself has not changed, only
    // the record it is held against.
    EXPECT_TRUE(entry.matches(stored, "@operation", "begin_preservation", "preflight"));
    EXPECT_FALSE(entry.matches(after, "@operation", "begin_preservation", "preflight"));
    EXPECT_FALSE(participants.matches(after));
    EXPECT_FALSE(outcome.matches(after, "mem_app", "participant_outcome", "completed"));
}

// The text of a digest of 32 zero bytes, one list item for each byte. With an indent of 2, every
// line reads "  - 0".
std::string zeros_sequence(std::size_t indent) {
    std::string out;
    for (int i = 0; i < 32; ++i) out += std::string(indent, ' ') + "- 0\n";
    return out;
}

// The expected texts are written out by hand, so a changed key order, a renamed key or another way
// of writing an absent value fails here even if encoding and decoding still agree with each other.
TEST_F(Tokens, PayloadRecordForms) {
    // A digest left at zero keeps the expected text short. Candidate has data of its own and is
    // written as a tag with a mapping below it; EvidencePending, which replaces it next, has none
    // and is written as a bare word.
    const ReverseEntryAuthorityPayload reverse{V1LifecycleRequest::Abort, ReverseEntryKind::ExhaustedRollback, DigestBytes{},
                                               {PublicationHandoffFact::Candidate{PublicationHandoffPrefix::Lock,
                                                                                  PublicationHandoffIndex::Staged}}};
    EXPECT_EQ(text_of(reverse), "request: Abort\nkind: ExhaustedRollback\nanticipated_model_sha256:\n" + zeros_sequence(0) +
                                    "publication: !Candidate\n  prefix: Lock\n  index: Staged\n");
    ReverseEntryAuthorityPayload no_candidate = reverse;
    no_candidate.publication = {PublicationHandoffFact::EvidencePending{}};
    EXPECT_EQ(text_of(EntryPayload{RollbackEntryOrigin::FromPreserving, no_candidate}),
              "origin: FromPreserving\nauthority:\n  request: Abort\n  kind: ExhaustedRollback\n"
              "  anticipated_model_sha256:\n" + zeros_sequence(2) + "  publication: EvidencePending\n");

    // Only five fields are set. The expected row also shows target_kind and state, whose defaults
    // are written out, while other fields that stay unset do not appear at all.
    merge::model::common::MergeParticipantRecord row;
    row.path = "app";
    row.target_branch = "main";
    row.before_commit = "b";
    row.source_commit = "s";
    row.commit_message = "m";
    // Indented by two because the row is nested under its key in both payloads that use it.
    const std::string row_text = "  path: app\n  target_kind: member\n  target_branch: main\n  before_commit: b\n"
                                 "  source_commit: s\n  commit_message: m\n  state: planned\n";
    EXPECT_EQ(text_of(ParticipantActionPayload{"mem_app", row}), "member_id: mem_app\nrow:\n" + row_text);
    // The list of later members belongs to the payload and not to the row, so it returns to the
    // first column.
    EXPECT_EQ(text_of(ParticipantFailurePayload{"mem_app", row, {"mem_b", "mem_c"}}),
              "member_id: mem_app\nrow:\n" + row_text + "later_unattempted:\n- mem_b\n- mem_c\n");

    merge::model::common::PublicationCandidate candidate;
    // The candidate's own keys are taken from the encoder and not pinned here; the check is about
    // how they are nested and what follows them.
    const std::string candidate_keys = qov_core::yaml::emit(qov_core::yaml::encode(candidate)).value();
    std::string indented;
    // Shifts each line two columns to the right: the slice runs from start up to and including the
    // newline, and the next line begins right after it. The loop counts on the text ending with a
    // newline, since that is what carries start to the end of the text.
    for (std::size_t start = 0; start < candidate_keys.size();) {
        const auto end = candidate_keys.find('\n', start);
        indented += "  " + candidate_keys.substr(start, end - start + 1);
        start = end + 1;
    }
    EXPECT_EQ(text_of(CandidatePayload{candidate, "qov.conf/markers/x.yaml", "ab"}),
              "candidate:\n" + indented + "marker_path: qov.conf/markers/x.yaml\nlock_sha256: ab\n");

    // An absent commit is written as an explicit null, unlike the unset fields of a participant
    // row, and each hash pair becomes a mapping of path and sha256.
    EXPECT_EQ(text_of(EvidencePayload{"c1", "t1", std::nullopt, {{"qov.conf/qov.lock.yml", "d1"}}}),
              "composition_commit: c1\ncomposition_tree: t1\nroot_merge_commit: null\ncandidate_hashes:\n"
              "- path: qov.conf/qov.lock.yml\n  sha256: d1\n");

    RollbackAggregatePayload aggregate;
    // The position is tagged with its alternative. Its kind is written as the journal's word,
    // reset_integrated, whereas the request and the kind in the payloads above appear as their C++
    // names.
    aggregate.position = {RollbackAggregatePosition::ParticipantPending{"mem_app", journal::ParticipantRollbackKindV1::ResetIntegrated}};
    aggregate.completed_participants = {"mem_b"};
    // The fields that were not set are written all the same: false, null and a zero digest.
    EXPECT_EQ(text_of(aggregate), "position: !ParticipantPending\n  member_id: mem_app\n  kind: reset_integrated\n"
                                  "completed_participants:\n- mem_b\npublication_evidence_complete: false\n"
                                  "selected_root_projection: null\nprojection_sha256:\n" + zeros_sequence(0));

    // The two digests are independent: here the manifest is absent and the lock is present.
    EXPECT_EQ(text_of(RollbackExhaustedPayload{std::nullopt, std::string("ab")}),
              "selected_root_manifest_sha256: null\nselected_root_lock_sha256: ab\n");

    PreservationPayload preservation;
    preservation.owner = journal::PreservationOwnerV1::publication_root();
    // This position carries a single word, so the word stands on the same line as the tag.
    preservation.observed_position = {PreservationCursorPosition::ResetAttachedRef{journal::PreservationRefResetPhaseV1::ResetRef}};
    EXPECT_EQ(text_of(preservation), "owner:\n  kind: publication_root\nobserved_position: !ResetAttachedRef reset_ref\n"
                                     "pending: null\nevidence: null\npublication_prefix: null\n");
    // A participant as owner brings its member_id along; the publication root above is written
    // with its kind alone.
    EXPECT_EQ(text_of(PreservationCursorPrefix{journal::PreservationOwnerV1::participant("mem_app"),
                                               {PreservationCursorPosition::BackupRef{}}}),
              "owner:\n  kind: participant\n  member_id: mem_app\nposition: BackupRef\n");
}

// Three shapes cover the alternatives: a bare word without data, a tag followed by a scalar for a
// single value, and a tag on its own line followed by keys for a mapping.
TEST_F(Tokens, EnumerationForms) {
    using P = RollbackAggregatePosition;
    // RecoveryPending shows the third shape: the pending action is a mapping, so its keys start on
    // the line after the tag.
    const std::pair<P, const char*> positions[] = {
        {{P::ReverseEntry{}}, "ReverseEntry\n"},
        {{P::EvidencePending{journal::EvidenceRollbackStepV1::Marker}}, "!EvidencePending marker\n"},
        {{P::BetweenParticipants{"mem_a"}}, "!BetweenParticipants mem_a\n"},
        {{P::NoMutationParticipant{"mem_a"}}, "!NoMutationParticipant mem_a\n"},
        {{P::SelectedRootMetadataPending{journal::RootMetadataRollbackStepV1::Lock}}, "!SelectedRootMetadataPending lock\n"},
        {{P::Exhaustion{}}, "Exhaustion\n"},
        {{P::RecoveryPending{journal::PendingRollbackActionV1{journal::PendingRollbackActionV1::SelectedRootMetadata{
              journal::RootMetadataRollbackStepV1::Manifest}}}},
         "!RecoveryPending\nkind: selected_root_metadata\nnext_step: manifest\n"},
    };
    for (const auto& [position, text] : positions) EXPECT_EQ(text_of(position), text);
    EXPECT_EQ(text_of(ExecutionDiagnostic::success()), "Success\n");
    // The detail key is written as null when a failure is made from a code and a message only.
    EXPECT_EQ(text_of(ExecutionDiagnostic::failed(qov_core::ErrorCode::IoError, "disk")),
              "!Failed\ncode: io_error\nmessage: disk\ndetail: null\n");
    // The key is made from the request and the kind alone; the owner in the expected text,
    // @publication, is derived from the kind.
    const PhysicalActionKey key{ObservationKey::make(V1LifecycleRequest::Continue, ObservationKind::of(ObservationKindName::Publication)),
                                {PhysicalActionKind::Publication{PublicationPhysicalAction::WriteLock}}};
    // The attempt is written as a list of two items without keys, the action first and its
    // diagnostic second, so their order is part of the form. The owner is quoted because a plain
    // YAML scalar cannot begin with @.
    EXPECT_EQ(text_of(ExecutionAttemptPayload{key, ExecutionDiagnostic::success()}),
              "- observation:\n    request: Continue\n    kind: Publication\n    owner: '@publication'\n"
              "  action: !Publication WriteLock\n- Success\n");
    // An action without data is a bare word, while Publication above needs a tag to carry
    // WriteLock.
    EXPECT_EQ(text_of(PhysicalActionKind{PhysicalActionKind::Archive{}}), "Archive\n");
}

}  // namespace
