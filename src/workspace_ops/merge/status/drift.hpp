#pragma once

// How status judges one participant: the drift rows that compare its record with its live
// repository, the continue and exact-state verdicts drawn from them, how a pending action's
// reconciliation or a native merge's validation amends them, and the operation drift rows of the
// workspace root. Status never repairs: every difference becomes a row or a verdict. Pure, except
// compare_digest, which reads one file.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/file_system.hpp"
#include "model/result.hpp"
#include "workspace_ops/merge/model/common/participant.hpp"
#include "workspace_ops/merge/model/status.hpp"
#include "workspace_ops/merge/open_record/open_v1_record.hpp"
#include "workspace_ops/merge/status/live_state.hpp"

namespace qov_core::workspace_ops::merge::status {

using model::common::MergeParticipantRecord;
using model::common::OperationDrift;
using model::common::OperationDriftKind;
using model::common::ParticipantDrift;
using model::common::ParticipantDriftKind;
using model::status::MergeParticipantObservation;

// The commit the participant's target ref is expected at: its before commit until it settled
// with a result (planned, conflicted, failed, unattempted, aborted, rolled back), else its
// resulting commit; MergeRecordUnreadable "merge participant '{}' has no resulting commit" (the
// participant's path) when that is missing.
Result<std::string> expected_head(const MergeParticipantRecord& participant);

// The way out, losing nothing, of a participant that has left the checkout the merge expects of
// it, for a refusal of merge `command` ("continue", "abort"): its changes go to a stash, its HEAD
// onto a branch the user names, and its target branch is checked out at its expected head, after
// which the command runs again. A conflicted participant cannot be stashed: its way out keeps any
// commit on a branch and moves its untracked files out of it, or keeps a staged resolution by
// continuing.
std::string way_out(const std::filesystem::path& root, const MergeParticipantRecord& participant,
                    std::string_view command);

// One drift row: "participant '{target}' at '{path}': {text}", the recorded branch, expected head
// and expected merge head, and the live branch, HEAD and MERGE_HEAD when there is a live state.
ParticipantDrift participant_drift(ParticipantDriftKind kind, std::string_view target_id,
                                   const MergeParticipantRecord& participant, const ParticipantLiveState* live,
                                   std::string_view text);

// The intermediate comparison of one participant with its live state.
struct DriftProjection {
    std::vector<std::string> conflict_paths;
    std::vector<ParticipantDrift> drift;
    std::optional<std::string> live_head;
    bool conflicted = false;          // recorded as conflicted
    bool merge_head_matches = false;  // a conflicted participant's live merge has the expected MERGE_HEAD
    bool at_before_state = false;     // on the target branch at the before commit, quiet and clean
    bool target_ref_at_before = false;
    bool no_integration = false;
    bool clean = false;
    bool resolution_pending = false;  // conflicted, with conflicted or unstaged paths left
};

DriftProjection project_participant_drift(std::string_view target_id, const MergeParticipantRecord& participant,
                                          const ParticipantLiveState& live);
MergeParticipantObservation observation_from_projection(const MergeParticipantRecord& participant,
                                                        DriftProjection projection);
// Both of the above.
MergeParticipantObservation classify_participant(std::string_view target_id, const MergeParticipantRecord& participant,
                                                 const ParticipantLiveState& live);

// The results of the native merge's abort check (`index_mismatch`) and resolution check
// (`unfinished_resolution`): the failing check's message, none when it passed or did not run.
void apply_conflict_validation(std::string_view target_id, const MergeParticipantRecord& participant,
                               const ParticipantLiveState& live, const std::optional<std::string>& index_mismatch,
                               const std::optional<std::string>& unfinished_resolution,
                               MergeParticipantObservation& observation);

// Only for a participant with a pending action.
void apply_pending_observation(const MergeParticipantRecord& participant,
                               const PendingActionReconciliation& reconciliation,
                               MergeParticipantObservation& observation);

// The observation of a participant whose repository is not there.
MergeParticipantObservation missing_repository_observation(std::string_view target_id,
                                                           const MergeParticipantRecord& participant);

// The root evidence proves the root's finalization exact: nothing of the root is drift.
void apply_exact_root_finalization_override(MergeParticipantObservation& observation);

// The root's publication evidence was rolled back exactly and the rollback was interrupted: the
// root stands at its recorded result, which is no drift.
Result<void> normalize_interrupted_root_rollback(const open_record::MergeStatusRecordView& view,
                                                 std::map<std::string, MergeParticipantObservation>& observations,
                                                 std::vector<OperationDrift>& operation_drift);

// Adds the row unless a row of that kind is already there.
void push_operation_drift(std::vector<OperationDrift>& rows, OperationDriftKind kind, std::string message);

// Compares the SHA-256 of the file `relative` below the root with `expected_sha256` (lower-case
// hex); a difference, or a file that cannot be read, adds "workspace artifact '{}' changed from
// the recorded merge baseline" of `kind`.
void compare_digest(const filesystem::FileSystem& fs, const std::filesystem::path& root, std::string_view relative,
                    std::string_view expected_sha256, OperationDriftKind kind, std::vector<OperationDrift>& rows);

}  // namespace qov_core::workspace_ops::merge::status
