#include "status/branch_groups.hpp"

#include <map>

#include <fmt/format.h>

namespace qov_core::status {

namespace msg = protocol::messages;

std::string branch_label(const git::GitHeadState& head) {
    if (!head.detached && head.branch) return *head.branch;
    if (!head.oid) return "unborn";
    return "detached@" + head.oid->substr(0, 12);
}

BranchGroups branch_groups_and_differences(const std::vector<msg::GitMemberBranchStatus>& statuses) {
    // std::string's ordering is byte order, which is the order the groups are shown in.
    std::map<std::string, msg::GitBranchGroup> by_label;
    for (const msg::GitMemberBranchStatus& status : statuses) {
        msg::GitBranchGroup& group = by_label[status.label];
        group.label = status.label;
        group.member_ids.push_back(status.member_id);
        group.member_paths.push_back(status.member_path);
    }

    BranchGroups out;
    const msg::GitBranchGroup* majority = nullptr;
    for (auto& [label, group] : by_label) {
        // Strictly larger only, so the first (smallest) label wins a tie.
        if (majority == nullptr || group.member_ids.size() > majority->member_ids.size()) majority = &group;
    }
    if (by_label.size() > 1) {
        for (const auto& [label, group] : by_label) {
            if (label == majority->label) continue;
            msg::GitBranchDifference difference;
            difference.label = label;
            difference.majority_label = majority->label;
            difference.member_ids = group.member_ids;
            difference.member_paths = group.member_paths;
            difference.message =
                fmt::format("{} differs from majority branch {}", fmt::join(group.member_paths, ", "), majority->label);
            out.differences.push_back(std::move(difference));
        }
    }
    out.groups.reserve(by_label.size());
    for (auto& [label, group] : by_label) out.groups.push_back(std::move(group));
    return out;
}

}  // namespace qov_core::status
