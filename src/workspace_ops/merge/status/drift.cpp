#include "workspace_ops/merge/status/drift.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "model/sha256.hpp"

namespace qov_core::workspace_ops::merge::status {

namespace {

using model::lifecycle::ParticipantState;
using Kind = ParticipantDriftKind;

bool settled_before_result(ParticipantState state) {
    switch (state) {
        case ParticipantState::Planned:
        case ParticipantState::Conflicted:
        case ParticipantState::Failed:
        case ParticipantState::Unattempted:
        case ParticipantState::Aborted:
        case ParticipantState::RolledBack: return true;
        default: return false;
    }
}

// States in which the repository holds (or held) the merge's own result, so that later commits are
// post-merge work rather than a start from elsewhere.
bool holds_merge_result(ParticipantState state) {
    switch (state) {
        case ParticipantState::UpToDate:
        case ParticipantState::FastForwarded:
        case ParticipantState::Merged:
        case ParticipantState::Conflicted:
        case ParticipantState::Continued:
        case ParticipantState::Aborted:
        case ParticipantState::RolledBack: return true;
        default: return false;
    }
}

// The operation's word in messages.
std::string_view operation_word(git::GitRepositoryState state) {
    switch (state) {
        case git::GitRepositoryState::Clean: return "none";
        case git::GitRepositoryState::Merge: return "merge";
        case git::GitRepositoryState::Revert: return "revert";
        case git::GitRepositoryState::RevertSequence: return "revert_sequence";
        case git::GitRepositoryState::CherryPick: return "cherry_pick";
        case git::GitRepositoryState::CherryPickSequence: return "cherry_pick_sequence";
        case git::GitRepositoryState::Bisect: return "bisect";
        case git::GitRepositoryState::Rebase: return "rebase";
        case git::GitRepositoryState::RebaseInteractive: return "rebase_interactive";
        case git::GitRepositoryState::RebaseMerge: return "rebase_merge";
        case git::GitRepositoryState::ApplyMailbox: return "apply_mailbox";
        case git::GitRepositoryState::ApplyMailboxOrRebase: return "apply_mailbox_or_rebase";
    }
    return "unknown";
}

std::vector<Kind> kinds_of(const std::vector<ParticipantDrift>& rows) {
    std::vector<Kind> kinds;
    kinds.reserve(rows.size());
    for (const auto& row : rows) kinds.push_back(row.kind);
    return kinds;
}

void add_kind_once(std::vector<Kind>& kinds, Kind kind) {
    if (std::ranges::find(kinds, kind) == kinds.end()) kinds.push_back(kind);
}

void set_ready(std::vector<Kind>& blockers, bool& ready) {
    blockers.clear();
    ready = true;
}

void block_with(std::vector<Kind>& blockers, bool& ready, Kind kind) {
    add_kind_once(blockers, kind);
    ready = false;
}

std::string expected_merge_head_of(const MergeParticipantRecord& participant) {
    return participant.expected_merge_head.value_or(participant.source_commit);
}

}  // namespace

Result<std::string> expected_head(const MergeParticipantRecord& participant) {
    if (settled_before_result(participant.state)) return participant.before_commit;
    if (!participant.resulting_commit) {
        return fail(ErrorCode::MergeRecordUnreadable,
                    fmt::format("merge participant '{}' has no resulting commit", participant.path));
    }
    return *participant.resulting_commit;
}

namespace {

// A path as one word of a shell command line.
std::string shell_word(const std::string& text) {
    const bool plain = !text.empty() && std::ranges::all_of(text, [](unsigned char c) {
        return std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-';
    });
    if (plain) return text;
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

std::string way_out(const std::filesystem::path& root, const MergeParticipantRecord& participant,
                    std::string_view command) {
    const auto repository = participant.path == "." ? root : root / participant.path;
    const std::string git = "git -C " + shell_word(repository.lexically_normal().string());
    if (participant.state == ParticipantState::Conflicted) {
        return fmt::format("keep any commit made in it with `{0} branch <name>` and move the untracked files `{0} "
                           "status --porcelain` lists with ?? out of it, then run merge {1} again; a staged "
                           "resolution is kept by merge continue",
                           git, command);
    }
    const auto head = expected_head(participant);
    return fmt::format("keep its work and return it to the recorded checkout with `{0} stash push "
                       "--include-untracked`, `{0} branch <name>` and `{0} checkout -B {1} {2}`, then run merge {3} "
                       "again",
                       git, participant.target_branch, head ? *head : participant.before_commit, command);
}

ParticipantDrift participant_drift(ParticipantDriftKind kind, std::string_view target_id,
                                   const MergeParticipantRecord& participant, const ParticipantLiveState* live,
                                   std::string_view text) {
    ParticipantDrift row;
    row.kind = kind;
    row.message = fmt::format("participant '{}' at '{}': {}", target_id, participant.path, text);
    row.expected_branch = participant.target_branch;
    if (auto head = expected_head(participant)) row.expected_head = std::move(*head);
    row.expected_merge_head = participant.expected_merge_head;
    if (live) {
        row.live_branch = live->head_branch;
        row.live_head = live->head_commit;
        if (live->native_merge) row.live_merge_head = live->native_merge->merge_head;
    }
    return row;
}

namespace {

// A participant the merge moved: a preserving abort keeps its later commits under a backup ref and
// its changes in a stash before it rolls back, so its advice names that step beside removing.
bool preserving_abort_keeps_work(ParticipantState state) {
    return state == ParticipantState::FastForwarded || state == ParticipantState::Merged ||
           state == ParticipantState::Continued;
}

}  // namespace

DriftProjection project_participant_drift(std::string_view target_id, const MergeParticipantRecord& participant,
                                          const ParticipantLiveState& live) {
    DriftProjection projection;
    const bool conflicted = participant.state == ParticipantState::Conflicted;
    const std::string head = expected_head(participant).value_or(participant.before_commit);
    const std::string merge_head = expected_merge_head_of(participant);
    const auto add = [&](Kind kind, std::string_view text) {
        projection.drift.push_back(participant_drift(kind, target_id, participant, &live, text));
    };
    const bool keeps = preserving_abort_keeps_work(participant.state);
    const bool later_commits = keeps && live.head_relation == LiveHeadRelation::Advanced;

    for (const auto& missing : live.missing_objects) {
        add(Kind::ObjectMissing, fmt::format("recorded {} object {} is missing; restore the object before recovery",
                                             missing.label, missing.object_id));
    }
    if (live.head_branch != participant.target_branch) {
        add(Kind::BranchChanged, "restore the recorded target branch before continuing or aborting");
    }
    if (live.target_branch_commit != head) {
        add(Kind::TargetRefChanged,
            later_commits ? "restore the target ref to its recorded commit before continuing or aborting; "
                            "merge abort --preserve keeps its later commits"
                          : "restore the target ref to its recorded commit before continuing or aborting");
    }
    if (live.head_relation != LiveHeadRelation::AtExpected) {
        const Kind kind = live.head_relation == LiveHeadRelation::Advanced ? Kind::HeadAdvanced
                          : live.head_relation == LiveHeadRelation::Rewound ? Kind::HeadRewound
                          : live.head_relation == LiveHeadRelation::Diverged ? Kind::HeadDiverged
                                                                              : Kind::ObjectMissing;
        add(kind, later_commits ? "preserve or remove post-merge work and restore the recorded result before "
                                  "recovery; merge abort --preserve keeps it"
                  : holds_merge_result(participant.state)
                      ? "preserve or remove post-merge work and restore the recorded result before recovery"
                      : "restore this repository to its recorded before commit and clean state, or abort");
    }

    const auto state = live.repository_state;
    bool index_row = true;
    if (state != git::GitRepositoryState::Clean && state != git::GitRepositoryState::Merge) {
        add(Kind::ForeignIntegrationState,
            fmt::format("finish or abort the unrelated {} operation before merge recovery", operation_word(state)));
        if (conflicted) index_row = false;
    } else if (state == git::GitRepositoryState::Merge && conflicted) {
        if (!live.native_merge) {
            add(Kind::MergeStateMissing,
                live.native_merge_error ? std::string_view(*live.native_merge_error)
                                        : std::string_view("restore the recorded native merge metadata before recovery"));
        } else if (live.native_merge->merge_head != merge_head) {
            add(Kind::MergeHeadChanged, "restore the expected MERGE_HEAD before recovery");
        }
        index_row = false;
    } else if (state == git::GitRepositoryState::Merge) {
        add(Kind::NewIntegrationState, "finish or abort the unrelated merge before merge recovery");
    } else if (conflicted) {
        add(Kind::MergeStateMissing,
            "the recorded native merge is no longer active; an exact clean before state remains abortable");
        index_row = false;
    }
    if (index_row && (live.status.staged > 0 || live.status.conflicted > 0)) {
        add(Kind::IndexModified, "restore the recorded clean index before recovery");
    }
    if (live.status.untracked > 0 || (!conflicted && live.status.unstaged > 0)) {
        add(Kind::WorktreeModified, keeps ? "preserve or remove unrelated worktree changes before recovery; merge "
                                            "abort --preserve keeps them"
                                          : "preserve or remove unrelated worktree changes before recovery");
    }

    const bool no_integration = state == git::GitRepositoryState::Clean;
    projection.conflicted = conflicted;
    projection.merge_head_matches = conflicted && state == git::GitRepositoryState::Merge && live.native_merge &&
                                    live.native_merge->merge_head == merge_head;
    projection.target_ref_at_before = live.target_branch_commit == participant.before_commit;
    projection.at_before_state = live.head_branch == participant.target_branch &&
                                 live.head_commit == participant.before_commit &&
                                 projection.target_ref_at_before && live.missing_objects.empty() && no_integration &&
                                 !live.status.dirty;
    projection.no_integration = no_integration;
    projection.clean = !live.status.dirty;
    projection.resolution_pending = conflicted && (live.status.conflicted > 0 || live.status.unstaged > 0);
    projection.live_head = live.head_commit;
    if (live.native_merge) projection.conflict_paths = live.native_merge->conflicts;
    return projection;
}

MergeParticipantObservation observation_from_projection(const MergeParticipantRecord& participant,
                                                        DriftProjection projection) {
    MergeParticipantObservation observation;
    const std::vector<Kind> kinds = kinds_of(projection.drift);
    const bool no_rows = projection.drift.empty();

    observation.continue_blockers = kinds;
    if (projection.conflicted) {
        if (projection.resolution_pending) add_kind_once(observation.continue_blockers, Kind::IndexModified);
        observation.continue_ready = no_rows && projection.merge_head_matches && !projection.resolution_pending;
    } else {
        observation.continue_ready = no_rows && projection.no_integration && projection.clean;
    }

    const auto exact = [&](bool ready_at_before, bool otherwise) {
        if (ready_at_before) {
            set_ready(observation.exact_blockers, observation.exact_ready);
        } else {
            observation.exact_blockers = kinds;
            observation.exact_ready = otherwise;
        }
    };
    const bool settled_clean = no_rows && projection.no_integration && projection.clean;
    switch (participant.state) {
        case ParticipantState::UpToDate:
        case ParticipantState::Unattempted: exact(true, true); break;
        case ParticipantState::Planned:
        case ParticipantState::Failed: exact(projection.at_before_state, false); break;
        case ParticipantState::FastForwarded:
        case ParticipantState::Merged:
        case ParticipantState::Continued: exact(projection.at_before_state, settled_clean); break;
        case ParticipantState::Conflicted:
            exact(projection.at_before_state, no_rows && projection.merge_head_matches);
            break;
        case ParticipantState::Aborted:
        case ParticipantState::RolledBack: exact(projection.target_ref_at_before, settled_clean); break;
    }

    observation.conflict_paths = std::move(projection.conflict_paths);
    observation.drift = std::move(projection.drift);
    observation.live_head = std::move(projection.live_head);
    return observation;
}

MergeParticipantObservation classify_participant(std::string_view target_id, const MergeParticipantRecord& participant,
                                                 const ParticipantLiveState& live) {
    return observation_from_projection(participant, project_participant_drift(target_id, participant, live));
}

void apply_conflict_validation(std::string_view target_id, const MergeParticipantRecord& participant,
                               const ParticipantLiveState& live, const std::optional<std::string>& index_mismatch,
                               const std::optional<std::string>& unfinished_resolution,
                               MergeParticipantObservation& observation) {
    if (index_mismatch) {
        observation.drift.push_back(participant_drift(
            Kind::IndexModified, target_id, participant, &live,
            fmt::format("restore the recorded merge index and worktree before recovery ({})", *index_mismatch)));
        block_with(observation.continue_blockers, observation.continue_ready, Kind::IndexModified);
        block_with(observation.exact_blockers, observation.exact_ready, Kind::IndexModified);
    }
    if (unfinished_resolution) {
        observation.drift.push_back(
            participant_drift(Kind::IndexModified, target_id, participant, &live,
                              fmt::format("finish staging the recorded merge resolution ({})", *unfinished_resolution)));
        block_with(observation.continue_blockers, observation.continue_ready, Kind::IndexModified);
    }
}

void apply_pending_observation(const MergeParticipantRecord& participant,
                               const PendingActionReconciliation& reconciliation,
                               MergeParticipantObservation& observation) {
    using Outcome = model::status::PendingActionOutcome;
    using Reconciliation = PendingActionReconciliation;
    const auto kind = participant.pending_action ? participant.pending_action->kind
                                                 : model::common::PendingMergeActionKind::VerifyUpToDate;
    model::status::PendingActionObservation pending{std::nullopt, kind, Outcome::Blocked};

    if (std::holds_alternative<Reconciliation::RetryPoint>(reconciliation.outcome)) {
        pending.message = "live repository exactly matches the pending action's retry point";
        pending.outcome = Outcome::RetryPointMatched;
        set_ready(observation.continue_blockers, observation.continue_ready);
        if (kind == model::common::PendingMergeActionKind::ResolveConflict) {
            observation.exact_blockers = {Kind::IndexModified};
            observation.exact_ready = false;
        } else {
            observation.drift.clear();
            set_ready(observation.exact_blockers, observation.exact_ready);
        }
    } else if (const auto* conflict = std::get_if<Reconciliation::ExpectedConflict>(&reconciliation.outcome)) {
        pending.message = "pending true merge reached its exact expected native conflict";
        pending.outcome = Outcome::ExpectedConflictReached;
        observation.conflict_paths = conflict->conflict_paths;
        observation.drift.clear();
        observation.continue_blockers = {Kind::IndexModified};
        observation.continue_ready = false;
        set_ready(observation.exact_blockers, observation.exact_ready);
    } else if (const auto* completed = std::get_if<Reconciliation::CompletedExactly>(&reconciliation.outcome)) {
        pending.message = "pending action completed exactly and can be adopted durably";
        pending.outcome = Outcome::CompletedExactly;
        observation.live_head = completed->commit;
        observation.drift.clear();
        set_ready(observation.continue_blockers, observation.continue_ready);
        set_ready(observation.exact_blockers, observation.exact_ready);
    } else {
        const auto& mismatch = std::get<Reconciliation::Mismatch>(reconciliation.outcome);
        for (const auto& row : mismatch.drift) {
            const bool known = std::ranges::any_of(observation.drift, [&](const auto& have) { return have.kind == row.kind; });
            if (!known) observation.drift.push_back(row);
        }
        // The blockers name every kind the rows now hold, each once.
        for (const auto& row : observation.drift) {
            add_kind_once(observation.continue_blockers, row.kind);
            add_kind_once(observation.exact_blockers, row.kind);
        }
        observation.continue_ready = false;
        observation.exact_ready = false;
        pending.message = mismatch.reason;
    }
    observation.pending = std::move(pending);
}

MergeParticipantObservation missing_repository_observation(std::string_view target_id,
                                                           const MergeParticipantRecord& participant) {
    const auto row = [&](Kind kind, std::string message) {
        ParticipantDrift drift;
        drift.kind = kind;
        drift.message = std::move(message);
        drift.expected_branch = participant.target_branch;
        drift.expected_head = participant.before_commit;
        drift.expected_merge_head = participant.expected_merge_head;
        return drift;
    };
    MergeParticipantObservation observation;
    observation.drift.push_back(
        row(Kind::RepositoryMissing, fmt::format("participant '{}' at '{}' is missing; restore it at the recorded path "
                                                 "before recovery",
                                                 target_id, participant.path)));
    const bool pending = participant.pending_action.has_value();
    if (pending) {
        observation.drift.push_back(row(Kind::PendingActionAmbiguous,
                                        fmt::format("participant '{}' at '{}': pending action cannot be reconciled "
                                                    "because the repository is missing",
                                                    target_id, participant.path)));
    }
    observation.continue_blockers = {Kind::RepositoryMissing};
    observation.continue_ready = false;
    const bool nothing_to_restore =
        participant.state == ParticipantState::UpToDate || participant.state == ParticipantState::Unattempted;
    if (!pending && nothing_to_restore) {
        set_ready(observation.exact_blockers, observation.exact_ready);
    } else {
        observation.exact_blockers = {Kind::RepositoryMissing};
        observation.exact_ready = false;
    }
    if (pending) {
        observation.pending = model::status::PendingActionObservation{
            "recorded participant repository is missing", participant.pending_action->kind,
            model::status::PendingActionOutcome::Blocked};
    }
    return observation;
}

void apply_exact_root_finalization_override(MergeParticipantObservation& observation) {
    observation.conflict_paths.clear();
    observation.drift.clear();
    set_ready(observation.continue_blockers, observation.continue_ready);
    set_ready(observation.exact_blockers, observation.exact_ready);
}

Result<void> normalize_interrupted_root_rollback(const open_record::MergeStatusRecordView& view,
                                                 std::map<std::string, MergeParticipantObservation>& observations,
                                                 std::vector<OperationDrift>& operation_drift) {
    const MergeParticipantRecord* root = QOV_TRY(view.selected_root_participant());
    if (!root) {
        return fail(ErrorCode::MergeRecordUnreadable, "root evidence exists without a durable root participant");
    }
    const auto found = observations.find(std::string(qov_core::model::root_member_id));
    if (found == observations.end()) {
        return fail(ErrorCode::MergeRecordUnreadable, "root evidence exists without a root status observation");
    }
    std::erase_if(operation_drift,
                  [](const OperationDrift& row) { return row.kind == OperationDriftKind::RootCandidateStateChanged; });
    auto& observation = found->second;
    observation.live_head = root->resulting_commit;
    observation.conflict_paths.clear();
    observation.drift.clear();
    set_ready(observation.exact_blockers, observation.exact_ready);
    return {};
}

void push_operation_drift(std::vector<OperationDrift>& rows, OperationDriftKind kind, std::string message) {
    if (std::ranges::any_of(rows, [&](const OperationDrift& row) { return row.kind == kind; })) return;
    rows.push_back(OperationDrift{kind, std::move(message)});
}

void compare_digest(const filesystem::FileSystem& fs, const std::filesystem::path& root, std::string_view relative,
                    std::string_view expected_sha256, OperationDriftKind kind, std::vector<OperationDrift>& rows) {
    const auto bytes = fs.read(root / relative);
    if (bytes && qov_core::model::hex_digest(qov_core::model::sha256(*bytes)) == expected_sha256) return;
    push_operation_drift(rows, kind, fmt::format("workspace artifact '{}' changed from the recorded merge baseline", relative));
}

}  // namespace qov_core::workspace_ops::merge::status
