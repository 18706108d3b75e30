/*
 * Moves the publication block of a Finalizing merge forward one step at a time. A record without a
 * block is classified first, which creates one at PreparingCandidate or directly at Complete; a
 * block at NotStarted passes through result validation to the same two points. From
 * PreparingCandidate the path runs through CommittingEvidence, PublishingCandidate and
 * VerifyingPublication to Complete, and each handler refuses a block that is not at its own step.
 * Handlers write into next through a reference, and the operation state itself is not changed
 * here.
 */
#include "workspace_ops/merge/v1_lifecycle/transition/reduce_publication.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::transition::reduce::publication {

namespace {

using model::common::PublicationProgress;
using model::lifecycle::OperationState;
using model::lifecycle::PublicationStep;

constexpr std::string_view lane = "@publication";

// Sets the step alone; the other fields keep their defaults, and the later steps rely on the
// candidate and the composition commit being absent at first.
PublicationProgress fresh(PublicationStep step) {
    PublicationProgress progress;
    progress.step = step;
    return progress;
}

template <class Token>
Result<void> bound(const Token& token, const StoredV1Record& source, std::string_view step, std::string_view status) {
    return require(token.matches(source, lane, step, status));
}

}  // namespace

qov_core::model::ModelError rejected() {
    return qov_core::model::ModelError(ErrorCode::MergeRecoveryRequired,
                                       "v1 publication transition predecessor or authority mismatch");
}

Result<void> require(bool condition) {
    if (condition) return {};
    return std::unexpected(rejected());
}

// Returns a pointer into next, so writes through it land in the record. It holds only while the
// block is not reset or replaced.
Result<PublicationProgress*> progress_mut(MergeOperationRecordV1& next) {
    if (!next.publication) return std::unexpected(rejected());
    return &*next.publication;
}

