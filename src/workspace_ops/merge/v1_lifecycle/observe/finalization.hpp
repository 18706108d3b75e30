#pragma once

// The finalization observer: the three observations that follow the participants once all have
// settled (every participant complete, the accepted workspace, the root publication), the live
// checks every later finalization and publication observation repeats before it trusts the
// workspace root, and the verification of a merge that went to recovery while finalizing. It also
// owns the one ambiguous fact every forward observer answers with when the live workspace is
// neither the "before" nor the "after" of the step the record expects. Reads only.
//
// A refusal about the workspace root names member "@root" at path "."; one about a participant
// names the participant. Every file is read through the services' FileSystem without following a
// final symbolic link, so a link where the merge expects a file or a directory is never trusted.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filesystem/file_system.hpp"
#include "git/checkout_proof.hpp"
#include "git/repository.hpp"
#include "model/result.hpp"
#include "operation/operation_context.hpp"
#include "operation/operation_services.hpp"
#include "workspace_ops/merge/model/common/participant.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/vocabulary.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::observe::finalization {

using model::v1::MergeOperationRecordV1;
using operation::OperationServices;

// Workspace-relative paths of the root metadata.
inline constexpr std::string_view manifest_path = "qov.conf/qov.yml";
inline constexpr std::string_view lock_path = "qov.conf/qov.lock.yml";

// One expected file: a workspace-relative path and its exact text.
using ExpectedFile = std::pair<std::string, std::string>;

// ------------------------------------------------------------------ the observer

// ParticipantsComplete, Acceptance and Publication; any other kind refuses with
// MergePhaseUnsupported "v1 finalization runtime received a non-finalization observation".
Result<BoundExactObservation> observe_finalization(const OperationServices& services,
                                                   const operation::OperationContext& context,
                                                   const StoredV1Record& stored, const BoundObservationRequest& request);

// The accepted workspace frozen from the settled participants and the live root, bound as
// PreparedAcceptedWorkspace; invalid root candidate metadata becomes a drift row once
// (`root_metadata_invalid`).
Result<ExactObservationFact> acceptance(const OperationServices& services, const StoredV1Record& stored);

// The record's current state as the recovery origin, bound with ("@operation", "enter_recovery",
// "ambiguous"); a completed, aborted or recovery-required record has no new origin and is refused
// with the authority refusal "terminal/recovery state has no new ambiguity origin".
Result<ExactObservationFact> ambiguity(const StoredV1Record& stored);

// A recovery whose recorded origin is finalizing still stands on the live workspace; a drift is
// RecoveryEvidenceMismatch.
Result<void> verify_finalization_recovery_origin(const OperationServices& services, const StoredV1Record& stored);

// ------------------------------------------------------------------ live checks

// Each component of the chain, from the root, is a real directory or absent (a missing tail is
// allowed); a file or a symbolic link refuses with MergeDrift "QOV-owned path parent '{}' is not a
// real directory". "qov.conf" for the metadata; "qov.conf/markers" then ".git/info" for the
// publication.
Result<void> verify_metadata_path_parent(const filesystem::FileSystem& fs, const std::filesystem::path& root);
Result<void> verify_publication_path_parents(const filesystem::FileSystem& fs, const std::filesystem::path& root);

// Every selected participant (the root only with `include_root`) is settled successfully and its
// live repository shows exactly that: no native operation, HEAD on its branch at its result, no
// change but ignored files.
Result<void> verify_participant_outcomes(const OperationServices& services, const StoredV1Record& stored,
                                         bool include_root);

// While one lives on a thread, each full outcome check `verify_participant_outcomes` starts there
// leaves a witness of the participant behind (an inotify watch on each worktree directory, the
// index file's stat data and checksum, the repository kept open for its refs and merge state);
// under `Witnessed` a check may answer from the witness its previous check in this invocation
// left, where that still proves nothing changed, and runs in full otherwise. The observer holds
// one for the lane's first observation (full) and those up to the one before the merge completes
// (witnessed), and the publication's executor one for the check before each action (witnessed);
// every other check (the one before completion, recovery, the reverse entry) runs in full.
class WitnessedOutcomes {
  public:
    explicit WitnessedOutcomes(git::CheckoutProof proof);
    ~WitnessedOutcomes();
    WitnessedOutcomes(const WitnessedOutcomes&) = delete;
    WitnessedOutcomes& operator=(const WitnessedOutcomes&) = delete;

  private:
    std::optional<git::CheckoutProof> previous_;
};

// The root is exactly the frozen accepted input: HEAD at the accepted base, manifest and lock
// the frozen texts in the index and on disk.
Result<void> verify_accepted_root(const OperationServices& services, const StoredV1Record& stored);

// The manifest alone is the frozen text: once the evidence commit exists the lock and HEAD move.
Result<void> verify_frozen_manifest(const OperationServices& services, const StoredV1Record& stored);

// The root index holds exactly these blobs at these paths and each file on disk is a regular file
// with exactly these bytes.
Result<bool> exact_files(const filesystem::FileSystem& fs, const git::GitRepository& git,
                         const std::filesystem::path& root, const std::vector<ExpectedFile>& files);

// A regular file (a final link is not followed) with exactly these bytes; absent or another kind
// of file is false; another failure is IoError.
Result<bool> regular_file_equals(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                                 std::string_view expected);

// The text of `relative` at `commit`; AcceptanceInputDrift "selected-root result is missing '{}'"
// or "selected-root result '{}' is not UTF-8: {}" (member "@root").
Result<std::string> committed_text(const git::GitRepository& git, const std::filesystem::path& root,
                                   const std::string& commit, std::string_view relative);

// ------------------------------------------------------------------ errors

// MergeDrift naming the root, or the member.
ModelError root_drift(std::string message);
ModelError member_drift(std::string_view member_id, std::string_view path, std::string message);
// AcceptanceInputDrift "merge '{}' acceptance rejected: {}".
ModelError acceptance_error(const MergeOperationRecordV1& record, std::string_view reason);
// Names the member unless the error names one already.
ModelError attach(ModelError error, std::string_view member_id, std::string_view path);

// Invalid root candidate metadata: recorded once as an operation drift row (a Drift fact carrying
// the error); when that row is there already, the error itself.
Result<ExactObservationFact> root_metadata_invalid(const StoredV1Record& stored, ModelError error);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::observe::finalization
