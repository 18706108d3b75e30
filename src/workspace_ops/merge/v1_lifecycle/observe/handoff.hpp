#pragma once

// The publication hand-off. An abort may reach a merge anywhere between the first classification
// of its root publication and its completion; before the engine turns such a merge around into
// preservation or rollback it must know exactly how much of the publication stands on the
// workspace root, so that the reverse journal undoes precisely that. The visitor answers during
// the engine's reverse-entry visit: nothing of a candidate, a candidate whose evidence commit is
// still to be made, or the written prefix of the candidate's files and the form of the index, bound
// into the entry's authority. A root that no prefix of the publication explains refuses the entry;
// an evidence commit made but not yet journalled is answered first, so that the engine records it
// before the entry is prepared again. Reads only.

#include <variant>

#include "model/result.hpp"
#include "operation/operation_services.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/payloads.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/tokens.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/vocabulary.hpp"
#include "workspace_ops/merge/v1_lifecycle/stored_record.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/reverse_entry.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::observe::finalization::handoff {

using operation::OperationServices;

// What the visitor verifies: the hand-off, or the evidence result the engine must journal first.
using HandoffAuthority = std::variant<VerifiedPublicationHandoff, VerifiedEvidenceResult>;
// What the live root shows of the publication.
using HandoffObservation = std::variant<PublicationHandoffFact, VerifiedEvidenceResult>;

class PublicationHandoffVisitor final : public transition::reverse_entry::SealedReverseEntryVisitor<HandoffAuthority> {
  public:
    explicit PublicationHandoffVisitor(OperationServices services) : services_(std::move(services)) {}

  private:
    // A predecessor that carries no publication and is not finalizing hands off nothing without a
    // look at the workspace; otherwise it must be the stored record itself, field for field
    // (MergeRecoveryRequired "publication-bearing reverse entry must use an action-free
    // predecessor").
    Result<HandoffAuthority> inspect(const StoredV1Record& stored, const model::v1::MergeOperationRecordV1& predecessor,
                                     V1LifecycleRequest request, ReverseEntryKind kind,
                                     const PayloadDigest& anticipated_sha256) const override;

    OperationServices services_;
};

// The visitor's answer, reachable without the permit so that the predecessor rule can be shown on
// its own; the engine goes through the visitor.
Result<HandoffAuthority> inspect_handoff(const OperationServices& services, const StoredV1Record& stored,
                                         const model::v1::MergeOperationRecordV1& predecessor,
                                         V1LifecycleRequest request, ReverseEntryKind kind,
                                         const PayloadDigest& anticipated_sha256);

// The fact bound with ("@publication", "handoff", "verified").
Result<VerifiedPublicationHandoff> issue_handoff(const StoredV1Record& stored, V1LifecycleRequest request,
                                                 ReverseEntryKind kind, const PayloadDigest& anticipated_sha256,
                                                 PublicationHandoffFact fact);

// The hand-off the live root shows for the record's publication progress; a root no exact
// reversible hand-off explains is `reverse_handoff_error`.
Result<HandoffObservation> observe_reverse_handoff(const OperationServices& services, const StoredV1Record& stored);

// MergeRecoveryRequired "publication state is not an exact reversible handoff" (member "@root"),
// unless `exact`.
Result<void> require_handoff_exact(bool exact);
ModelError reverse_handoff_error();

// The checks that hold once the evidence commit exists: the publication's directories, every
// member participant, the frozen manifest.
Result<void> verify_post_evidence_inputs(const OperationServices& services, const StoredV1Record& stored);

// Those checks exact and the recorded evidence commit still HEAD; otherwise the hand-off refusal.
Result<void> require_post_evidence_handoff(const OperationServices& services, const StoredV1Record& stored);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::observe::finalization::handoff
