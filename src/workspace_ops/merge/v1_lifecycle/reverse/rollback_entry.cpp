/*
 * Turns checked evidence into the tokens that let an aborting merge enter rollback or
 * preservation, and proves that a record in recovery really came from rolling back. For an entry,
 * the preview, the publication handoff and the global preflight must describe the same entry and
 * match the stored record; the tokens are then moved into the prepared entry. Recovery instead
 * starts from the record: its retained origin, then the finished rollback prefix, then the live
 * state of the one pending action. Each check returns an error before any token is issued.
 */
#include "workspace_ops/merge/v1_lifecycle/reverse/rollback_entry.hpp"

#include <utility>

#include "workspace_ops/merge/rollback/evidence.hpp"
#include "workspace_ops/merge/rollback/participant.hpp"
#include "workspace_ops/merge/rollback/root_metadata.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/rollback_prefix.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::rollback {

namespace {

namespace lane = merge::rollback;
namespace journal = model::v1::journal;
using authority::AuthorityIssuer;
using authority::EntryPayload;
using authority::RollbackEntryOrigin;
using authority::TokenId;
using authority::slot_of;
using Pending = journal::PendingRollbackActionV1;

std::unexpected<ModelError> entry_mismatch() {
    return std::unexpected(
        ModelError(ErrorCode::MergeRecoveryRequired, "reverse-entry handoff or global preflight does not match the preview"));
}

std::unexpected<ModelError> recovery_refused(std::string message) {
    return std::unexpected(ModelError(ErrorCode::RecoveryEvidenceMismatch, std::move(message)));
}

// Compares the token with the lane, step and status that the slot table gives for `id`, so a token
// issued for the same record but another step does not pass.
template <class Token>
bool in_slot(const Token& token, const StoredV1Record& stored, TokenId id) {
    const auto& slot = slot_of(id);
    return token.matches(stored, slot.lane, slot.step, slot.status);
}

// Where the pending entry stands live.
Result<lane::StepObservation> observe_pending(const OperationServices& services, const StoredV1Record& stored,
                                              const Pending& pending) {
    // The action's alternative picks the observer: a participant, publication evidence or the root
    // metadata. The last two pass their own `next_step`, so a step is judged at the point the
    // record has reached.
    const auto& record = stored.record;
    if (const auto* participant = std::get_if<Pending::Participant>(&pending.value)) {
        const auto* row = model::common::find_participant(record.participants, participant->member_id);
        // The action names its participant by member id only; without a row in the record there is
        // nothing to compare the live state with.
        if (row == nullptr) return recovery_refused("rolling-back recovery participant is missing");
        return lane::observe_v1_participant_rollback(services, stored.root, record, participant->member_id, *row,
                                                     participant->action);
    }
    if (const auto* evidence = std::get_if<Pending::PublicationEvidence>(&pending.value)) {
        return lane::observe_v1_evidence_rollback(services, stored.root, record, evidence->next_step);
    }
    // The two branches above have returned for the other alternatives. A new alternative in the
    // variant needs its own branch before this line, since `std::get` throws when it holds
    // something else.
    const auto& root = std::get<Pending::SelectedRootMetadata>(pending.value);
    return lane::observe_v1_root_metadata_rollback(services, stored.root, record, root.next_step);
}

}  // namespace

// The shared gate of the rollback and preservation entries. The caller works out
// `preflight_matched` itself, because the preflight token types are matched against the record in
// different ways.
Result<void> require_authority(const StoredV1Record& stored, const PreparedReverseEntryView& preview,
                               ReverseEntryKind expected, const authority::VerifiedPublicationHandoff& handoff,
                               const ReverseEntryAuthorityPayload& preflight, bool preflight_matched) {
    const auto& offered = handoff.payload();
    // The handoff's payload is the reference: the preview must agree with it on kind, request and
    // anticipated model digest, and the preflight payload must equal it whole. One differing field
    // refuses the entry, with the same error whichever it was.
    const bool agree = preview.kind() == expected && offered.kind == expected && offered.request == preview.request() &&
                       offered.anticipated_model_sha256.bytes == preview.anticipated_sha256() && preflight == offered &&
                       handoff.matches(stored) && preflight_matched;
    if (!agree) return entry_mismatch();
    return {};
}

