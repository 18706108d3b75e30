/*
 * Reads one participant's live repository and decides how it stands to its merge record. The flow
 * is path validation, a presence test, one read of the live facts, then classification against the
 * record; a pending action is then reconciled with those facts, or a conflicted participant
 * without drift has its native merge validated. Later steps judge the live state already read and
 * go back to Git just for ancestry, prepared-commit and merge-state checks. A failed Git read
 * generally ends the observation with an error, while a repository that differs from its record is
 * a normal result made of drift rows or a Mismatch.
 */
#include "workspace_ops/merge/status/observe.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "git/repository.hpp"
#include "workspace_ops/merge/model/v1/integration.hpp"
#include "workspace_ops/merge/status/drift.hpp"
#include "workspace_ops/merge/status/participant_path.hpp"

namespace qov_core::workspace_ops::merge::status {

namespace {

using model::common::MergeParticipantRecord;
using model::v1::PreparedIntegration;
using Reconciliation = PendingActionReconciliation;

// A repository's error, naming the participant unless it names a member already.
qov_core::model::ModelError in_member(qov_core::model::ModelError error, std::string_view member_id,
                                      const MergeParticipantRecord& participant) {
    if (error.member_id) return error;
    return std::move(error).with_member(member_id, participant.path);
}

// Lets a Git call be wrapped in place: a success passes through untouched, and a failure leaves
// with the participant attached before QOV_TRY returns it to the caller.
template <class T>
Result<T> member_context(Result<T> result, std::string_view member_id, const MergeParticipantRecord& participant) {
    if (!result) return fail(in_member(std::move(result).error(), member_id, participant));
    return result;
}

// Whether a repository stands at the path: an existing directory that Git opens.
Result<bool> repository_present(const operation::OperationServices& services,
                                const std::filesystem::path& repository, std::string_view member_id,
                                const MergeParticipantRecord& participant) {
    // Failed metadata counts as absence, just like a plain file at the path, so the participant is
    // then observed as missing instead of the call failing. An error from is_repository, by
    // contrast, is returned.
    const auto found = services.fs->metadata(repository);
    if (!found || found->kind != filesystem::FsKind::Directory) return false;
    return member_context(services.git->is_repository(repository), member_id, participant);
}

}  // namespace

// Builds a list of labelled ids from the record, then asks Git about each distinct one. The first
// failed lookup ends the function with that error, so a returned list is complete and an empty one
// means that the recorded commits asked about are all there.
Result<std::vector<MissingObject>> missing_recorded_objects(const operation::OperationServices& services,
                                                           const std::filesystem::path& repository,
                                                           std::string_view member_id,
                                                           const MergeParticipantRecord& participant) {
    // The order here decides which label a shared id gets. The entries point into `participant`,
    // which must stay alive and unchanged while they are used.
    std::vector<std::pair<std::string_view, const std::string*>> checks{
        {"before commit", &participant.before_commit}, {"source commit", &participant.source_commit}};
    if (participant.resulting_commit) checks.emplace_back("resulting commit", &*participant.resulting_commit);
    if (participant.expected_merge_head) checks.emplace_back("expected merge head", &*participant.expected_merge_head);
    // A pending action carries its own before and source commits. When they equal the record's,
    // the duplicate test below drops them, so these labels show up just for ids that differ from
    // those already listed.
    if (participant.pending_action) {
        checks.emplace_back("pending before commit", &participant.pending_action->before_commit);
        checks.emplace_back("pending source commit", &participant.pending_action->source_commit);
    }
    std::vector<MissingObject> missing;
    std::vector<const std::string*> asked;
    for (const auto& [label, id] : checks) {
        // Ids are compared by value, not by pointer. With before commit a1, source commit b2,
        // resulting commit b2 and b2 absent, b2 is looked up once and gives one row labelled
        // "source commit"; "resulting commit" is skipped.
        if (std::ranges::any_of(asked, [&](const std::string* seen) { return *seen == *id; })) continue;
        asked.push_back(id);
        const bool exists =
            QOV_TRY(member_context(services.git->commit_exists(repository, *id), member_id, participant));
        if (!exists) missing.push_back(MissingObject{std::string(label), *id});
    }
    return missing;
}

// Gathers the facts in dependency order: the missing objects must be known before HEAD is related
// to the expected commit, and the repository state before the native merge is read. The reads are
// separate Git calls, so the result is not one atomic snapshot.
Result<ParticipantLiveState> read_live_participant(const operation::OperationServices& services,
                                                   const std::filesystem::path& repository, std::string_view member_id,
                                                   const MergeParticipantRecord& participant) {
    const auto& git = *services.git;
    // Fails before any Git call when the record itself lacks the resulting commit its state
    // requires.
    const std::string expected = QOV_TRY(expected_head(participant));
    ParticipantLiveState live;

    const auto head = QOV_TRY(member_context(git.head(repository), member_id, participant));
    // A detached HEAD leaves the branch empty, which later keeps it from ever counting as attached
    // to the target branch.
    if (!head.detached) live.head_branch = head.branch;
    live.head_commit = head.oid;
    // Read apart from HEAD because the two can differ: HEAD may be detached or on another branch
    // while the target branch stays where it was.
    live.target_branch_commit = QOV_TRY(member_context(
        git.read_ref(repository, "refs/heads/" + participant.target_branch), member_id, participant));

    live.missing_objects = QOV_TRY(missing_recorded_objects(services, repository, member_id, participant));
    if (live.head_commit) {
        const bool exists =
            QOV_TRY(member_context(git.commit_exists(repository, *live.head_commit), member_id, participant));
        // A missing HEAD that is also a recorded commit keeps its recorded label. If HEAD and the
        // before commit are both a1 and a1 is absent, the list holds just "before commit", with no
        // second "live HEAD" row.
        const bool listed = std::ranges::any_of(
            live.missing_objects, [&](const MissingObject& row) { return row.object_id == *live.head_commit; });
        if (!exists && !listed) live.missing_objects.push_back(MissingObject{"live HEAD", *live.head_commit});
    }

    // The order of these tests matters. Unborn comes first because later branches dereference the
    // HEAD commit, and equality comes before ancestry, so that Advanced and Rewound mean proper
    // ancestors. An equal id is AtExpected even when its object is missing; the missing row
    // reports that separately.
    if (!live.head_commit) {
        live.head_relation = LiveHeadRelation::Unborn;
    } else if (*live.head_commit == expected) {
        live.head_relation = LiveHeadRelation::AtExpected;
    } else if (std::ranges::any_of(live.missing_objects, [&](const MissingObject& row) {
                   // Ancestry is not asked about when either end is missing, since there is no
                   // history to walk from it. With expected a1 absent and HEAD at c3, the relation
                   // is Undetermined.
                   return row.object_id == expected || row.object_id == *live.head_commit;
               })) {
        live.head_relation = LiveHeadRelation::Undetermined;
    } else if (QOV_TRY(member_context(git.is_ancestor(repository, expected, *live.head_commit), member_id,
                                      participant))) {
        live.head_relation = LiveHeadRelation::Advanced;
    } else if (QOV_TRY(member_context(git.is_ancestor(repository, *live.head_commit, expected), member_id,
                                      participant))) {
        // With history a1 to b2 to c3, expected c3 and HEAD a1 arrive here as Rewound; expected a1
        // and HEAD c3 were already taken as Advanced above.
        live.head_relation = LiveHeadRelation::Rewound;
    } else {
        live.head_relation = LiveHeadRelation::Diverged;
    }

    live.repository_state = QOV_TRY(member_context(git.repository_state(repository), member_id, participant));
    // Outside a merge both native fields stay empty. During one, exactly one of them is set, so an
    // unreadable merge state can still be reported as drift instead of hiding the other facts.
    if (live.repository_state == git::GitRepositoryState::Merge) {
        auto native = git.merge_state(repository);
        if (native) {
            live.native_merge = std::move(*native);
        } else {
            live.native_merge_error = std::move(native).error().message;
        }
    }
    live.status = QOV_TRY(member_context(git.status(repository), member_id, participant));
    return live;
}

// Matches the live facts against the points at which the prepared integration could have been
// interrupted, and returns the first that fits. Each accepted point needs the branch attached and
// no missing objects; whatever fits none falls through to the Mismatch at the end. `live` must
// have been read from this same repository and record.
Result<Reconciliation> reconcile_pending_action_from_live(const operation::OperationServices& services,
                                                          const std::filesystem::path& repository,
                                                          std::string_view member_id,
                                                          const MergeParticipantRecord& participant,
                                                          const ParticipantLiveState& live) {
    if (!participant.pending_action) {
        return Reconciliation{Reconciliation::Mismatch{"participant has no pending action to reconcile", {}}};
    }
    // Decoding also checks the action against its participant. If that fails there is no intent to
    // compare with, so the Mismatch carries a single ambiguity row and the usual classification is
    // not run.
    auto decoded = model::v1::decode_for_participant(*participant.pending_action, participant);
    if (!decoded) {
        const std::string reason = decoded.error();
        return Reconciliation{Reconciliation::Mismatch{
            reason, {participant_drift(ParticipantDriftKind::PendingActionAmbiguous, member_id, participant, &live,
                                       reason)}}};
    }
    const PreparedIntegration& integration = *decoded;
    const auto& intent = integration.intent;
    const auto& git = *services.git;
    // Used only by the final Mismatch. The recovery points return without these rows, because a
    // half-finished action can differ from its record and still be recoverable.
    std::vector<ParticipantDrift> drift = classify_participant(member_id, participant, live).drift;

    // On an unborn target branch both commits are empty and compare equal, so this can be true
    // without a HEAD commit. Code that dereferences the commit must test for it separately.
    const bool attached = live.head_branch == intent.target_branch && live.head_commit == live.target_branch_commit;
    const bool nothing_missing = live.missing_objects.empty();
    const bool quiet = live.repository_state == git::GitRepositoryState::Clean && live.status.conflicted == 0 &&
                       nothing_missing && attached;
    // False for an unborn HEAD, because an empty optional equals no string.
    const auto at = [&](const std::string& commit) { return live.head_commit == commit; };
    // Any error from the check counts as "does not hold", so a plan that cannot be confirmed leads
    // towards Mismatch, not to a failed call.
    const auto upstream_state_holds = [&](git::GitPreparedMerge plan) {
        return git.validate_prepared_merge_upstream_state(repository, intent.target_branch, intent.before_commit,
                                                          intent.source_commit, plan)
            .has_value();
    };
    // Dereferences the HEAD commit, so callers must have established that there is one. Unlike the
    // check above, a failure here is returned to the caller as an error.
    const auto head_matches_commit = [&](const git::GitPreparedCommit& prepared) {
        return member_context(git.commit_matches_prepared_merge(repository, *live.head_commit, intent.before_commit,
                                                                intent.source_commit, intent.commit_message, prepared),
                              member_id, participant);
    };

    // With no merge in progress, the position of HEAD tells whether the action has not started or
    // has already finished.
    if (quiet && live.head_commit) {
        using P = PreparedIntegration;
        if (std::holds_alternative<P::VerifyUpToDate>(integration.form)) {
            if (at(intent.before_commit)) return Reconciliation{Reconciliation::RetryPoint{}};
        } else if (std::holds_alternative<P::FastForward>(integration.form)) {
            // The source is tested first: before a1 and source b2 with HEAD at b2 means the
            // fast-forward is done, while HEAD at a1 means it can still run. Any other commit
            // falls through.
            if (at(intent.source_commit)) return Reconciliation{Reconciliation::CompletedExactly{intent.source_commit}};
            if (at(intent.before_commit)) return Reconciliation{Reconciliation::RetryPoint{}};
        } else if (std::holds_alternative<P::TrueMergeConflict>(integration.form)) {
            // Standing at the before commit is not enough. The upstream state must still support
            // the planned conflict before the merge may be run again.
            if (at(intent.before_commit) && upstream_state_holds(git::GitPreparedMerge{git::GitPreparedMerge::Conflict{}})) {
                return Reconciliation{Reconciliation::RetryPoint{}};
            }
        } else if (const auto* merge = std::get_if<P::TrueMergeCommit>(&integration.form)) {
            if (at(intent.before_commit) && upstream_state_holds(git::GitPreparedMerge{merge->commit})) {
                return Reconciliation{Reconciliation::RetryPoint{}};
            }
            // The new commit's id is not compared with a stored one; HEAD is checked against the
            // prepared commit, its before and source commits and its message, and its live id is
            // what the record can adopt.
            if (QOV_TRY(head_matches_commit(merge->commit))) {
                return Reconciliation{Reconciliation::CompletedExactly{*live.head_commit}};
            }
        } else if (const auto* resolution = std::get_if<P::ResolutionCommit>(&integration.form)) {
            // There is no retry point at the before commit for this form: a quiet repository there
            // has no native merge in progress, so it falls through to Mismatch.
            if (QOV_TRY(head_matches_commit(resolution->commit))) {
                return Reconciliation{Reconciliation::CompletedExactly{*live.head_commit}};
            }
        }
    }

    // The merge cut short before it wrote its index (even before it wrote all of its state files),
    // which the plan's re-check accepts: running the merge again puts it back and finishes it.
    if (attached && at(intent.before_commit) && live.repository_state == git::GitRepositoryState::Merge &&
        nothing_missing && std::holds_alternative<PreparedIntegration::TrueMergeConflict>(integration.form) &&
        upstream_state_holds(git::GitPreparedMerge{git::GitPreparedMerge::Conflict{}})) {
        return Reconciliation{Reconciliation::RetryPoint{}};
    }
    // A merge still in progress at the before commit, with the intended source as its MERGE_HEAD.
    // This comes after the cut-short case above, so a conflict plan that can simply be run again
    // is a RetryPoint, and ExpectedConflict is reached when that check did not hold.
    if (attached && at(intent.before_commit) && live.repository_state == git::GitRepositoryState::Merge &&
        nothing_missing && live.native_merge && live.native_merge->merge_head == intent.source_commit) {
        if (std::holds_alternative<PreparedIntegration::TrueMergeConflict>(integration.form)) {
            if (git.validate_merge_recovery_state(repository, intent.before_commit, intent.source_commit, false)) {
                return Reconciliation{Reconciliation::ExpectedConflict{live.native_merge->conflicts}};
            }
        } else if (const auto* resolution = std::get_if<PreparedIntegration::ResolutionCommit>(&integration.form)) {
            // The resolution is not yet committed; it can run again only if the state still
            // validates against the prepared commit.
            if (git.validate_prepared_merge_resolution_state(repository, intent.target_branch, intent.before_commit,
                                                             intent.source_commit, resolution->commit)) {
                return Reconciliation{Reconciliation::RetryPoint{}};
            }
        }
    }

    // The frozen resolution commit already on the branch while Git's merge state is still in
    // place: a continue killed between the branch's move and the cleanup. The resolution run again
    // recognises its own commit and only cleans up, so this is where it starts again.
    if (const auto* resolution = std::get_if<PreparedIntegration::ResolutionCommit>(&integration.form)) {
        // The operands are ordered for short-circuiting: HEAD is known to exist and MERGE_HEAD to
        // match before the commit comparison, which dereferences HEAD and may return an error.
        // HEAD at the before commit is excluded because the block above judges that case.
        if (attached && live.head_commit && !at(intent.before_commit) &&
            live.repository_state == git::GitRepositoryState::Merge && live.status.conflicted == 0 &&
            nothing_missing && live.native_merge && live.native_merge->merge_head == intent.source_commit &&
            QOV_TRY(head_matches_commit(resolution->commit))) {
            return Reconciliation{Reconciliation::RetryPoint{}};
        }
    }

    const std::string reason = "live repository does not exactly match a pending-action recovery point";
    // Added after the ordinary drift rows, so the specific differences come first and the list is
    // never empty, even when classification found nothing.
    drift.push_back(
        participant_drift(ParticipantDriftKind::PendingActionAmbiguous, member_id, participant, &live, reason));
    return Reconciliation{Reconciliation::Mismatch{reason, std::move(drift)}};
}

// Entry point for callers holding only the workspace root: it validates the path and reads the
// live state itself, then hands over to the overload-like function above.
Result<Reconciliation> reconcile_pending_action(const operation::OperationServices& services,
                                                const std::filesystem::path& root, std::string_view member_id,
                                                const MergeParticipantRecord& participant) {
    const auto repository = QOV_TRY(validated_participant_path(*services.fs, root, member_id, participant));
    if (QOV_TRY(repository_present(services, repository, member_id, participant))) {
        const auto live = QOV_TRY(read_live_participant(services, repository, member_id, participant));
        return reconcile_pending_action_from_live(services, repository, member_id, participant, live);
    }
    return Reconciliation{Reconciliation::Mismatch{"recorded participant repository is missing",
                                                   missing_repository_observation(member_id, participant).drift}};
}

Result<model::status::MergeParticipantObservation> observe_participant(
    const operation::OperationServices& services, const std::filesystem::path& root,
    std::string_view member_id, const MergeParticipantRecord& participant) {
    const auto repository = QOV_TRY(validated_participant_path(*services.fs, root, member_id, participant));
    if (!QOV_TRY(repository_present(services, repository, member_id, participant))) {
        return missing_repository_observation(member_id, participant);
    }
    // This one live state feeds both classification and reconciliation, so the two verdicts rest
    // on the same facts.
    const auto live = QOV_TRY(read_live_participant(services, repository, member_id, participant));
    auto observation = classify_participant(member_id, participant, live);

    // The pending action takes precedence: a conflicted participant that has one gets no separate
    // native merge validation here.
    if (participant.pending_action) {
        const auto reconciliation =
            QOV_TRY(reconcile_pending_action_from_live(services, repository, member_id, participant, live));
        apply_pending_observation(participant, reconciliation, observation);
    } else if (participant.state == model::lifecycle::ParticipantState::Conflicted && observation.drift.empty()) {
        // The recorded merge head wins, and the source commit stands in when none was recorded.
        // The validation is skipped when drift exists, since that already shows a departure from
        // the record.
        const std::string merge_head = participant.expected_merge_head.value_or(participant.source_commit);
        const auto& git = *services.git;
        std::optional<std::string> index_mismatch;
        std::optional<std::string> unfinished_resolution;
        // The last argument separates the two checks: false for the abort check, true for the
        // stricter resolution check.
        auto abort_check = git.validate_merge_recovery_state(repository, participant.before_commit, merge_head, false);
        if (!abort_check) {
            // A failed abort check rules out the resolution check, so at most one of the two
            // messages is set. The resolution check also waits for classification to find the
            // participant ready to continue, so unresolved paths are not reported a second time
            // here.
            index_mismatch = std::move(abort_check).error().message;
        } else if (observation.continue_ready) {
            auto resolution_check =
                git.validate_merge_recovery_state(repository, participant.before_commit, merge_head, true);
            if (!resolution_check) unfinished_resolution = std::move(resolution_check).error().message;
        }
        apply_conflict_validation(member_id, participant, live, index_mismatch, unfinished_resolution, observation);
    }
    return observation;
}

}  // namespace qov_core::workspace_ops::merge::status
