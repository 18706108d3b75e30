/*
 * Binds the state of the record as ambiguity evidence, and answers both finalization entry points
 * with a fixed refusal.
 */
#include "workspace_ops/merge/v1_lifecycle/authority/observe/finalization.hpp"

#include "workspace_ops/merge/model/v1/journal/recovery.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::authority::observation::finalization {

Result<ExactObservationFact> ambiguity(const StoredV1Record& stored) {
    const auto origin = model::v1::journal::recovery_origin_of(stored.record.state);
    // An empty origin has to stop here, because the next line dereferences it to issue the
    // evidence.
    if (!origin) return std::unexpected(authority_error("terminal/recovery state has no new ambiguity origin"));
    // The issuer is built from the same record that supplied the origin, so the evidence cannot
    // pair one record's state with another record's binding.
    auto evidence = QOV_TRY(BoundAmbiguityEvidence::issue(AuthorityIssuer(stored), *origin));
    return ExactObservationFact{std::move(evidence)};
}

Result<BoundExactObservation> observe_finalization(const operation_context::OperationServices&,
                                                   const operation::OperationContext&, const StoredV1Record&,
                                                   const BoundObservationRequest&) {
    // The refusal comes before any parameter is used, so a call changes neither the record nor the
    // workspace.
    return fail(ErrorCode::MergePhaseUnsupported,
                "merge finalization is not built yet; the settled participants stay recorded for a later continue");
}

Result<void> verify_finalization_recovery_origin(const operation_context::OperationServices&, const StoredV1Record&) {
    return fail(ErrorCode::MergePhaseUnsupported,
                "recovery from finalizing is not built yet; the record stays in recovery for a later continue");
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::authority::observation::finalization