// The tokens are taken by value and end up inside the issued entry, so a caller that moves them in
// gives them up even when a check fails.
Result<authority::PreparedRollbackEntry> prepare_rollback_entry(
    const StoredV1Record& stored, const PreparedReverseEntryView& preview, authority::VerifiedPublicationHandoff handoff,
    authority::VerifiedRollbackEntryPreflight preflight,
    std::optional<authority::VerifiedPreservationExhausted> exhaustion) {
    // Both the preflight token and the cursor prefix it carries must belong to this record.
    const bool matched = in_slot(preflight, stored, TokenId::VerifiedRollbackEntryPreflight) &&
                         preflight.prefix().matches(stored);
    // The exhaustion token alone decides the kind. With it, a preview of kind DirectRollback fails
    // the gate; without it, an ExhaustedRollback preview does.
    const auto kind = exhaustion ? ReverseEntryKind::ExhaustedRollback : ReverseEntryKind::DirectRollback;
    QOV_TRY(require_authority(stored, preview, kind, handoff, preflight.payload(), matched));
    if (exhaustion && !exhaustion->matches(stored)) {
        return fail(ErrorCode::MergeRecoveryRequired, "preservation exhaustion authority is stale");
    }
    EntryPayload entry{exhaustion ? RollbackEntryOrigin::FromPreserving : RollbackEntryOrigin::Direct, preflight.payload()};
    // Copied out before `preflight` is moved in the call below, where reading it could come after
    // the move.
    auto prefix = preflight.prefix();
    return authority::PreparedRollbackEntry::issue(AuthorityIssuer(stored), std::move(entry), std::move(handoff),
                                                   std::move(preflight), std::move(prefix), std::move(exhaustion));
}

Result<authority::PreparedRollbackEntry> prepare_direct_rollback_entry(const StoredV1Record& stored,
                                                                       const PreparedReverseEntryView& preview,
                                                                       authority::VerifiedPublicationHandoff handoff,
                                                                       authority::VerifiedRollbackEntryPreflight preflight) {
    return prepare_rollback_entry(stored, preview, std::move(handoff), std::move(preflight), std::nullopt);
}

Result<authority::PreparedRollbackEntry> prepare_exhausted_rollback_entry(
    const StoredV1Record& stored, const PreparedReverseEntryView& preview, authority::VerifiedPublicationHandoff handoff,
    authority::VerifiedRollbackEntryPreflight preflight, authority::VerifiedPreservationExhausted exhaustion) {
    return prepare_rollback_entry(stored, preview, std::move(handoff), std::move(preflight), std::move(exhaustion));
}

// Like the rollback entry, but with no prefix and no exhaustion token to carry along.
Result<authority::PreparedPreservationEntry> prepare_preservation_entry(
    const StoredV1Record& stored, const PreparedReverseEntryView& preview, authority::VerifiedPublicationHandoff handoff,
    authority::VerifiedPreservationEntryPreflight preflight) {
    const bool matched = preflight.matches(stored);
    QOV_TRY(require_authority(stored, preview, ReverseEntryKind::Preservation, handoff, preflight.payload(), matched));
    // The origin is Direct here too; FromPreserving is used only when a rollback follows exhausted
    // preservation.
    EntryPayload entry{RollbackEntryOrigin::Direct, preflight.payload()};
    return authority::PreparedPreservationEntry::issue(AuthorityIssuer(stored), std::move(entry), std::move(handoff),
                                                       std::move(preflight));
}

// Reads the record and live state and issues the origin token only if both still fit an
// interrupted rollback.
Result<authority::VerifiedRecoveryOrigin> verify_recovery_origin(const OperationServices& services,
                                                                 const StoredV1Record& stored) {
    const auto& context = stored.record.recovery_context;
    if (!context) return recovery_refused("rolling-back recovery has no retained origin context");
    if (context->origin_state != journal::RecoveryOriginStateV1::RollingBack) {
        return recovery_refused("rollback verifier received a different recovery origin");
    }
    const auto at = QOV_TRY(recovery_position(stored.record));
    // The aggregate is checked before the pending action, so drift there is reported as such and
    // the single step is not observed at all.
    if (!QOV_TRY(classify_rollback_aggregate(services, stored, at))) return fail(prefix_drifted());
    // recovery_position has proved the entry is there.
    const auto observed = QOV_TRY(observe_pending(services, stored, *stored.record.pending_rollback));
    // Only Ambiguous is refused. A pending action that has not run and one that has already taken
    // effect both pass, and the token does not say which was seen.
    if (observed == lane::StepObservation::Ambiguous) {
        return recovery_refused("live rollback state is neither the exact before nor after state");
    }
    return authority::VerifiedRecoveryOrigin::issue(AuthorityIssuer(stored), journal::RecoveryOriginStateV1::RollingBack);
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::rollback
