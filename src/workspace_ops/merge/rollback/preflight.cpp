/*
 * Decides from the record and the live repositories whether a merge can be rolled back, and stops
 * at the first thing that does not fit. The record is judged first: its drift entries, its
 * baseline bytes and the presence of a participant for each selected target. Then each selected
 * target's repository is compared with its row, the row's state choosing which positions are
 * acceptable. A root whose publication evidence still stands takes a separate route, since its own
 * rollback cannot start until that evidence is gone. The root's manifest and lock come last, and
 * only when the root is selected.
 */
#include "workspace_ops/merge/rollback/preflight.hpp"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "artifact/conf_paths.hpp"
#include "git/repository.hpp"
#include "operation/par_map.hpp"
#include "operation/repository_reads.hpp"
#include "workspace_ops/merge/acceptance/digest.hpp"
#include "workspace_ops/merge/rollback/evidence.hpp"
#include "workspace_ops/merge/rollback/participant.hpp"
#include "workspace_ops/merge/rollback/root_artifacts.hpp"
#include "workspace_ops/merge/rollback/root_metadata.hpp"
#include "workspace_ops/merge/status/drift.hpp"
#include "workspace_ops/merge/status/participant_path.hpp"

namespace qov_core::workspace_ops::merge::rollback {

namespace {

using model::common::OperationDriftKind;
using model::lifecycle::ParticipantState;
using model::v1::acceptance::AcceptedRootBaseV1;
using qov_core::model::ModelError;

constexpr std::string_view root_id = qov_core::model::root_member_id;
constexpr std::string_view root_path = qov_core::model::root_member_path;

ModelError root_preflight_error(std::string message) { return member_preflight_error(root_id, root_path, std::move(message)); }

bool selects_root(const Record& record) {
    for (const auto& target : record.selected_targets) {
        if (target == root_id) return true;
    }
    return false;
}

// Names the root in a Git failure while keeping its code; a value passes through unchanged, so a
// call can be wrapped in place.
template <class T>
Result<T> at_root(Result<T> result) {
    if (!result) return fail(attach(std::move(result).error(), root_id, root_path));
    return result;
}

// A participant already rolled back or aborted: nothing may have moved it off its before commit.
Result<void> require_completed_participant(const Services& services, const std::filesystem::path& root,
                                           std::string_view member_id, const Participant& row) {
    const auto repository = QOV_TRY(status::validated_participant_path(*services.fs, root, member_id, row));
    // The spelled-out return type lets one lambda serve three result types: without it, the
    // failure and the result would deduce different types and not compile.
    const auto named = [&](auto result) -> decltype(result) {
        if (!result) return fail(attach(std::move(result).error(), member_id, row.path));
        return result;
    };
    const git::GitHeadState head = QOV_TRY(named(services.git->head(repository)));
    const git::GitStatus live = QOV_TRY(named(services.git->status(repository)));
    const git::GitRepositoryState state = QOV_TRY(named(services.git->repository_state(repository)));
    // No path is excluded here, unlike the checks that go through checkout_exclusions. A row for
    // branch main with before commit a1 passes with HEAD attached to main at a1 and a status that
    // is not dirty; a detached HEAD at a1 is refused.
    const bool exact = state == git::GitRepositoryState::Clean && !head.detached && head.branch == row.target_branch &&
                       head.oid == row.before_commit && !live.dirty;
    if (exact) return {};
    return fail(member_preflight_error(member_id, row.path, "completed rollback participant no longer matches its before commit"));
}

// Untouched rows must stand at their before commit, changed rows may stand at either end of their
// rollback action, and completed rows must stand at its end.
Result<void> require_participant_rollback_form(const Services& services, const std::filesystem::path& root,
                                               const Record& record, std::string_view member_id,
                                               const Participant& row) {
    switch (row.state) {
        case ParticipantState::Planned:
        case ParticipantState::UpToDate:
        case ParticipantState::Failed:
        case ParticipantState::Unattempted:
            return verify_v1_no_mutation_participant(services, root, record, member_id, row);
        case ParticipantState::Conflicted:
        case ParticipantState::FastForwarded:
        case ParticipantState::Merged:
        case ParticipantState::Continued: {
            // A conflicted row has a native merge to abort; the other three states have a branch
            // to move back. For a merged row with before commit a1 and result b2, a clean checkout
            // at b2 is Before and one at a1 is After, and both pass. At c3 it is Ambiguous and
            // refused, as it is when a1 and b2 are the same commit, because both looks then
            // succeed.
            const auto kind = row.state == ParticipantState::Conflicted ? ParticipantRollbackKind::AbortConflict
                                                                        : ParticipantRollbackKind::ResetIntegrated;
            auto form = require_rollback_form(
                QOV_TRY(observe_v1_participant_rollback(services, root, record, member_id, row, kind)), member_id,
                row.path);
            // Only a position that does not fit gets this advice. An observation that failed
            // outright has already returned its own error from the QOV_TRY above.
            if (!form) form.error().message += "; " + status::way_out(root, row, "abort");
            return form;
        }
        case ParticipantState::Aborted:
        case ParticipantState::RolledBack: return require_completed_participant(services, root, member_id, row);
    }
    // Reached only by a state that no case names, which is refused rather than let through.
    return fail(member_preflight_error(member_id, row.path, "participant is neither at the exact rollback before nor after state"));
}

// With its publication evidence still standing, the selected root is judged as it will be once the
// evidence is rolled back: on the accepted base, which must be its own merge result, with no
// change outside the publication's files.
Result<void> require_virtual_selected_root_after_evidence(const Services& services, const std::filesystem::path& root,
                                                          const Record& record, const Participant& row) {
    // The publication and its candidate are dereferenced below without a test, so this function
    // may be called only for a record with standing evidence.
    QOV_TRY(preflight_v1_evidence(services, root, record));
    if (!row.resulting_commit) return fail(root_preflight_error("selected-root publication handoff has no participant result commit"));
    if (!record.accepted_workspace) return fail(root_preflight_error("selected-root publication handoff has no accepted root base"));
    const auto& accepted_root = record.accepted_workspace->root;
    const auto* born = std::get_if<AcceptedRootBaseV1::BornAttached>(&accepted_root.base.value);
    // The participant's reset starts from resulting_commit, so the accepted base must be that same
    // commit, on the branch the candidate was published to. With result b2, an accepted base of b2
    // on main and a candidate for main pass; a base of a1, another branch, or a base that is not
    // BornAttached is refused.
    const bool retires_to_result = born && accepted_root.publication_branch &&
                                   *accepted_root.publication_branch == record.publication->candidate->root_branch &&
                                   *row.resulting_commit == born->commit;
    if (!retires_to_result) {
        return fail(root_preflight_error("publication evidence does not retire to the selected-root participant result"));
    }
    (void)QOV_TRY(selected_root_result_artifacts(services, root, record));
    if (QOV_TRY(at_root(services.git->repository_state(root))) != git::GitRepositoryState::Clean) {
        return fail(root_preflight_error("selected-root publication handoff has a foreign native Git state"));
    }
    const auto owned = QOV_TRY(checkout_exclusions(record, root_id));
    // Compares content only. clean_checkout would also demand HEAD at the result commit, which
    // cannot hold while the evidence commit is checked out on top of it.
    if (!QOV_TRY(at_root(services.git->checkout_matches_commit_except(root, *row.resulting_commit, owned)))) {
        return fail(root_preflight_error("selected-root checkout has unrelated dirt outside publication-owned paths"));
    }
    return {};
}

}  // namespace

ModelError member_preflight_error(std::string_view member_id, std::string_view member_path, std::string message) {
    return ModelError(ErrorCode::MergeRecoveryRequired, std::move(message)).with_member(member_id, member_path);
}

// After is accepted beside Before so that an abort can be entered again when a participant was
// moved back but its row does not say so yet.
Result<void> require_rollback_form(StepObservation observed, std::string_view member_id, std::string_view member_path) {
    if (observed == StepObservation::Before || observed == StepObservation::After) return {};
    return fail(member_preflight_error(member_id, member_path, "participant is neither at the exact rollback before nor after state"));
}

// Missing bytes are tolerated only when the root is not selected. Bytes that are present must
// match their digest in either case, even if they are empty.
Result<void> validate_v1_baseline(const Record& record) {
    const auto& baseline = record.baseline;
    if (selects_root(record) && (!baseline.manifest_yaml || !baseline.lock_yaml)) {
        return fail(ErrorCode::MergeRecordUnreadable,
                    "selected-root rollback requires exact operation-baseline manifest and lock bytes");
    }
    const auto mismatch = [](std::string_view path) {
        return fail(ErrorCode::MergeRecordUnreadable, fmt::format("operation-baseline '{}' bytes do not match their digest", path));
    };
    if (baseline.manifest_yaml && acceptance::digest(*baseline.manifest_yaml) != baseline.manifest_sha256) {
        return mismatch(artifact::manifest_file);
    }
    if (baseline.lock_yaml && acceptance::digest(*baseline.lock_yaml) != baseline.lock_sha256) {
        return mismatch(artifact::lock_file);
    }
    return {};
}

Result<void> preflight_v1_rollback(const Services& services, const std::filesystem::path& root,
                                   const Record& anticipated) {
    // Two kinds of drift, both about the root candidate, do not block the rollback; one entry of
    // another kind does, whatever else is listed.
    for (const auto& drift : anticipated.operation_drift) {
        if (drift.kind != OperationDriftKind::RootCandidateMetadataInvalid &&
            drift.kind != OperationDriftKind::RootCandidateStateChanged) {
            return fail(ErrorCode::MergeDrift, "operation drift prevents coordinated rollback entry");
        }
    }
    QOV_TRY(validate_v1_baseline(anticipated));
    // Must run before the checks below, which dereference the result of find_participant without
    // testing it.
    for (const auto& target : anticipated.selected_targets) {
        if (!model::common::find_participant(anticipated.participants, target)) {
            return fail(ErrorCode::MergeRecordUnreadable, fmt::format("selected rollback participant '{}' is missing", target));
        }
    }
    const bool evidence = has_standing_evidence(anticipated);
    const auto& targets = anticipated.selected_targets;
    const auto with_evidence = [&](std::size_t i) { return evidence && targets[i] == root_id; };
    const auto check = [&](std::size_t i) -> Result<void> {
        const Participant& row = *model::common::find_participant(anticipated.participants, targets[i]);
        if (with_evidence(i)) return require_virtual_selected_root_after_evidence(services, root, anticipated, row);
        return require_participant_rollback_form(services, root, anticipated, targets[i], row);
    };
    // Each participant's check reads its own repository alone: with the native backend and file
    // system they are read side by side, and the answers are taken in target order, so the first
    // refusal is the one a check in order meets. The root's check beside standing evidence reads
    // the workspace's own files too and runs in its turn here; a test's backend is asked in order,
    // up to the first refusal.
    std::vector<std::optional<Result<void>>> read_ahead(targets.size());
    // Every run writes only the slots of its own index range, and the vector already has its full
    // size, so the threads need no lock. A refusal is stored in its slot, not returned from here.
    if (operation::reads_side_by_side(*services.git, *services.fs)) {
        operation::side_by_side_runs(targets.size(), operation::repository_reads_per_thread, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                if (!with_evidence(i)) read_ahead[i].emplace(check(i));
            }
        });
    }
    // An empty slot is checked now, a filled one is only consumed. With three targets and the
    // evidence-bearing root first, slots 1 and 2 may be filled while slot 0 runs here; if it
    // refuses, its error is returned even when slot 2 holds one too.
    for (std::size_t i = 0; i < targets.size(); ++i) {
        QOV_TRY(read_ahead[i] ? std::move(*read_ahead[i]) : check(i));
    }
    if (selects_root(anticipated)) {
        for (const std::string_view path : {artifact::manifest_file, artifact::lock_file}) {
            const auto observed = QOV_TRY(root_artifact::observe(*services.fs, root, path));
            // Only the form of the two files is required here; their contents are not compared
            // with the baseline.
            if (!observed.file_bytes()) {
                return fail(root_preflight_error(fmt::format("selected-root artifact '{}' is not a canonical regular file", path)));
            }
        }
    }
    return {};
}

}  // namespace qov_core::workspace_ops::merge::rollback
