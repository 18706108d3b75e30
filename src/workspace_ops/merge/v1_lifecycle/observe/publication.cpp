/*
 * Answers, for the publication step in the stored record, what the live workspace proves about it:
 * a completed fact carrying an issued token, a physical action not yet started, or ambiguity. The
 * dispatcher picks a handler by step, and the presence of a candidate or a composition commit
 * splits some steps further. Handlers rely on two sets of checks, one for the time before the
 * evidence commit and one for after it, followed by a classified snapshot of the root's files and
 * index. Nothing is remembered between calls, so each answer rests on the record and fresh reads.
 * The recovery and hand-off predicates reuse the same building blocks.
 */
#include "workspace_ops/merge/v1_lifecycle/observe/publication.hpp"

#include <algorithm>

#include "git/repository.hpp"
#include "workspace_ops/boundary/sync_workspace_boundary.hpp"
#include "workspace_ops/ids/commit_ids.hpp"
#include "workspace_ops/merge/acceptance/v1.hpp"
#include "workspace_ops/merge/acceptance/v1_candidate.hpp"
#include "workspace_ops/merge/integrity.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/finalization.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/publication_live.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::observe::finalization::publication {

namespace {

namespace candidate_build = acceptance::v1_candidate;
using model::common::PublicationProgress;
using model::lifecycle::PublicationStep;
using model::v1::MergeOperationRecordV1;
using Step = PublicationStep;

Result<ExactObservationFact> publication_fact(PublicationFact fact) {
    return ExactObservationFact{CompletedObservation{std::move(fact)}};
}

// Issuing can fail, and that error is returned before `wrap` runs. On success the token is moved
// into `wrap`, which picks the PublicationFact alternative.
template <class Token>
Result<ExactObservationFact> fact_of(Result<Token> token, auto wrap) {
    if (!token) return std::unexpected(std::move(token).error());
    return publication_fact(PublicationFact{wrap(std::move(*token))});
}

// Both halves must match: baseline files with a staged index are not at base. An unclassified
// prefix or index is an empty optional and also compares false.
bool at_base(const live::LiveSnapshot& snapshot) {
    return snapshot.prefix == live::Prefix::Baseline && snapshot.index == live::IndexForm::Pre;
}

Result<bool> snapshot_at_base(const OperationServices& services, const StoredV1Record& stored) {
    return at_base(QOV_TRY(live::snapshot(services, stored)));
}

// Takes its own snapshot, so the answer reflects the root at this call and not at an earlier
// check.
Result<live::NextPublicationAction> resolution(const OperationServices& services, const StoredV1Record& stored) {
    const auto snapshot = QOV_TRY(live::snapshot(services, stored));
    return live::publication_resolution(stored.record, snapshot);
}

Result<bool> pre_evidence_exact(const OperationServices& services, const StoredV1Record& stored) {
    return verification_is_exact(pre_evidence_checks(services, stored));
}

Result<bool> post_evidence_exact(const OperationServices& services, const StoredV1Record& stored) {
    return verification_is_exact(post_evidence_checks(services, stored));
}

// The post-evidence checks exact and the recorded evidence commit still HEAD.
Result<bool> evidence_stands(const OperationServices& services, const StoredV1Record& stored) {
    // The cheap exit matters for meaning as well: with drifted inputs the answer is false without
    // asking whether the commit matches.
    if (!QOV_TRY(post_evidence_exact(services, stored))) return false;
    return recorded_evidence_is_live(services, stored);
}

std::string actor_of(const operation::OperationContext& context) {
    if (context.attribution && context.attribution->actor) return context.attribution->actor->actor_id;
    return "unknown";
}

// The candidate frozen from the accepted workspace and what the live root holds right now.
Result<ExactObservationFact> prepare_candidate(const OperationServices& services,
                                               const operation::OperationContext& context,
                                               const StoredV1Record& stored) {
    const auto& fs = *services.fs;
    const auto& git = *services.git;
    // A failure here is returned as an error, whereas drift in the pre-evidence checks on the next
    // line becomes ambiguity.
    QOV_TRY(verify_publication_path_parents(fs, stored.root));
    if (!QOV_TRY(pre_evidence_exact(services, stored))) return ambiguity(stored);
    const auto artifacts = QOV_TRY(candidate_build::candidate_artifacts(stored.record));
    // Yields a pair from one call: the boundary text as it stands, kept as the baseline, and the
    // text that goes with the candidate's manifest and lock.
    auto [boundary, candidate_boundary] = QOV_TRY(sync_workspace_boundary::workspace_exclude_candidate_in(
        fs, git, stored.root, artifacts.manifest, artifacts.lock));
    auto head = QOV_TRY(git.head(stored.root));
    candidate_build::CandidateInputs inputs;
    // A new id is drawn on each call, so preparing the same record twice gives different
    // candidates. Later steps therefore work from the candidate in the record and do not build it
    // again.
    inputs.marker_id = QOV_TRY(commit_ids::new_uuid_v7());
    inputs.actor_id = actor_of(context);
    // Must come before `head` is moved into the inputs below, because it still reads `head.oid`.
    // Using one reading of HEAD also keeps the integrity baseline and `root_head` on the same
    // commit.
    inputs.conf_integrity_baseline = QOV_TRY(integrity::capture_baseline(fs, git, stored.root, head.oid));
    inputs.root_head = std::move(head);
    inputs.baseline_boundary_text = std::move(boundary);
    inputs.boundary_text = std::move(candidate_boundary);
    auto built = QOV_TRY(candidate_build::build_v1_candidate(stored.record, inputs));
    return fact_of(PreparedCandidate::issue(AuthorityIssuer(stored),
                                            CandidatePayload{std::move(built.candidate), std::move(built.marker_path),
                                                             std::move(built.lock_sha256)}),
                   [](PreparedCandidate t) { return PublicationFact::Candidate{std::move(t)}; });
}

// Asks that nothing of the candidate is on the root before the intent to commit is issued. Drift
// in the checks is returned as its own error here, and only a root away from its base gives
// ambiguity.
Result<ExactObservationFact> begin_evidence(const OperationServices& services, const StoredV1Record& stored) {
    QOV_TRY(verify_publication_path_parents(*services.fs, stored.root));
    QOV_TRY(pre_evidence_checks(services, stored));
    if (!QOV_TRY(snapshot_at_base(services, stored))) return ambiguity(stored);
    return fact_of(PreparedEvidenceIntent::issue(AuthorityIssuer(stored), EmptyPayload{}),
                   [](PreparedEvidenceIntent t) { return PublicationFact::EvidenceIntent{std::move(t)}; });
}

// The evidence commit must already stand, yet the candidate's files and index must still be at
// baseline: publishing has not begun, so a partly written prefix at this point is ambiguous.
Result<ExactObservationFact> begin_candidate_publication(const OperationServices& services,
                                                         const StoredV1Record& stored) {
    if (!QOV_TRY(evidence_stands(services, stored))) return ambiguity(stored);
    if (!QOV_TRY(snapshot_at_base(services, stored))) return ambiguity(stored);
    return fact_of(PreparedPublicationIntent::issue(AuthorityIssuer(stored), EmptyPayload{}),
                   [](PreparedPublicationIntent t) { return PublicationFact::PublicationIntent{std::move(t)}; });
}

// Makes an interrupted evidence commit resumable. If the base is still live the commit is
// requested as not started; if HEAD already carries a matching commit it is adopted as the result,
// so it is not made twice. A root that fits neither is ambiguous.
Result<ExactObservationFact> commit_or_adopt_evidence(const OperationServices& services, const StoredV1Record& stored) {
    if (QOV_TRY(evidence_base_is_live(services, stored))) {
        return publication_action(stored, PublicationPhysicalAction::EvidenceCommit);
    }
    if (!QOV_TRY(post_evidence_exact(services, stored))) return ambiguity(stored);
    const auto observed = QOV_TRY(observed_evidence(services, stored));
    if (!observed) return ambiguity(stored);
    return fact_of(VerifiedEvidenceResult::issue(AuthorityIssuer(stored), evidence_payload(stored.record, *observed)),
                   [](VerifiedEvidenceResult t) { return PublicationFact::EvidenceResult{std::move(t)}; });
}

// Called again after each physical action, it works out the next one from the live root and not
// from a stored counter. When nothing is left to do it issues the completion token.
Result<ExactObservationFact> publish_candidate(const OperationServices& services, const StoredV1Record& stored) {
    if (!QOV_TRY(evidence_stands(services, stored))) return ambiguity(stored);
    const auto next = QOV_TRY(resolution(services, stored));
    if (next == live::NextPublicationAction::Complete) {
        return fact_of(VerifiedCandidatePublicationCompletion::issue(AuthorityIssuer(stored), EmptyPayload{}),
                       [](VerifiedCandidatePublicationCompletion t) {
                           return PublicationFact::CandidatePublished{std::move(t)};
                       });
    }
    // A resolution that maps to no physical action leaves nothing that may be run, so it is
    // reported as ambiguous.
    const auto action = live::physical_action(next);
    if (!action) return ambiguity(stored);
    return publication_action(stored, *action);
}

// Narrower than the forward lane's ambiguity class: DirtyMember and MergeRecoveryRequired are not
// included, so here they stay errors and do not turn into a false answer.
bool drift_class(const ModelError& error) {
    return error.code == ErrorCode::MergeDrift || error.code == ErrorCode::AcceptanceInputDrift;
}

}  // namespace

