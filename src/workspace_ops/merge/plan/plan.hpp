#pragma once

// What a merge start or a dry run knows before anything is written: the operation baseline and
// one frozen plan per participant, the selected members in manifest order and the workspace root
// last. Planning only reads; every refusal carries the participant it concerns ("@root" at "."
// for the root), so nothing needs undoing.
//
// The steps here need no target selection; `plan_merge`, which reads the workspace and selects,
// sits above them (start/plan_merge.hpp).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "filesystem/file_system.hpp"
#include "git/repository.hpp"
#include "model/result.hpp"
#include "workspace_ops/merge/model/common/baseline.hpp"
#include "workspace_ops/merge/model/common/lifecycle.hpp"

namespace qov_core::workspace_ops::merge::plan {

// One participant as planning freezes it.
struct MergeParticipantPlan {
    std::string member_id;  // "@root" for the workspace root
    std::string path;       // "." for the workspace root
    std::string target_branch;
    std::string before_commit;
    std::string source_commit;
    std::vector<std::string> predicted_conflicts;  // sorted; filled only by a dry run
    std::string message;
    bool is_root = false;
    // Known at preflight for an up-to-date or fast-forward class; a true merge only after a
    // successful simulation.
    bool prediction_known = false;
    git::GitMergeClass merge_class = git::GitMergeClass::UpToDate;

    friend bool operator==(const MergeParticipantPlan&, const MergeParticipantPlan&) = default;
};

struct MergePlan {
    std::string source_ref;
    model::common::MergeBaseline baseline;
    std::vector<MergeParticipantPlan> participants;
    model::lifecycle::MergeExecutionMode mode = model::lifecycle::MergeExecutionMode::Normal;

    friend bool operator==(const MergePlan&, const MergePlan&) = default;
};

// "Merge {source_ref} into {target_branch}": the planning message, replaced when the start
// freezes the final one.
std::string planning_message(std::string_view source_ref, std::string_view target_branch);

// The error of a code and text, or an existing error, attached to the member (id and path).
ModelError member_error(const artifact::ManifestMember& member, ErrorCode code, std::string text);
ModelError member_backend_error(const artifact::ManifestMember& member, ModelError error);

// The repository a participant plan names: the workspace root itself, or root/path.
std::filesystem::path participant_repository(const std::filesystem::path& root, const MergeParticipantPlan& plan);

// The file's exact text and the lower-case hex SHA-256 of its bytes. IoError "failed to hash
// '{}': {}" when it cannot be read, ManifestInvalid "workspace artifact '{}' is not UTF-8: {}".
Result<std::pair<std::string, std::string>> file_text_and_sha256(const filesystem::FileSystem& fs,
                                                                 const std::filesystem::path& path);

// With ff_only, the first participant in plan order that needs a merge commit is refused
// (MergeValidationFailed, attached to it); other modes always pass.
Result<void> enforce_mode(model::lifecycle::MergeExecutionMode mode,
                          const std::vector<MergeParticipantPlan>& participants);

// The checks every participant shares, each giving its refusal unattached (the caller attaches
// the participant). A clean working tree ignores ignored files.
Result<void> require_clean(const git::GitRepository& git, const std::filesystem::path& repo);
Result<void> require_no_merge_in_progress(const git::GitRepository& git, const std::filesystem::path& repo);
// HEAD's branch and commit: refused when detached, then when unborn.
Result<std::pair<std::string, std::string>> require_attached_head(const git::GitHeadState& head);
// The analysis of merging source_ref into the branch, refused as drift unless the analysis and the
// branch's ref both still name HEAD's commit.
Result<git::GitMergeAnalysis> analyse_at_head(const git::GitRepository& git, const std::filesystem::path& repo,
                                              const std::string& branch, const std::string& head_commit,
                                              const std::string& source_ref);

// A participant's plan from its HEAD and the analysis, prediction not yet completed.
MergeParticipantPlan participant_plan(std::string member_id, std::string path, bool is_root,
                                      std::string_view source_ref, std::string branch, std::string head_commit,
                                      const git::GitMergeAnalysis& analysis);

// The preflight of one selected manifest member, read-only: Git member, locked and materialized
// at its manifest path, a repository there, clean, no merge in progress, an attached born HEAD
// that the analysis and the branch's ref agree on. Every refusal and backend failure carries the
// member.
Result<MergeParticipantPlan> preflight_member(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                              const std::filesystem::path& root, const artifact::LockArtifact& lock,
                                              const artifact::ManifestMember& member, const std::string& source_ref);

// The dry run's predictions: each true merge is simulated in memory. A simulation the backend
// cannot perform leaves that participant unknown; any other failure ends the pass, attached.
Result<void> complete_predictions(const git::GitRepository& git, const std::filesystem::path& root,
                                  std::vector<MergeParticipantPlan>& participants);

}  // namespace qov_core::workspace_ops::merge::plan
