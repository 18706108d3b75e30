#pragma once

// One log request turned into the histories the streaming merge reads: filters compiled, the
// workspace found, operands parsed with the diff's grammar, targets selected, snapshot and lock
// operands checked per target, pathspecs routed, tagged requests narrowed, and every remaining
// repository opened with its start and hidden commits. A problem of one target never fails the
// request: it becomes that target's degradation. Only problems of the request as a whole (bad
// filters, workspace, operands, lock or snapshot files, selection, pathspecs, tags) are errors.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <git2.h>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "artifact/snapshot.hpp"
#include "commit_log/pathspec_routing.hpp"
#include "diff/operands.hpp"
#include "operation/commit_log/filter.hpp"
#include "operation/commit_log/history.hpp"
#include "protocol/messages/commit_log.hpp"
#include "workspace_ops/target_selection/target_selection.hpp"

namespace qov_core::commit_log::request {

using operation::commit_log::DegradationReason;
using operation::commit_log::RepositoryHistory;
using operation::commit_log::filter::CommitLogFilters;
using Operand = diff::operands::ParsedRevisionArg;

struct CommitLogHistories {
    std::vector<RepositoryHistory> histories;  // one per surviving plan, in plan order
    bool has_ranges = false;                   // some operand is A..B or A...B
    bool strict = false;                       // LogOptions asks for strict status
};

// The records are read through `fs`; `start` is the operation's start directory.
Result<CommitLogHistories> open_request_histories(const filesystem::FileSystem& fs, const std::filesystem::path& start,
                                                  const protocol::messages::LogRequest& request);

// The filters of the request's options; empty without options.
Result<CommitLogFilters> request_filters(const std::optional<protocol::messages::LogOptions>& options);

std::vector<TargetPlan> selected_plans(const std::filesystem::path& root,
                                       std::span<const workspace_ops::target_selection::SelectedTarget> targets);

// Some range names the workspace lock ("+lock") on either side; a single "+lock" is a snapshot.
bool uses_lock_endpoint(std::span<const Operand> operands);
// The snapshot ids the operands read, each once, in order of first appearance.
std::vector<std::string> snapshot_ids(std::span<const Operand> operands);

CommitLogDegradation record(const CommitLogTarget& target, DegradationReason reason,
                            std::optional<std::string> revision, std::string message);

// A member's commit in the lock or in a snapshot, or why there is none for this target.
std::variant<std::string, CommitLogDegradation> lock_commit(const CommitLogTarget& target,
                                                            const std::optional<artifact::LockArtifact>& lock);
std::variant<std::string, CommitLogDegradation> snapshot_commit(const CommitLogTarget& target, const std::string& id,
                                                                std::span<const artifact::SnapshotArtifact> snapshots);

// The first snapshot or lock operand a target cannot resolve becomes its degradation.
std::vector<TargetPlan> validate_selected_operands(std::vector<TargetPlan> plans, std::span<const Operand> operands,
                                                   std::span<const artifact::SnapshotArtifact> snapshots,
                                                   const std::optional<artifact::LockArtifact>& lock);

// Keeps the Git targets that hold every tag; a target whose tags cannot be read is kept with its
// degradation, and when only such targets remain no tag refusal is raised.
Result<std::vector<TargetPlan>> narrow_to_exact_tags(std::vector<TargetPlan> plans, std::span<const std::string> tags);

std::variant<git_oid, CommitLogDegradation> resolve_oid(git_repository& repository, const CommitLogTarget& target,
                                                        const diff::operands::Endpoint& endpoint,
                                                        std::span<const artifact::SnapshotArtifact> snapshots,
                                                        const std::optional<artifact::LockArtifact>& lock,
                                                        bool lock_allowed);

RepositoryHistory degraded_history(const CommitLogTarget& target, std::vector<std::string> pathspecs,
                                   CommitLogDegradation degradation, const CommitLogFilters& filters);

// Never fails: every problem becomes a degraded history.
RepositoryHistory open_history(TargetPlan plan, std::span<const Operand> operands,
                               std::span<const artifact::SnapshotArtifact> snapshots,
                               const std::optional<artifact::LockArtifact>& lock, const CommitLogFilters& filters);

// One history per plan, in plan order, opened side by side by at most as many workers as the
// policy lets local reads use.
std::vector<RepositoryHistory> open_histories(std::span<const TargetPlan> plans, std::span<const Operand> operands,
                                              std::span<const artifact::SnapshotArtifact> snapshots,
                                              const std::optional<artifact::LockArtifact>& lock,
                                              const CommitLogFilters& filters,
                                              const std::optional<protocol::messages::OperationPolicy>& policy);

}  // namespace qov_core::commit_log::request