// ------------------------------------------------------------------ the observer

Result<ExactObservationFact> observe(const OperationServices& services, const operation::OperationContext& context,
                                     const StoredV1Record& stored) {
    const auto& record = stored.record;
    // No progress yet means the first decision is still due: whether the frozen record requires a
    // publication at all. The checks run first, so a decision is not issued over drifted inputs.
    if (!record.publication) {
        QOV_TRY(pre_evidence_checks(services, stored));
        const bool required = QOV_TRY(acceptance::v1::classify_frozen_v1_publication(record));
        return fact_of(decision(stored, required),
                       [](BoundPublicationDecision t) { return PublicationFact::Decision{std::move(t)}; });
    }
    const auto& progress = *record.publication;
    switch (progress.step) {
        case Step::NotStarted:
            QOV_TRY(pre_evidence_checks(services, stored));
            return publication_fact(PublicationFact{PublicationFact::ValidationBegins{}});
        // Reaches the same classification as a record without progress, but binds it as verified
        // results, since this record already carries a publication step.
        case Step::ValidatingResults: {
            QOV_TRY(pre_evidence_checks(services, stored));
            const bool required = QOV_TRY(acceptance::v1::classify_frozen_v1_publication(record));
            return fact_of(migrated_decision(stored, required),
                           [](VerifiedResults t) { return PublicationFact::MigratedResults{std::move(t)}; });
        }
        case Step::PreparingCandidate:
            // The same step covers two phases: without a candidate one is built, and with one the
            // evidence intent is issued.
            if (!progress.candidate) return prepare_candidate(services, context, stored);
            return begin_evidence(services, stored);
        case Step::CommittingEvidence:
            // A recorded composition commit means the evidence phase is finished and publishing
            // can be announced. Without it, the commit is either requested or adopted.
            if (progress.composition_commit) return begin_candidate_publication(services, stored);
            return commit_or_adopt_evidence(services, stored);
        case Step::PublishingCandidate: return publish_candidate(services, stored);
        case Step::VerifyingPublication: return verify_publication(services, stored, false);
        case Step::Complete: return verify_publication(services, stored, true);
    }
    // Reached only by a step value outside the enumerators handled above.
    return fail(ErrorCode::MergeRecordUnreadable, "publication step is unknown");
}