Result<TransitionEffect> apply(const StoredV1Record& source, MergeOperationRecordV1& next,
                               PublicationTransition transition, std::uint8_t kind) {
    const auto& record = source.record;
    QOV_TRY(require(record.state == OperationState::Finalizing && record.accepted_workspace.has_value()));
    const auto effect = TransitionEffect::record(kind);
    if (const auto* t = std::get_if<ClassifyRequired>(&transition)) {
        // Classification happens once: a record that already has a block is refused. The payload
        // is the decision itself, and the expected status is derived from the same value, so a
        // token for the opposite decision fits neither test.
        QOV_TRY(require(!record.publication && t->token.payload()));
        QOV_TRY(bound(t->token, source, "classify_publication", authority::publication_decision_status(true)));
        next.publication = fresh(PublicationStep::PreparingCandidate);
        return effect;
    }
    if (const auto* t = std::get_if<ClassifyNone>(&transition)) {
        QOV_TRY(require(!record.publication && !t->token.payload()));
        QOV_TRY(bound(t->token, source, "classify_publication", authority::publication_decision_status(false)));
        // With nothing to publish the block is created already Complete, so none of the later
        // steps accepts it.
        next.publication = fresh(PublicationStep::Complete);
        return effect;
    }
    // Every later step works on the block the record already holds.
    auto* progress = QOV_TRY(progress_mut(next));
    // Copied before any handler writes, so the handlers judge the step the record came in with.
    const auto step = progress->step;
    struct Step {
        const StoredV1Record& source;
        PublicationProgress& progress;
        PublicationStep step;

        // Both classifications have returned before the visit, but std::visit needs an overload
        // for every alternative, so these two simply refuse.
        Result<void> operator()(const ClassifyRequired&) const { return std::unexpected(rejected()); }
        Result<void> operator()(const ClassifyNone&) const { return std::unexpected(rejected()); }
        Result<void> operator()(const BeginResultValidation&) const {
            // Neither classification writes NotStarted, so this applies to a block that already
            // stood at that step. It takes no token; the step is the whole check.
            QOV_TRY(require(step == PublicationStep::NotStarted));
            progress.step = PublicationStep::ValidatingResults;
            return {};
        }
        Result<void> operator()(const ValidatedPublicationRequired& t) const {
            // Result validation ends in one of two ways, chosen by the payload: true leads on to
            // PreparingCandidate, false ends at Complete.
            QOV_TRY(require(step == PublicationStep::ValidatingResults && t.token.payload()));
            QOV_TRY(bound(t.token, source, "validate_migrated_results", authority::results_status(true)));
            progress.step = PublicationStep::PreparingCandidate;
            return {};
        }
        Result<void> operator()(const ValidatedNoPublication& t) const {
            QOV_TRY(require(step == PublicationStep::ValidatingResults && !t.token.payload()));
            QOV_TRY(bound(t.token, source, "validate_migrated_results", authority::results_status(false)));
            progress.step = PublicationStep::Complete;
            return {};
        }
        Result<void> operator()(const PrepareCandidate& t) const {
            // The step does not advance here. The presence of the candidate marks the work as
            // done, which refuses a second prepare and lets BeginEvidence through.
            QOV_TRY(require(step == PublicationStep::PreparingCandidate && !progress.candidate));
            QOV_TRY(bound(t.token, source, "prepare_candidate", "prepared"));
            const auto& payload = t.token.payload();
            progress.candidate = payload.candidate;
            progress.candidate_marker_path = payload.marker_path;
            progress.candidate_lock_sha256 = payload.lock_sha256;
            return {};
        }
        Result<void> operator()(const BeginEvidence& t) const {
            // Evidence may begin only once the candidate is recorded and while no composition
            // commit exists.
            QOV_TRY(require(step == PublicationStep::PreparingCandidate && progress.candidate.has_value() &&
                            !progress.composition_commit));
            QOV_TRY(bound(t.token, source, "begin_evidence", "preflight"));
            progress.step = PublicationStep::CommittingEvidence;
            return {};
        }
        Result<void> operator()(const RecordEvidence& t) const {
            // As with the candidate, the step stays and composition_commit is the mark: recording
            // twice is refused, and BeginCandidatePublication waits for it.
            QOV_TRY(require(step == PublicationStep::CommittingEvidence && !progress.composition_commit));
            QOV_TRY(bound(t.token, source, "record_evidence", "completed"));
            const auto& payload = t.token.payload();
            progress.composition_commit = payload.composition_commit;
            progress.composition_tree = payload.composition_tree;
            progress.root_merge_commit = payload.root_merge_commit;
            progress.candidate_hashes = payload.candidate_hashes;
            return {};
        }
        Result<void> operator()(const BeginCandidatePublication& t) const {
            // Everything the publication depends on must be recorded before the step moves on:
            // candidate, composition commit and tree, and at least one candidate hash.
            // root_merge_commit is not required.
            QOV_TRY(require(step == PublicationStep::CommittingEvidence && progress.candidate.has_value() &&
                            progress.composition_commit.has_value() && progress.composition_tree.has_value() &&
                            !progress.candidate_hashes.empty()));
            QOV_TRY(bound(t.token, source, "begin_candidate_publication", "preflight"));
            progress.step = PublicationStep::PublishingCandidate;
            return {};
        }
        Result<void> operator()(const CandidatePublished& t) const {
            // Completion of the publishing leads to a separate verification step, so a published
            // candidate is not yet Complete.
            QOV_TRY(require(step == PublicationStep::PublishingCandidate));
            QOV_TRY(bound(t.token, source, "candidate_publication", "completed"));
            progress.step = PublicationStep::VerifyingPublication;
            return {};
        }
        Result<void> operator()(const PublicationVerified& t) const {
            QOV_TRY(require(step == PublicationStep::VerifyingPublication));
            QOV_TRY(bound(t.token, source, "publication", "verified"));
            progress.step = PublicationStep::Complete;
            return {};
        }
    };
    // The handler edits the block inside next directly. A refusal leaves here as the error, and
    // the effect is returned only when the handler succeeded.
    QOV_TRY(std::visit(Step{source, *progress, step}, transition));
    return effect;
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::transition::reduce::publication
