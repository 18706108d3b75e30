#pragma once

#include <optional>

#include "git/types.hpp"
#include "protocol/messages/envelope.hpp"

namespace qov_core::status::status_member {

// One selected member's answer: its row and, only for a member that was observed, the HEAD and
// working-tree status behind it, which the workspace part reuses instead of asking Git again.
struct StatusMemberReport {
    protocol::messages::MemberResponse row;
    std::optional<git::GitStatus> status;
    std::optional<git::GitHeadState> head;
};

// The workspace root's observation; the root has no member row.
struct RootStatusReport {
    git::GitStatus status;
    git::GitHeadState head;
};

}  // namespace qov_core::status::status_member
