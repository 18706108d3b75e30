/*
 * Builds the record that a turn into rollback or preservation would start from, and later tells
 * whether that view still fits the stored record. The record's state and the request fix the entry
 * kind first. Then a predecessor that carries a token is reduced into a copy of the record, and
 * the copy is hashed last. `matches` is the later half: it compares the digests and ids kept in
 * the view with a stored record, so a view taken before that record was rewritten is turned away.
 */
#include "workspace_ops/merge/v1_lifecycle/transition/reverse_entry.hpp"

#include <fmt/format.h>

#include "workspace_ops/merge/v1_lifecycle/transition/reduce.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/reduce_participant.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::transition::reverse_entry {

namespace {

using model::lifecycle::OperationState;

Result<ReverseEntryKind> entry_kind(OperationState state, V1LifecycleRequest request) {
    switch (state) {
        case OperationState::Executing:
        case OperationState::AwaitingResolution:
        case OperationState::Halted:
        case OperationState::Finalizing:
            if (request == V1LifecycleRequest::Abort) return ReverseEntryKind::DirectRollback;
            if (request == V1LifecycleRequest::Preserve) return ReverseEntryKind::Preservation;
            return std::unexpected(entry_error("request does not authorize preservation or rollback entry"));
        // From Preserving, a request other than Status leads to ExhaustedRollback: Preserve gives
        // the same kind here as Abort, whereas from Halted the two part into Preservation and
        // DirectRollback.
        case OperationState::Preserving:
            if (request == V1LifecycleRequest::Status) {
                return std::unexpected(entry_error("status cannot prepare a reverse entry"));
            }
            return ReverseEntryKind::ExhaustedRollback;
        default:
            return std::unexpected(entry_error("operation state does not authorize direct reverse entry"));
    }
}

}  // namespace

qov_core::model::ModelError entry_error(std::string_view text) {
    return qov_core::model::ModelError(ErrorCode::MergeRecoveryRequired,
                                       fmt::format("v1 reverse-entry preview rejected: {}", text));
}

Result<PreparedReverseEntryView> preview_reverse_entry(const StoredV1Record& stored, V1LifecycleRequest request,
                                                       const EntryPredecessor& predecessor) {
    const auto& source = stored.record;
    const auto kind = QOV_TRY(entry_kind(source.state, request));
    PreparedReverseEntryView view;
    view.anticipated_ = source;
    auto& anticipated = view.anticipated_;
    if (const auto* outcome = std::get_if<ParticipantOutcome>(&predecessor)) {
        if (source.state != OperationState::Halted || kind == ReverseEntryKind::ExhaustedRollback) {
            return std::unexpected(entry_error("participant outcome is not a legal reverse-entry predecessor"));
        }
        QOV_TRY(reduce::participant::record_outcome(stored, anticipated, outcome->token, true));
    } else if (const auto* abandonment = std::get_if<ParticipantAbandonment>(&predecessor)) {
        // The test is on the kind and not on Halted, so an abandonment can also be tried from
        // Executing, AwaitingResolution or Finalizing; further limits are left to `abandon`.
        if (kind == ReverseEntryKind::ExhaustedRollback) {
            return std::unexpected(entry_error("participant abandonment is not legal after preservation"));
        }
        QOV_TRY(reduce::participant::abandon(stored, anticipated, abandonment->token));
    } else if (!reduce::no_forward(source) || !reduce::no_pending_journal(source)) {
        return std::unexpected(entry_error("reverse-entry preview requires an action-free predecessor"));
    }
    // Hash only after the reducers have edited the copy. Taken earlier, the digest would describe
    // the stored content and not the record the entry starts from.
    view.anticipated_sha256_ = QOV_TRY(authority::payload_hash(anticipated));
    view.workspace_id_ = source.workspace_id;
    view.merge_id_ = source.merge_id;
    view.operation_id_ = source.operation_id;
    view.source_sha256_ = stored.source_sha256;
    view.kind_ = kind;
    view.request_ = request;
    return view;
}

bool PreparedReverseEntryView::matches(const StoredV1Record& stored) const {
    if (source_sha256_ != stored.source_sha256) return false;
    const auto& record = stored.record;
    if (workspace_id_ != record.workspace_id || merge_id_ != record.merge_id || operation_id_ != record.operation_id) {
        return false;
    }
    // A digest that cannot be computed counts as a mismatch: the caller sees false, not an error.
    const auto digest = authority::payload_hash(anticipated_);
    return digest && *digest == anticipated_sha256_;
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::transition::reverse_entry
