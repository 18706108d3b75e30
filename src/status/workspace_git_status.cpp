#include "status/workspace_git_status.hpp"

#include <cstdint>

#include "status/branch_groups.hpp"

namespace qov_core::status {

namespace gen = protocol::generated;

namespace {

bool unborn(const git::GitHeadState& head) { return !head.oid && !head.detached; }

}  // namespace

std::vector<gen::GitFileChange> report_file_changes(const gen::MemberResponse& row, const git::GitStatus& status,
                                                    PathStyle style) {
    std::vector<gen::GitFileChange> out;
    out.reserve(status.entries.size());
    for (const git::GitFileStatus& entry : status.entries) {
        gen::GitFileChange change;
        change.member_id = row.member_id;
        change.member_path = row.member_path;
        change.path = entry.path;
        if (style == PathStyle::Repository) {
            change.display_path = entry.path;
        } else if (entry.path.empty()) {
            change.display_path = row.member_path;
        } else {
            change.display_path = row.member_path + "/" + entry.path;
        }
        change.index_status = entry.index_status;
        change.worktree_status = entry.worktree_status;
        change.rename_from = entry.old_path;
        out.push_back(std::move(change));
    }
    return out;
}

std::vector<gen::WorkspaceRootFileChange> root_file_changes(const git::GitStatus& status) {
    std::vector<gen::WorkspaceRootFileChange> out;
    out.reserve(status.entries.size());
    for (const git::GitFileStatus& entry : status.entries) {
        gen::WorkspaceRootFileChange change;
        change.path = entry.path;
        change.display_path = entry.path;
        change.index_status = entry.index_status;
        change.worktree_status = entry.worktree_status;
        change.rename_from = entry.old_path;
        out.push_back(std::move(change));
    }
    return out;
}

gen::GitMemberBranchStatus report_branch_status(const gen::MemberResponse& row, const git::GitHeadState& head) {
    gen::GitMemberBranchStatus out;
    out.member_id = row.member_id;
    out.member_path = row.member_path;
    out.label = branch_label(head);
    out.branch = head.branch;
    out.detached = head.detached;
    out.unborn = unborn(head);
    out.commit = head.oid;
    return out;
}

gen::WorkspaceRootGitStatus root_git_status(const status_member::RootStatusReport& root) {
    gen::WorkspaceRootGitStatus out;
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

gen::WorkspaceGitStatus workspace_git_status(const std::optional<status_member::RootStatusReport>& root,
                                             const std::vector<status_member::StatusMemberReport>& reports,
                                             bool include_files, bool include_branches, PathStyle style) {
    gen::WorkspaceGitStatus out;
    out.clean = !(root && root->status.dirty);
    for (const status_member::StatusMemberReport& report : reports) {
        if (report.row.status != gen::MemberStatus::ok || !report.status || report.status->dirty) out.clean = false;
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
            if (report.head) out.member_branches.push_back(report_branch_status(report.row, *report.head));
        }
        BranchGroups grouped = branch_groups_and_differences(out.member_branches);
        out.branch_groups = std::move(grouped.groups);
        out.branch_differences = std::move(grouped.differences);
    }

    if (root) out.root = root_git_status(*root);
    return out;
}

gen::AggregateStatus aggregate_status(const std::vector<gen::MemberResponse>& rows) {
    bool refused = false;
    bool dirty = false;
    for (const gen::MemberResponse& row : rows) {
        if (row.status == gen::MemberStatus::failed) return gen::AggregateStatus::Failed;
        if (row.status == gen::MemberStatus::rejected) refused = true;
        if (row.git_status && row.git_status->dirty) dirty = true;
    }
    if (refused) return gen::AggregateStatus::Rejected;
    return dirty ? gen::AggregateStatus::Dirty : gen::AggregateStatus::Ok;
}

}  // namespace qov_core::status
