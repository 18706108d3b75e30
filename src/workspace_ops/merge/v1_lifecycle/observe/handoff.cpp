/*
 * Turns the recorded publication step and a fresh look at the workspace root into either a
 * hand-off fact or an evidence result that still has to be journalled. The entry point first
 * applies the predecessor rule, then lets the observation choose its checks by step, and finally
 * binds a resulting fact to the request, entry kind and anticipated digest. The predicates come
 * from the publication observer, so forward and reverse entry judge the same live state. Drift
 * found by those predicates collapses into one refusal, while errors of other kinds travel on
 * unchanged.
 */
#include "workspace_ops/merge/v1_lifecycle/observe/handoff.hpp"

#include "workspace_ops/merge/v1_lifecycle/observe/finalization.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/publication.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/publication_live.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::observe::finalization::handoff {

namespace {

namespace live = publication::live;
using model::lifecycle::OperationState;
using model::lifecycle::PublicationStep;
using Step = PublicationStep;

// Boundary leaves the switch and shares the final return, so the function returns a value on every
// path. Callers must have checked that the optional prefix is present before dereferencing it into
// this call.
PublicationHandoffPrefix handoff_prefix(live::Prefix prefix) {
    switch (prefix) {
        case live::Prefix::Baseline: return PublicationHandoffPrefix::Baseline;
        case live::Prefix::Marker: return PublicationHandoffPrefix::Marker;
        case live::Prefix::Lock: return PublicationHandoffPrefix::Lock;
        case live::Prefix::Boundary: break;
    }
    return PublicationHandoffPrefix::Boundary;
}

PublicationHandoffIndex handoff_index(live::IndexForm index) {
    return index == live::IndexForm::Staged ? PublicationHandoffIndex::Staged : PublicationHandoffIndex::Pre;
}

HandoffObservation candidate(PublicationHandoffPrefix prefix, PublicationHandoffIndex index) {
    return PublicationHandoffFact{PublicationHandoffFact::Candidate{prefix, index}};
}

// Drift becomes the hand-off refusal, and an error outside the drift class is returned as it came.
// A checked MergeDrift therefore surfaces as MergeRecoveryRequired on "@root".
Result<void> require_exact(Result<void> checked) {
    return require_handoff_exact(QOV_TRY(publication::verification_is_exact(std::move(checked))));
}

// The candidate still stands entirely at its baseline.
Result<HandoffObservation> at_baseline(const OperationServices& services, const StoredV1Record& stored) {
    const auto snapshot = QOV_TRY(live::snapshot(services, stored));
    // Prefix and index are optionals, so a root whose files or index could not be classified
    // compares unequal here and is refused too.
    QOV_TRY(require_handoff_exact(snapshot.prefix == live::Prefix::Baseline && snapshot.index == live::IndexForm::Pre));
    return candidate(PublicationHandoffPrefix::Baseline, PublicationHandoffIndex::Pre);
}

// The written prefix and the index form, when the resolution of that pair passes `allowed`.
Result<HandoffObservation> published(const OperationServices& services, const StoredV1Record& stored,
                                     bool (*allowed)(live::NextPublicationAction)) {
    // The evidence commit is proved before the files are read, because a written prefix means
    // something only on top of the recorded commit.
    QOV_TRY(require_post_evidence_handoff(services, stored));
    const auto snapshot = QOV_TRY(live::snapshot(services, stored));
    // Both optionals are dereferenced below, so this refusal also guards those accesses.
    QOV_TRY(require_handoff_exact(snapshot.prefix.has_value() && snapshot.index.has_value()));
    const auto next = QOV_TRY(live::publication_resolution(stored.record, snapshot));
    // The caller's predicate decides how much progress is acceptable. With prefix Lock and index
    // Pre, a resolution that passes `allowed` yields the candidate {Lock, Pre}; one that fails it
    // is refused, even though both parts were recognised.
    QOV_TRY(require_handoff_exact(allowed(next)));
    return candidate(handoff_prefix(*snapshot.prefix), handoff_index(*snapshot.index));
}

// Separates three situations while no evidence commit is recorded: the base is untouched and the
// commit is pending, the commit exists and is returned as a token to be journalled, or neither
// holds and the entry is refused.
Result<HandoffObservation> evidence_handoff(const OperationServices& services, const StoredV1Record& stored) {
    // False is not yet a refusal, since a commit that was made but not recorded also moves the
    // root away from its base. The checks below tell that case from real drift.
    if (QOV_TRY(publication::evidence_base_is_live(services, stored))) {
        return PublicationHandoffFact{PublicationHandoffFact::EvidencePending{}};
    }
    QOV_TRY(require_exact(verify_post_evidence_inputs(services, stored)));
    const auto observed = QOV_TRY(publication::observed_evidence(services, stored));
    if (!observed) return std::unexpected(reverse_handoff_error());
    auto token = QOV_TRY(VerifiedEvidenceResult::issue(AuthorityIssuer(stored),
                                                       publication::evidence_payload(stored.record, *observed)));
    return HandoffObservation{std::move(token)};
}

}  // namespace

Result<HandoffAuthority> PublicationHandoffVisitor::inspect(const StoredV1Record& stored,
                                                            const model::v1::MergeOperationRecordV1& predecessor,
                                                            V1LifecycleRequest request, ReverseEntryKind kind,
                                                            const PayloadDigest& anticipated_sha256) const {
    return inspect_handoff(services_, stored, predecessor, request, kind, anticipated_sha256);
}

