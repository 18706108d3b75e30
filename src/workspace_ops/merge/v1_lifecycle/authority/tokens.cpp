/*
 * Turns facts about an open merge record into tokens bound to lane, step and status words, and
 * checks the composite entry tokens against a stored record. The status functions supply the words
 * for tokens whose status is chosen at issue, and the issue functions pass them to the issuer with
 * the payload. Binding can fail, and that error goes back to the caller unchanged. The two entry
 * tokens are issued from parts that are already bound; whether those parts agree is decided later,
 * in matches. That check and the one for the anticipated model are separate calls that answer only
 * true or false.
 */
#include "workspace_ops/merge/v1_lifecycle/authority/tokens.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::authority {

namespace {

// Uses the four-argument matches, which simple tokens and VerifiedRollbackEntryPreflight both
// offer. The catalogue words are passed on as they stand, so the id must have a fixed lane and
// status: for a member_lane row the text "<member id>" itself would be the lane asked for.
template <class Token>
bool matches_slot(const Token& token, const StoredV1Record& stored, TokenId id) {
    const TokenSlot& slot = slot_of(id);
    return token.matches(stored, slot.lane, slot.step, slot.status);
}

// Compares by hash, since the entry carries only the digest of the record it expects. A candidate
// for which payload_hash yields no digest counts as a mismatch.
bool same_anticipated_model(const EntryPayload& entry, const model::v1::MergeOperationRecordV1& candidate) {
    const auto digest = payload_hash(candidate);
    return digest && *digest == entry.authority.anticipated_model_sha256.bytes;
}

}  // namespace

std::string_view publication_decision_status(bool required) { return required ? "required" : "none"; }

std::string_view results_status(bool publication_required) {
    return publication_required ? "publication_required" : "no_publication";
}

// The returned view points at a string literal, so it stays valid for the whole run.
std::string_view publication_action_status(PublicationPhysicalAction action) {
    switch (action) {
        case PublicationPhysicalAction::EvidenceCommit: return "evidence_commit";
        case PublicationPhysicalAction::WriteMarker: return "write_marker";
        case PublicationPhysicalAction::WriteLock: return "write_lock";
        case PublicationPhysicalAction::WriteBoundary: return "write_boundary";
        case PublicationPhysicalAction::StageIndex: return "stage_index";
    }
    // Reached only by a value with no case above. The switch has no default, so compilers that
    // check enum coverage can warn when an enumerator is added without its word.
    return "?";
}

std::string_view evidence_rollback_status(journal::EvidenceRollbackStepV1 restored) {
    return yaml::enum_word(restored).value_or("?");
}

std::string_view root_metadata_rollback_status(journal::RootMetadataRollbackStepV1 restored) {
    return yaml::enum_word(restored).value_or("?");
}

std::string preservation_owner_lane(const journal::PreservationOwnerV1& owner) {
    if (const auto* participant = std::get_if<journal::PreservationOwnerV1::Participant>(&owner.value)) {
        return participant->member_id;
    }
    // Every owner that is not a Participant gets this lane, including any alternative added to the
    // variant later.
    return "@publication-root";
}

ModelError authority_error(std::string_view reason) {
    return ModelError(ErrorCode::MergeRecoveryRequired, "v1 transition authority rejected: " + std::string(reason));
}

// One flag gives both the status word and the payload, so the two cannot disagree: true is bound
// as "required" with payload true, false as "none" with payload false.
Result<BoundPublicationDecision> issue_publication_decision(const AuthorityIssuer& issuer, bool required) {
    return BoundPublicationDecision::issue_with_status(issuer, publication_decision_status(required), required);
}

Result<VerifiedResults> issue_verified_results(const AuthorityIssuer& issuer, bool publication_required) {
    return VerifiedResults::issue_with_status(issuer, results_status(publication_required), publication_required);
}

Result<PublicationActionAuthority> issue_publication_action(const AuthorityIssuer& issuer, PublicationPhysicalAction action) {
    return PublicationActionAuthority::issue_with_status(issuer, publication_action_status(action), action);
}

// The restored step supplies only the status word, while the action becomes the payload. The two
// are not compared here, so the caller must pass a matching pair.
Result<VerifiedEvidenceRollbackStep> issue_evidence_rollback_step(const AuthorityIssuer& issuer,
                                                                  journal::EvidenceRollbackStepV1 restored,
                                                                  journal::PendingRollbackActionV1 action) {
    return VerifiedEvidenceRollbackStep::issue_with_status(issuer, evidence_rollback_status(restored), std::move(action));
}

