#include "workspace_ops/merge/rollback/participant.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "git/checkout_witness.hpp"
#include "git/repository.hpp"
#include "git/repository_support.hpp"
#include "workspace_ops/merge/acceptance/v1_candidate.hpp"
#include "workspace_ops/merge/status/drift.hpp"
#include "workspace_ops/merge/status/participant_path.hpp"

namespace qov_core::workspace_ops::merge::rollback {

namespace {

using model::lifecycle::ParticipantState;

template <class T>
Result<T> attached(Result<T> result, std::string_view member_id, const Participant& row) {
    if (!result) return fail(attach(std::move(result).error(), member_id, row.path));
    return result;
}

// No native operation in progress, HEAD attached to `branch` at `commit`, and the branch ref at
// `commit`: the part of a clean checkout that does not look at files.
Result<bool> attached_at(const git::GitRepository& git, const std::filesystem::path& repository,
                         const std::string& branch, const std::string& commit) {
    if (QOV_TRY(git.repository_state(repository)) != git::GitRepositoryState::Clean) return false;
    const git::GitHeadState head = QOV_TRY(git.head(repository));
    if (head.detached || head.branch != branch || head.oid != commit) return false;
    return QOV_TRY(git.read_ref(repository, "refs/heads/" + branch)) == commit;
}

const std::string& expected_merge_head(const Participant& row) {
    return row.expected_merge_head ? *row.expected_merge_head : row.source_commit;
}

// The refusals of the recovery check that say only that this is not the expected merge.
bool not_that_merge(ErrorCode code) {
    return code == ErrorCode::DirtyMember || code == ErrorCode::MergeDrift || code == ErrorCode::MergeRecoveryRequired ||
           code == ErrorCode::RecoveryEvidenceMismatch;
}

// The participant stands in exactly the native conflict its row recorded.
Result<bool> in_recorded_conflict(const git::GitRepository& git, const std::filesystem::path& repository,
                                  const Participant& row) {
    const std::string& merge_head = expected_merge_head(row);
    if (auto valid = git.validate_merge_recovery_state(repository, row.before_commit, merge_head, false); !valid) {
        if (not_that_merge(valid.error().code)) return false;
        return fail(std::move(valid).error());
    }
    const git::GitHeadState head = QOV_TRY(git.head(repository));
    const auto branch = QOV_TRY(git.read_ref(repository, "refs/heads/" + row.target_branch));
    const auto merge = QOV_TRY(git.merge_state(repository));
    const auto snapshot = QOV_TRY(git.merge_conflict_snapshot(repository, row.before_commit, merge_head));
    if (head.detached || head.branch != row.target_branch || head.oid != row.before_commit) return false;
    if (branch != row.before_commit) return false;
    if (!exact_native_conflict(merge_head, row.conflict_paths, merge)) return false;
    return std::ranges::equal(snapshot, row.conflict_snapshot, [](const auto& live, const auto& recorded) {
        return live.path == recorded.path && live.sha256 == recorded.sha256;
    });
}

// The conflicted files as the merge left them, by which the Git layer knows a conflicted file of
// its own.
std::vector<git::GitConflictFileSnapshot> recorded_files(const Participant& row) {
    std::vector<git::GitConflictFileSnapshot> files;
    for (const auto& file : row.conflict_snapshot) files.push_back({file.path, file.sha256});
    return files;
}

// An abort killed inside its reset, before the merge state went, left only its own writes: it has
// not happened yet, and running it again finishes it. The abort writes the index once, so its
// conflicts are still the recorded ones in their order, or gone.
Result<bool> abort_stopped_part_way(const git::GitRepository& git, const std::filesystem::path& repository,
                                    const Participant& row) {
    const auto merge = QOV_TRY(git.merge_state(repository));
    if (!merge || (!merge->conflicts.empty() && merge->conflicts != row.conflict_paths)) return false;
    return git.merge_abort_stopped_between(repository, row.target_branch, row.before_commit, expected_merge_head(row),
                                           recorded_files(row));
}

// The participant stands cleanly at `commit`. Without exclusions the question is the one a
// finished participant's check asks, so it is asked through the invocation's witnesses: compared
// in full it leaves a witness behind when it matches, by which the next check of the same
// checkout (the executor's before it acts, the rollback prefix's once the participant is rolled
// back) may be proved unchanged under `proof`; anything the witness cannot prove is compared in
// full again.
Result<bool> clean_checkout_witnessed(const Services& services, const std::filesystem::path& repository,
                                      const std::string& branch, const std::string& commit,
                                      const std::vector<std::string>& exclusions, git::CheckoutProof proof) {
    if (!exclusions.empty()) return clean_checkout(services, repository, branch, commit, exclusions);
    // Asked of a repository that stands at another commit, a comparison would drop the witness of
    // the commit it does stand at: the refs are looked at first.
    if (!QOV_TRY(attached_at(*services.git, repository, branch, commit))) return false;
    return git::finished_checkout_matches(services.git, *services.fs, repository, branch, commit, {}, proof);
}

Result<StepObservation> observe_participant(const Services& services, const std::filesystem::path& root,
                                            const Record& record, std::string_view member_id, const Participant& row,
                                            ParticipantRollbackKind action, git::CheckoutProof proof);

StepObservation judge(bool at_start, bool at_end) {
    if (at_start && !at_end) return StepObservation::Before;
    if (at_end && !at_start) return StepObservation::After;
    return StepObservation::Ambiguous;
}

}  // namespace

qov_core::model::ModelError member_error(std::string_view member_id, const Participant& row, std::string message) {
    return qov_core::model::ModelError(ErrorCode::MergeRecoveryRequired, std::move(message)).with_member(member_id, row.path);
}

qov_core::model::ModelError attach(qov_core::model::ModelError error, std::string_view member_id,
                                   std::string_view member_path) {
    return std::move(error).with_member(member_id, member_path);
}

bool exact_native_conflict(const std::string& expected_merge_head, const std::vector<std::string>& conflict_paths,
                           const std::optional<git::GitNativeMergeState>& live) {
    return live && live->merge_head == expected_merge_head && live->conflicts == conflict_paths;
}

Result<std::vector<std::string>> checkout_exclusions(const Record& record, std::string_view member_id) {
    if (member_id != "@root" || !record.publication || !record.publication->candidate) return std::vector<std::string>{};
    const auto files = QOV_TRY(acceptance::v1_candidate::candidate_files(record));
    std::vector<std::string> paths;
    for (const auto& file : files) paths.push_back(file.path);
    std::ranges::sort(paths);
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

Result<bool> clean_checkout(const Services& services, const std::filesystem::path& repository,
                            const std::string& branch, const std::string& commit,
                            const std::vector<std::string>& exclusions) {
    if (!QOV_TRY(attached_at(*services.git, repository, branch, commit))) return false;
    return services.git->checkout_matches_commit_except(repository, commit, exclusions);
}

Result<StepObservation> observe_v1_participant_rollback(const Services& services, const std::filesystem::path& root,
                                                        const Record& record, std::string_view member_id,
                                                        const Participant& row, ParticipantRollbackKind action,
                                                        git::CheckoutProof proof) {
    return observe_participant(services, root, record, member_id, row, action, proof);
}

namespace {

Result<StepObservation> observe_participant(const Services& services, const std::filesystem::path& root,
                                            const Record& record, std::string_view member_id, const Participant& row,
                                            ParticipantRollbackKind action, git::CheckoutProof proof) {
    const git::RepositoryReuse reuse;
    const auto repository = QOV_TRY(status::validated_participant_path(*services.fs, root, member_id, row));
    const auto exclusions = QOV_TRY(checkout_exclusions(record, member_id));
    // Standing at the before commit is the action's end: that answer leads to the step's terminal
    // transition, so it is always compared in full. Only the start may be proved by a witness.
    const bool at_before = QOV_TRY(attached(clean_checkout_witnessed(services, repository, row.target_branch,
                                                                     row.before_commit, exclusions,
                                                                     git::CheckoutProof::Full),
                                            member_id, row));
    if (action == ParticipantRollbackKind::ResetIntegrated) {
        if (!row.resulting_commit) return fail(member_error(member_id, row, "integrated rollback has no recorded result commit"));
        const bool at_result = QOV_TRY(attached(
            clean_checkout_witnessed(services, repository, row.target_branch, *row.resulting_commit, exclusions, proof),
            member_id, row));
        // A rollback killed inside its checkout back, before the branch moved, left only its own
        // writes: it has not happened yet, and running it again finishes it.
        if (!at_result && !at_before && exclusions.empty() &&
            QOV_TRY(attached(services.git->checkout_stopped_between(repository, row.target_branch,
                                                                    *row.resulting_commit, row.before_commit),
                             member_id, row))) {
            return StepObservation::Before;
        }
        return judge(at_result, at_before);
    }
    const bool conflict = QOV_TRY(in_recorded_conflict(*services.git, repository, row));
    if (!conflict && !at_before && exclusions.empty() &&
        QOV_TRY(attached(abort_stopped_part_way(*services.git, repository, row), member_id, row))) {
        return StepObservation::Before;
    }
    return judge(conflict, at_before);
}

}  // namespace

Result<void> execute_v1_participant_rollback(const Services& services, const std::filesystem::path& root,
                                             const Record& record, std::string_view member_id, const Participant& row,
                                             ParticipantRollbackKind action) {
    const auto repository = QOV_TRY(status::validated_participant_path(*services.fs, root, member_id, row));
    // The branch move reads and writes its repository through one opening: the look below, the
    // move's own checks, its checkout and the check of what it left. The library reads refs and
    // the worktree from disk at every question and the index again when its file changed, and the
    // move writes through that very opening, so nothing it holds can go stale.
    std::optional<git::RepositoryTurn> turn;
    if (action == ParticipantRollbackKind::ResetIntegrated) turn.emplace(repository);
    // The observation that chose this step proved the participant just now, by a full comparison of
    // this invocation or its witness; the witness may prove that nothing changed since. The checked
    // branch move below still refuses a dirty checkout by itself.
    const StepObservation seen =
        QOV_TRY(observe_participant(services, root, record, member_id, row, action, git::CheckoutProof::Witnessed));
    if (seen != StepObservation::Before) {
        return fail(member_error(member_id, row, "participant rollback is not at its exact before state"));
    }
    if (action == ParticipantRollbackKind::ResetIntegrated) {
        if (!row.resulting_commit) return fail(member_error(member_id, row, "integrated rollback has no result commit"));
        // The observation above proved the checkout at the result commit: the move's own check
        // that it is clean may take that proof while its witness shows nothing changed since.
        const git::CleanCheckoutWitness proved(services.git, *services.fs, repository);
        QOV_TRY(attached(services.git->set_branch_target_checked(repository, row.target_branch, *row.resulting_commit,
                                                                 row.before_commit),
                         member_id, row));
        return {};
    }
    return attached(services.git->finish_merge_abort(repository, row.before_commit, expected_merge_head(row),
                                                     recorded_files(row)),
                    member_id, row);
}

Result<void> verify_v1_no_mutation_participant(const Services& services, const std::filesystem::path& root,
                                               const Record& record, std::string_view member_id,
                                               const Participant& row) {
    const git::RepositoryReuse reuse;
    const auto exclusions = QOV_TRY(checkout_exclusions(record, member_id));
    const bool untouched_state = row.state == ParticipantState::Planned || row.state == ParticipantState::UpToDate ||
                                 row.state == ParticipantState::Failed || row.state == ParticipantState::Unattempted;
    if (untouched_state) {
        const auto repository = QOV_TRY(status::validated_participant_path(*services.fs, root, member_id, row));
        if (QOV_TRY(attached(clean_checkout(services, repository, row.target_branch, row.before_commit, exclusions),
                             member_id, row))) {
            return {};
        }
    }
    return fail(member_error(member_id, row,
                             "no-mutation rollback participant does not exactly match its recorded checkout; " +
                                 status::way_out(root, row, "abort")));
}

Result<bool> terminal_v1_participant_is_exact(const Services& services, const std::filesystem::path& root,
                                              std::string_view member_id, const Participant& row,
                                              const git::GitCheckoutOverlay& overlay, git::CheckoutProof proof) {
    if (row.state != ParticipantState::Aborted && row.state != ParticipantState::RolledBack) return false;
    // Verified again at every later step of the rollback: its questions share one open repository.
    const git::RepositoryReuse reuse;
    const auto repository = QOV_TRY(status::validated_participant_path(*services.fs, root, member_id, row));
    return attached(git::finished_checkout_matches(services.git, *services.fs, repository, row.target_branch,
                                                   row.before_commit, overlay, proof),
                    member_id, row);
}

}  // namespace qov_core::workspace_ops::merge::rollback