Result<BoundPublicationDecision> decision(const StoredV1Record& stored, bool required) {
    return issue_publication_decision(AuthorityIssuer(stored), required);
}

Result<VerifiedResults> migrated_decision(const StoredV1Record& stored, bool required) {
    return issue_verified_results(AuthorityIssuer(stored), required);
}

Result<ExactObservationFact> publication_action(const StoredV1Record& stored, PublicationPhysicalAction action) {
    auto token = QOV_TRY(issue_publication_action(AuthorityIssuer(stored), action));
    return ExactObservationFact{NotStartedObservation{NotStartedObservation::Publication{std::move(token)}}};
}

EvidencePayload evidence_payload(const MergeOperationRecordV1& record, const git::GitScopedCommitResult& observed) {
    EvidencePayload payload;
    payload.composition_commit = observed.commit;
    payload.composition_tree = observed.tree;
    // Without an "@root" participant, `root_merge_commit` keeps its default.
    if (const auto* root = model::common::find_participant(record.participants, "@root")) {
        payload.root_merge_commit = root->resulting_commit;
    }
    // The order of the observed rows is kept, and the later comparison with the record depends on
    // it.
    for (const auto& row : observed.candidate_hashes) {
        payload.candidate_hashes.push_back(model::common::PublicationCandidateHash{row.path, row.sha256});
    }
    return payload;
}