Result<VerifiedRootMetadataRollbackStep> issue_root_metadata_rollback_step(const AuthorityIssuer& issuer,
                                                                           journal::RootMetadataRollbackStepV1 restored,
                                                                           journal::PendingRollbackActionV1 action) {
    return VerifiedRootMetadataRollbackStep::issue_with_status(issuer, root_metadata_rollback_status(restored),
                                                               std::move(action));
}

// The caller supplies the slot words, but PreparedRollbackEntry::matches looks for this token in
// its catalogue row, so other words make that check fail.
Result<VerifiedRollbackEntryPreflight> VerifiedRollbackEntryPreflight::issue(
    const AuthorityIssuer& issuer, std::string lane, std::string step, std::string status,
    ReverseEntryAuthorityPayload payload, VerifiedRollbackPrefix prefix) {
    auto bound = issuer.bind(std::move(lane), std::move(step), std::move(status), std::move(payload));
    if (!bound) return std::unexpected(std::move(bound).error());
    return VerifiedRollbackEntryPreflight(std::move(*bound), std::move(prefix));
}

// Success means only that the entry was bound. The hand-off and preflight are stored without being
// compared to it.
Result<PreparedPreservationEntry> PreparedPreservationEntry::issue(const AuthorityIssuer& issuer, EntryPayload entry,
                                                                   VerifiedPublicationHandoff handoff,
                                                                   VerifiedPreservationEntryPreflight preflight) {
    auto bound = bind_in_slot(issuer, TokenId::PreparedPreservationEntry, std::move(entry));
    if (!bound) return std::unexpected(std::move(bound).error());
    return PreparedPreservationEntry(std::move(*bound), std::move(handoff), std::move(preflight));
}

// The caller's words apply to the entry alone; the hand-off and preflight are checked in their own
// catalogue slots. All three are tested against the same stored record, so one stale part rejects
// the whole token.
bool PreparedPreservationEntry::matches(const StoredV1Record& stored, std::string_view lane, std::string_view step,
                                        std::string_view status) const {
    return entry_.matches(stored, lane, step, status) &&
           matches_slot(handoff_, stored, TokenId::VerifiedPublicationHandoff) &&
           matches_slot(preflight_, stored, TokenId::VerifiedPreservationEntryPreflight) &&
           entry_.value().authority == handoff_.payload() && entry_.value().authority == preflight_.payload();
}

// Not part of matches, so a caller that needs both guarantees must call both.
bool PreparedPreservationEntry::anticipated_model_matches(const model::v1::MergeOperationRecordV1& candidate) const {
    return same_anticipated_model(entry_.value(), candidate);
}

Result<PreparedRollbackEntry> PreparedRollbackEntry::issue(const AuthorityIssuer& issuer, EntryPayload entry,
                                                           VerifiedPublicationHandoff handoff,
                                                           VerifiedRollbackEntryPreflight preflight,
                                                           VerifiedRollbackPrefix prefix,
                                                           std::optional<VerifiedPreservationExhausted> exhaustion) {
    // Binding comes first, so on failure the remaining parts, taken by value, are dropped with the
    // call.
    auto bound = bind_in_slot(issuer, TokenId::PreparedRollbackEntry, std::move(entry));
    if (!bound) return std::unexpected(std::move(bound).error());
    return PreparedRollbackEntry(std::move(*bound), std::move(handoff), std::move(preflight), std::move(prefix),
                                 std::move(exhaustion));
}

bool PreparedRollbackEntry::matches(const StoredV1Record& stored, std::string_view lane, std::string_view step,
                                    std::string_view status) const {
    if (!matches_slot(handoff_, stored, TokenId::VerifiedPublicationHandoff) ||
        !matches_slot(preflight_, stored, TokenId::VerifiedRollbackEntryPreflight) ||
        !matches_slot(prefix_, stored, TokenId::VerifiedRollbackPrefix) || !entry_.matches(stored, lane, step, status)) {
        return false;
    }
    const EntryPayload& entry = entry_.value();
    if (entry.authority != handoff_.payload() || entry.authority != preflight_.payload()) return false;
    // Origin and exhaustion must agree in both directions: FromPreserving without an exhaustion
    // token is rejected, and so is any other origin that carries one.
    if (entry.origin == RollbackEntryOrigin::FromPreserving) {
        // The presence test must stay first, because dereferencing an empty optional is undefined
        // behaviour.
        return exhaustion_.has_value() && matches_slot(*exhaustion_, stored, TokenId::VerifiedPreservationExhausted);
    }
    return !exhaustion_.has_value();
}

bool PreparedRollbackEntry::anticipated_model_matches(const model::v1::MergeOperationRecordV1& candidate) const {
    return same_anticipated_model(entry_.value(), candidate);
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::authority
