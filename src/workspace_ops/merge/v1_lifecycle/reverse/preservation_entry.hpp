#pragma once

// The check that an open merge may begin to preserve its post-merge work. Entering preservation
// writes nothing yet, but everything that follows trusts the entry: the owners' backup refs,
// stashes and resets, and then the rollback of every other participant. So the live workspace must
// be exactly what the record and the entry's preview say before the entry is prepared: no drift row
// that the rollback could not undo, publication evidence that the rollback can retire, every
// selected target that owns no post-merge work in a state the rollback represents exactly, and no
// stash bundle of this merge on disk already (it would be overwritten). The first refusal ends the
// check; it reads only.

#include <filesystem>
#include <span>

#include "model/result.hpp"
#include "operation/operation_services.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"
#include "workspace_ops/merge/preserve/plan.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/tokens.hpp"
#include "workspace_ops/merge/v1_lifecycle/stored_record.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/reverse_entry.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::preservation {

// Every selected target that is no owner, in selection order: one the merge never changed must
// still stand at its recorded checkout, a conflicted one must be in an exact form its rollback
// undoes (else MergeRecoveryRequired); one the merge integrated belongs to the owner set, and one
// already rolled back cannot be preserved (both PreservationEvidenceMismatch). Refusals name the
// participant; a target missing from the record names itself in the text.
Result<void> preflight_non_preservation_participants(const operation::OperationServices& services,
                                                     const std::filesystem::path& root,
                                                     const model::v1::MergeOperationRecordV1& record,
                                                     std::span<const preserve::plan::V1PreservationOwnerPlan> owners);

// The preservation lane's reverse-entry visitor: the publication hand-off it holds must describe
// the previewed entry, then the drift rows, the publication evidence, the participants outside the
// owner set and each owner's image and bundle are checked on the record as the entry would write
// it, and the verified entry preflight is issued.
class PreservationEntryVisitor final
    : public transition::reverse_entry::SealedReverseEntryVisitor<authority::VerifiedPreservationEntryPreflight> {
  public:
    PreservationEntryVisitor(operation::OperationServices services,
                             const authority::VerifiedPublicationHandoff& handoff)
        : services_(std::move(services)), handoff_(handoff) {}

  private:
    Result<authority::VerifiedPreservationEntryPreflight> inspect(
        const StoredV1Record& stored, const model::v1::MergeOperationRecordV1& anticipated,
        authority::V1LifecycleRequest request, authority::ReverseEntryKind kind,
        const authority::PayloadDigest& anticipated_sha256) const override;

    operation::OperationServices services_;
    const authority::VerifiedPublicationHandoff& handoff_;
};

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::preservation