Result<HandoffAuthority> inspect_handoff(const OperationServices& services, const StoredV1Record& stored,
                                         const model::v1::MergeOperationRecordV1& predecessor,
                                         V1LifecycleRequest request, ReverseEntryKind kind,
                                         const PayloadDigest& anticipated_sha256) {
    // Shared by both paths that end in a fact, so each one is bound to the same request, kind and
    // digest.
    const auto issue = [&](PublicationHandoffFact fact) -> Result<HandoffAuthority> {
        auto token = QOV_TRY(issue_handoff(stored, request, kind, anticipated_sha256, std::move(fact)));
        return HandoffAuthority{std::move(token)};
    };
    // Both conditions are needed: a predecessor without publication that is already Finalizing
    // still goes through the equality rule and the live observation.
    if (!predecessor.publication && predecessor.state != OperationState::Finalizing) {
        return issue(PublicationHandoffFact{PublicationHandoffFact::NoCandidate{}});
    }
    // The observation below reads `stored`, so its answer holds for the predecessor only when the
    // two records are equal.
    if (predecessor != stored.record) {
        return fail(ErrorCode::MergeRecoveryRequired, "publication-bearing reverse entry must use an action-free predecessor");
    }
    auto observed = QOV_TRY(observe_reverse_handoff(services, stored));
    // An evidence result is passed on without request, kind or digest, because it was already
    // issued against the stored record and does not authorise the reverse entry itself.
    if (auto* fact = std::get_if<PublicationHandoffFact>(&observed)) return issue(std::move(*fact));
    return HandoffAuthority{std::get<VerifiedEvidenceResult>(std::move(observed))};
}

Result<VerifiedPublicationHandoff> issue_handoff(const StoredV1Record& stored, V1LifecycleRequest request,
                                                 ReverseEntryKind kind, const PayloadDigest& anticipated_sha256,
                                                 PublicationHandoffFact fact) {
    return VerifiedPublicationHandoff::issue(
        AuthorityIssuer(stored), ReverseEntryAuthorityPayload{request, kind, DigestBytes{anticipated_sha256}, std::move(fact)});
}

Result<HandoffObservation> observe_reverse_handoff(const OperationServices& services, const StoredV1Record& stored) {
    const auto& record = stored.record;
    const HandoffObservation nothing = PublicationHandoffFact{PublicationHandoffFact::NoCandidate{}};
    // With no accepted workspace there is no accepted root to compare, so only the participant
    // outcomes are verified.
    if (!record.publication && !record.accepted_workspace) {
        QOV_TRY(require_exact(verify_participant_outcomes(services, stored, true)));
        return nothing;
    }
    const auto& progress = record.publication;
    const bool has_candidate = progress && progress->candidate;
    // The step is not consulted without a candidate: even a record at Complete answers NoCandidate
    // here, provided the pre-evidence checks are exact.
    if (!has_candidate) {
        QOV_TRY(require_exact(publication::pre_evidence_checks(services, stored)));
        return nothing;
    }
    switch (progress->step) {
        case Step::PreparingCandidate:
            QOV_TRY(require_exact(publication::pre_evidence_checks(services, stored)));
            return at_baseline(services, stored);
        case Step::CommittingEvidence:
            // The recorded commit splits this step. Before it, the commit may be pending or
            // unjournalled; after it, the commit must stand while the candidate's files and index
            // are still at baseline.
            if (!progress->composition_commit) return evidence_handoff(services, stored);
            QOV_TRY(require_post_evidence_handoff(services, stored));
            return at_baseline(services, stored);
        // Publication may have stopped between two writes, so any state with a resolvable next
        // action is accepted, and the observed prefix and index are reported.
        case Step::PublishingCandidate:
            return published(services, stored,
                             [](live::NextPublicationAction next) { return next != live::NextPublicationAction::Unresolvable; });
        // Publishing is over in these two steps, so a root that still needs an action is refused
        // although PublishingCandidate would accept it.
        case Step::VerifyingPublication:
        case Step::Complete:
            return published(services, stored,
                             [](live::NextPublicationAction next) { return next == live::NextPublicationAction::Complete; });
        // A candidate recorded under either of these early steps is contradictory, and falls
        // through to the refusal.
        case Step::NotStarted:
        case Step::ValidatingResults: break;
    }
    return std::unexpected(reverse_handoff_error());
}

Result<void> require_handoff_exact(bool exact) {
    if (exact) return {};
    return std::unexpected(reverse_handoff_error());
}

ModelError reverse_handoff_error() {
    return ModelError(ErrorCode::MergeRecoveryRequired, "publication state is not an exact reversible handoff")
        .with_member("@root", ".");
}

Result<void> verify_post_evidence_inputs(const OperationServices& services, const StoredV1Record& stored) {
    return publication::post_evidence_checks(services, stored);
}

// The input checks run first, so the evidence commit is examined only when they are exact. Both a
// failed check through drift and a commit that no longer matches end in the same refusal.
Result<void> require_post_evidence_handoff(const OperationServices& services, const StoredV1Record& stored) {
    QOV_TRY(require_exact(verify_post_evidence_inputs(services, stored)));
    return require_handoff_exact(QOV_TRY(publication::recorded_evidence_is_live(services, stored)));
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::observe::finalization::handoff
