/*
 * Turns reports already gathered about the workspace root and its members into the message values
 * of the status answer. workspace_git_status settles the clean flag first, then adds file changes
 * and branch information on request, and the root part whenever a root report is present. The
 * branch groups are worked out from the branch rows just built, so those rows must be complete by
 * then. aggregate_status stands apart and judges the member rows alone.
 */
#include "status/workspace_git_status.hpp"

#include <cstdint>

#include "status/branch_groups.hpp"

namespace qov_core::status {

namespace msg = protocol::messages;

namespace {

// A branch with no commit yet. A detached HEAD is never unborn, even when it carries no commit id.
bool unborn(const git::GitHeadState& head) { return !head.oid && !head.detached; }

}  // namespace

std::vector<msg::GitFileChange> report_file_changes(const msg::MemberResponse& row, const git::GitStatus& status,
                                                    PathStyle style) {
    std::vector<msg::GitFileChange> out;
    out.reserve(status.entries.size());
    for (const git::GitFileStatus& entry : status.entries) {
        msg::GitFileChange change;
        change.member_id = row.member_id;
        change.member_path = row.member_path;
        change.path = entry.path;
        if (style == PathStyle::Repository) {
            change.display_path = entry.path;
        } else if (entry.path.empty()) {
            // An empty entry path stands for the member itself; joining it would leave a trailing
            // "/", as in "libs/a/".
            change.display_path = row.member_path;
        } else {
            // Member "libs/a" with entry "src/x.c" is shown as "libs/a/src/x.c", while `path`
            // stays "src/x.c".
            change.display_path = row.member_path + "/" + entry.path;
        }
        change.index_status = entry.index_status;
        change.worktree_status = entry.worktree_status;
        // The old path of a rename keeps the repository's spelling in both styles; only
        // display_path takes the member prefix.
        change.rename_from = entry.old_path;
        out.push_back(std::move(change));
    }
    return out;
}

std::vector<msg::WorkspaceRootFileChange> root_file_changes(const git::GitStatus& status) {
    std::vector<msg::WorkspaceRootFileChange> out;
    out.reserve(status.entries.size());
    for (const git::GitFileStatus& entry : status.entries) {
        msg::WorkspaceRootFileChange change;
        change.path = entry.path;
        change.display_path = entry.path;
        change.index_status = entry.index_status;
        change.worktree_status = entry.worktree_status;
        change.rename_from = entry.old_path;
        out.push_back(std::move(change));
    }
    return out;
}

msg::GitMemberBranchStatus report_branch_status(const msg::MemberResponse& row, const git::GitHeadState& head) {
    msg::GitMemberBranchStatus out;
    out.member_id = row.member_id;
    out.member_path = row.member_path;
    out.label = branch_label(head);
    out.branch = head.branch;
    out.detached = head.detached;
    out.unborn = unborn(head);
    out.commit = head.oid;
    return out;
}

msg::WorkspaceRootGitStatus root_git_status(const status_member::RootStatusReport& root) {
    msg::WorkspaceRootGitStatus out;
    out.branch = root.head.branch;
    out.detached = root.head.detached;
    out.commit = root.head.oid;
    out.staged = static_cast<std::int64_t>(root.status.staged);
    out.unstaged = static_cast<std::int64_t>(root.status.unstaged);
    out.untracked = static_cast<std::int64_t>(root.status.untracked);
    out.dirty = root.status.dirty;
    out.unborn = unborn(root.head);
    return out;
}

msg::WorkspaceGitStatus workspace_git_status(const std::optional<status_member::RootStatusReport>& root,
                                             const std::vector<status_member::StatusMemberReport>& reports,
                                             bool include_files, bool include_branches, PathStyle style) {
    msg::WorkspaceGitStatus out;
    // An absent root does not clear the flag, so no root and no reports together count as clean.
    out.clean = !(root && root->status.dirty);
    for (const status_member::StatusMemberReport& report : reports) {
        // A member whose state is unknown cannot vouch for a clean workspace, so a missing status
        // or a row that is not ok clears the flag just as a dirty one does.
        if (report.row.status != msg::MemberStatus::ok || !report.status || report.status->dirty) out.clean = false;
    }

    if (include_files) {
        if (root) out.root_files = root_file_changes(root->status);
        for (const status_member::StatusMemberReport& report : reports) {
            if (!report.status) continue;
            auto changes = report_file_changes(report.row, *report.status, style);
            out.files.insert(out.files.end(), std::make_move_iterator(changes.begin()),
                             std::make_move_iterator(changes.end()));
        }
    }

    if (include_branches) {
        for (const status_member::StatusMemberReport& report : reports) {
            // A report without a HEAD gets no row, and so takes no part in the grouping below.
            if (report.head) out.member_branches.push_back(report_branch_status(report.row, *report.head));
        }
        BranchGroups grouped = branch_groups_and_differences(out.member_branches);
        out.branch_groups = std::move(grouped.groups);
        out.branch_differences = std::move(grouped.differences);
    }

    if (root) out.root = root_git_status(*root);
    return out;
}

msg::AggregateStatus aggregate_status(const std::vector<msg::MemberResponse>& rows) {
    bool refused = false;
    bool dirty = false;
    for (const msg::MemberResponse& row : rows) {
        // Nothing outranks a failure, so it ends the scan at once. The other two are only noted,
        // since a later row may still outrank them: dirty, rejected, failed gives Failed, and
        // without the last row Rejected.
        if (row.status == msg::MemberStatus::failed) return msg::AggregateStatus::Failed;
        if (row.status == msg::MemberStatus::rejected) refused = true;
        if (row.git_status && row.git_status->dirty) dirty = true;
    }
    if (refused) return msg::AggregateStatus::Rejected;
    return dirty ? msg::AggregateStatus::Dirty : msg::AggregateStatus::Ok;
}

}  // namespace qov_core::status
