#pragma once

#include <string>
#include <vector>

#include "git/types.hpp"
#include "protocol/messages/status.hpp"

namespace qov_core::status {

// The branch name on a branch (also an unborn one), else "unborn" without a commit, else
// "detached@" and the first 12 characters of the commit id.
std::string branch_label(const git::GitHeadState& head);

struct BranchGroups {
    std::vector<protocol::messages::GitBranchGroup> groups;            // in label byte order
    std::vector<protocol::messages::GitBranchDifference> differences;  // in group order
};

// Groups the members by label and names every group that is not on the majority label (the
// largest group; the smallest label among equally large ones).
BranchGroups branch_groups_and_differences(const std::vector<protocol::messages::GitMemberBranchStatus>& statuses);

}  // namespace qov_core::status
