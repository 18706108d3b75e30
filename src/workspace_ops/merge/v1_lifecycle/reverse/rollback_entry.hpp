#pragma once

// The reverse entry assembled from what the observers proved. An open merge leaves its forward
// states only by entering preservation or the rollback, and the engine writes that entry only with
// one token that joins the preview of the record the entry produces, the publication hand-off and
// the lane's entry preflight (and, after preservation, the proof that preservation is exhausted),
// once all of them are shown to describe one and the same entry. Also the check that lets a
// rollback interrupted into recovery resume: the pending journal entry is still exactly before or
// after its step on a prefix that has not moved. Reads only.

#include <optional>

#include "model/result.hpp"
#include "operation/operation_services.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/payloads.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/tokens.hpp"
#include "workspace_ops/merge/v1_lifecycle/stored_record.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/reverse_entry.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::rollback {

using authority::ReverseEntryAuthorityPayload;
using authority::ReverseEntryKind;
using operation::OperationServices;
using transition::reverse_entry::PreparedReverseEntryView;

// The preview, the hand-off and the preflight describe one entry of kind `expected`, the hand-off
// is still bound to the record and the preflight matched; else MergeRecoveryRequired
// "reverse-entry handoff or global preflight does not match the preview".
Result<void> require_authority(const StoredV1Record& stored, const PreparedReverseEntryView& preview,
                               ReverseEntryKind expected, const authority::VerifiedPublicationHandoff& handoff,
                               const ReverseEntryAuthorityPayload& preflight, bool preflight_matched);

// The rollback entry, direct or (with the exhaustion token) after preservation; a stale exhaustion
// token is MergeRecoveryRequired "preservation exhaustion authority is stale".
Result<authority::PreparedRollbackEntry> prepare_rollback_entry(
    const StoredV1Record& stored, const PreparedReverseEntryView& preview, authority::VerifiedPublicationHandoff handoff,
    authority::VerifiedRollbackEntryPreflight preflight,
    std::optional<authority::VerifiedPreservationExhausted> exhaustion);

Result<authority::PreparedRollbackEntry> prepare_direct_rollback_entry(const StoredV1Record& stored,
                                                                       const PreparedReverseEntryView& preview,
                                                                       authority::VerifiedPublicationHandoff handoff,
                                                                       authority::VerifiedRollbackEntryPreflight preflight);

Result<authority::PreparedRollbackEntry> prepare_exhausted_rollback_entry(
    const StoredV1Record& stored, const PreparedReverseEntryView& preview, authority::VerifiedPublicationHandoff handoff,
    authority::VerifiedRollbackEntryPreflight preflight, authority::VerifiedPreservationExhausted exhaustion);

Result<authority::PreparedPreservationEntry> prepare_preservation_entry(
    const StoredV1Record& stored, const PreparedReverseEntryView& preview, authority::VerifiedPublicationHandoff handoff,
    authority::VerifiedPreservationEntryPreflight preflight);

// A record in recovery from rolling_back may resume: its pending entry is exactly before or after
// on an unmoved prefix. Refusals are RecoveryEvidenceMismatch; errors of the observations pass
// through.
Result<authority::VerifiedRecoveryOrigin> verify_recovery_origin(const OperationServices& services,
                                                                 const StoredV1Record& stored);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::rollback