// Sorts a check into three results: success is true, drift is false, and another error is passed
// on. An I/O failure reported under a different code is thus not mistaken for a changed workspace.
Result<bool> verification_is_exact(Result<void> checked) {
    if (checked) return true;
    if (drift_class(checked.error())) return false;
    return std::unexpected(std::move(checked).error());
}

// Looks for a commit on HEAD that is exactly the candidate's evidence. An empty optional means
// that no such commit is there, while an error means that the question could not be answered.
Result<std::optional<git::GitScopedCommitResult>> observed_evidence(const OperationServices& services,
                                                                    const StoredV1Record& stored) {
    const auto& record = stored.record;
    const auto& git = *services.git;
    const auto base = QOV_TRY(candidate_build::publication_base(record));
    const auto head = QOV_TRY(git.head(stored.root));
    const auto state = QOV_TRY(git.repository_state(stored.root));
    // Each condition rules out a HEAD that cannot be the evidence: an operation in progress, a
    // detached or different branch, no commit at all, or a HEAD still at the base. If base and
    // HEAD are both commit A, for example, nothing has been committed yet. Testing `head.oid`
    // first also guards its dereference below.
    if (state != git::GitRepositoryState::Clean || head.detached || head.branch != base.branch || !head.oid ||
        head.oid == base.commit) {
        return std::nullopt;
    }
    const auto files = QOV_TRY(candidate_build::candidate_files(record));
    // A moved HEAD alone proves nothing, so the commit is verified against the base, the
    // candidate's files and the expected message, all derived from the record.
    auto verified =
        git.verify_qov_paths_commit(stored.root, *head.oid, base.commit, files, candidate_build::composition_message(record));
    if (verified) return std::optional<git::GitScopedCommitResult>(std::move(*verified));
    // A commit that differs in content is simply not the evidence; the callers decide whether that
    // is ambiguity or a refusal.
    if (drift_class(verified.error())) return std::nullopt;
    return std::unexpected(std::move(verified).error());
}

// True when the evidence commit can still be made: exact pre-evidence checks, baseline files and
// the Pre index. An error from the path check is returned even if its code is in the drift class,
// since it does not go through the exactness test.
Result<bool> evidence_base_is_live(const OperationServices& services, const StoredV1Record& stored) {
    QOV_TRY(verify_publication_path_parents(*services.fs, stored.root));
    if (!QOV_TRY(pre_evidence_exact(services, stored))) return false;
    return snapshot_at_base(services, stored);
}

Result<bool> recorded_evidence_is_live(const OperationServices& services, const StoredV1Record& stored) {
    const auto& record = stored.record;
    if (!record.publication) {
        return fail(ErrorCode::MergeRecordUnreadable, "recorded evidence verification requires publication progress");
    }
    const auto& progress = *record.publication;
    if (!progress.composition_commit) return false;
    const auto observed = QOV_TRY(observed_evidence(services, stored));
    if (!observed) return false;
    // Finding valid evidence is not enough: commit and tree must be the ones journalled, so an
    // equivalent commit made later under another id is rejected.
    if (observed->commit != *progress.composition_commit || progress.composition_tree != observed->tree) return false;
    // Compares length and order as well as content: observed rows [a, b] against recorded rows [b,
    // a] are unequal.
    return std::ranges::equal(observed->candidate_hashes, progress.candidate_hashes,
                              [](const git::GitCandidateHash& live, const model::common::PublicationCandidateHash& row) {
                                  return live.path == row.path && live.sha256 == row.sha256;
                              });
}

