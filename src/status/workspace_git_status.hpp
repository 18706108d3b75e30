#pragma once

#include <optional>
#include <string>
#include <vector>

#include "git/types.hpp"
#include "protocol/messages/status.hpp"
#include "status/reports.hpp"

namespace qov_core::status {

// How a member's changed files are named for display: relative to the member, or to the
// workspace root.
enum class PathStyle { Repository, Workspace };

std::vector<protocol::messages::GitFileChange> report_file_changes(const protocol::messages::MemberResponse& row,
                                                                    const git::GitStatus& status, PathStyle style);

// The root's entries; the path style does not apply to the root.
std::vector<protocol::messages::WorkspaceRootFileChange> root_file_changes(const git::GitStatus& status);

protocol::messages::GitMemberBranchStatus report_branch_status(const protocol::messages::MemberResponse& row,
                                                                const git::GitHeadState& head);

protocol::messages::WorkspaceRootGitStatus root_git_status(const status_member::RootStatusReport& root);

// The workspace part of the answer. Files and branch information are computed only when asked
// for; the clean flag always reflects every report and the root.
protocol::messages::WorkspaceGitStatus workspace_git_status(
    const std::optional<status_member::RootStatusReport>& root,
    const std::vector<status_member::StatusMemberReport>& reports, bool include_files, bool include_branches,
    PathStyle style);

// Failed beats refused beats dirty; only member rows count, so a dirty root, lock differences
// and members that are not there leave the answer Ok.
protocol::messages::AggregateStatus aggregate_status(const std::vector<protocol::messages::MemberResponse>& rows);

}  // namespace qov_core::status
