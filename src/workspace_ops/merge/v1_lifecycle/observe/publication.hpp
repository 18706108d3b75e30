#pragma once

// The observer of the root publication. For the record's current publication step it re-checks
// the live workspace root and answers with the one fact that moves the record on, the one
// physical action still to perform, or an ambiguity: decide whether a publication is needed,
// prepare and freeze the candidate, commit the evidence, write the candidate files, stage them,
// verify. It also owns the evidence checks the publication executor and the reverse hand-off
// repeat, and the exactness of a recovery whose origin is finalizing. Reads only.
//
// Two bundles of live checks recur: before the evidence commit, every participant (the root
// included) is settled and the root is exactly the frozen accepted input; after it, the
// publication's directories are real, every member participant is settled and the manifest alone
// is still the frozen text, since the evidence commit moves HEAD and the lock. A bundle that fails
// with MergeDrift or AcceptanceInputDrift is "not exact" where an ambiguity is the answer.

#include <optional>

#include "git/merge_support_records.hpp"
#include "model/result.hpp"
#include "operation/operation_context.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/vocabulary.hpp"
#include "operation/operation_services.hpp"
#include "workspace_ops/merge/v1_lifecycle/resolve/facts.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::observe::finalization::publication {

using operation::OperationServices;

// The publication observation for the record's current progress.
Result<ExactObservationFact> observe(const OperationServices& services, const operation::OperationContext& context,
                                     const StoredV1Record& stored);

// ("@publication", "classify_publication", "required" / "none").
Result<BoundPublicationDecision> decision(const StoredV1Record& stored, bool required);
// ("@publication", "validate_migrated_results", "publication_required" / "no_publication").
Result<VerifiedResults> migrated_decision(const StoredV1Record& stored, bool required);
// A not-started fact carrying the authority for `action`.
Result<ExactObservationFact> publication_action(const StoredV1Record& stored, PublicationPhysicalAction action);

// The observed evidence commit as the publication reducer records it.
EvidencePayload evidence_payload(const model::v1::MergeOperationRecordV1& record,
                                 const git::GitScopedCommitResult& observed);

// A check bundle that passed is exact; one refused with MergeDrift or AcceptanceInputDrift is not;
// any other refusal is returned.
Result<bool> verification_is_exact(Result<void> checked);

// HEAD verified as the evidence commit on the publication branch over its base; none when HEAD is
// not there (still the base, another branch, detached, a native operation) or does not verify.
Result<std::optional<git::GitScopedCommitResult>> observed_evidence(const OperationServices& services,
                                                                    const StoredV1Record& stored);

// The evidence commit has not been made: the pre-evidence checks are exact and the live
// candidate stands at the baseline with the index untouched.
Result<bool> evidence_base_is_live(const OperationServices& services, const StoredV1Record& stored);

// HEAD is the recorded evidence commit with the recorded tree and candidate digests.
Result<bool> recorded_evidence_is_live(const OperationServices& services, const StoredV1Record& stored);

// The publication is verified (completed, or with `complete` the operation completes), or the
// ambiguity when the root is not exact.
Result<ExactObservationFact> verify_publication(const OperationServices& services, const StoredV1Record& stored,
                                                bool complete);

// The live root is exactly where the recorded publication step says, for a recovery whose origin
// is finalizing and whose acceptance is frozen.
Result<bool> recovery_origin_is_exact(const OperationServices& services, const StoredV1Record& stored);

// The pre-evidence and post-evidence check bundles (errors as the checks give them).
Result<void> pre_evidence_checks(const OperationServices& services, const StoredV1Record& stored);
Result<void> post_evidence_checks(const OperationServices& services, const StoredV1Record& stored);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::observe::finalization::publication