Result<ExactObservationFact> verify_publication(const OperationServices& services, const StoredV1Record& stored,
                                                bool complete) {
    const auto& record = stored.record;
    if (!record.publication) {
        return fail(ErrorCode::MergeRecordUnreadable, "publication verification requires publication progress");
    }
    // Without a candidate there is no evidence commit to look for, and the merge must still match
    // its pre-evidence state. With one, the commit must stand and no publication action may
    // remain.
    if (!record.publication->candidate) {
        if (!QOV_TRY(pre_evidence_exact(services, stored))) return ambiguity(stored);
    } else {
        if (!QOV_TRY(evidence_stands(services, stored))) return ambiguity(stored);
        if (QOV_TRY(resolution(services, stored)) != live::NextPublicationAction::Complete) return ambiguity(stored);
    }
    // One token type serves both uses; the slot tells the operation reducer's from the publication's.
    const TokenSlot& slot = slot_of(complete ? TokenId::VerifiedPublicationCompletionOperation
                                             : TokenId::VerifiedPublicationCompletionPublication);
    auto token = VerifiedPublicationCompletion::issue(AuthorityIssuer(stored), std::string(slot.lane),
                                                      std::string(slot.step), std::string(slot.status), EmptyPayload{});
    // The wrapper has to agree with the slot chosen above, since both depend on `complete`: the
    // operation slot goes with OperationComplete, the publication slot with Verified.
    if (complete) {
        return fact_of(std::move(token),
                       [](VerifiedPublicationCompletion t) { return PublicationFact::OperationComplete{std::move(t)}; });
    }
    return fact_of(std::move(token),
                   [](VerifiedPublicationCompletion t) { return PublicationFact::Verified{std::move(t)}; });
}

// Mirrors the dispatcher's steps but yields only a yes or no, without issuing tokens or asking for
// actions. Drift gives false; errors outside the drift class are still returned.
Result<bool> recovery_origin_is_exact(const OperationServices& services, const StoredV1Record& stored) {
    const auto& publication = stored.record.publication;
    if (!publication) return pre_evidence_exact(services, stored);
    const bool candidate = publication->candidate.has_value();
    switch (publication->step) {
        case Step::NotStarted:
        case Step::ValidatingResults: return pre_evidence_exact(services, stored);
        case Step::PreparingCandidate:
            if (!QOV_TRY(pre_evidence_exact(services, stored))) return false;
            // Before a candidate is recorded there is no baseline of its own to compare with, so
            // the checks above suffice.
            if (!candidate) return true;
            return snapshot_at_base(services, stored);
        case Step::CommittingEvidence:
            // While the commit is unrecorded only the untouched base counts as exact. A commit
            // already made but not journalled gives false here, although the forward handler could
            // adopt it.
            if (!publication->composition_commit) return evidence_base_is_live(services, stored);
            if (!QOV_TRY(evidence_stands(services, stored))) return false;
            return snapshot_at_base(services, stored);
        case Step::PublishingCandidate:
            if (!QOV_TRY(evidence_stands(services, stored))) return false;
            // A partly published root is a legitimate origin, so only a state that cannot be
            // resolved is rejected.
            return QOV_TRY(resolution(services, stored)) != live::NextPublicationAction::Unresolvable;
        case Step::VerifyingPublication:
        case Step::Complete:
            // A merge that needed no candidate is held to the pre-evidence checks even in its last
            // steps, as in the verification above.
            if (!candidate) return pre_evidence_exact(services, stored);
            if (!QOV_TRY(evidence_stands(services, stored))) return false;
            return QOV_TRY(resolution(services, stored)) == live::NextPublicationAction::Complete;
    }
    // An unknown step is answered as not exact, where the dispatcher returns an error.
    return false;
}

// Valid only until the evidence commit exists, because that commit moves the root's HEAD away from
// its base. Participants are checked before the accepted root, so their error is the one reported
// when both fail.
Result<void> pre_evidence_checks(const OperationServices& services, const StoredV1Record& stored) {
    QOV_TRY(verify_participant_outcomes(services, stored, true));
    return verify_accepted_root(services, stored);
}

// Replaces the accepted-root comparison with the frozen manifest, and passes false where the
// pre-evidence set passes true. The path check comes first, ahead of the reads that follow.
Result<void> post_evidence_checks(const OperationServices& services, const StoredV1Record& stored) {
    QOV_TRY(verify_publication_path_parents(*services.fs, stored.root));
    QOV_TRY(verify_participant_outcomes(services, stored, false));
    return verify_frozen_manifest(services, stored);
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::observe::finalization::publication
