#pragma once

// A member's lock row against what was observed of its checkout: a pure comparison of records,
// beside the lock rows it reads so that status and the workspace commands share it, and so that
// the Git backend reads nothing of the records.

#include <vector>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "artifact/resolved_member.hpp"
#include "git/types.hpp"
#include "protocol/messages/envelope.hpp"

namespace qov_core::git {

// How a member's observed HEAD and working tree stand against its row in the lock. Status and
// the member lifecycle commands both report it in their member rows.
struct LockComparison {
    std::vector<protocol::messages::LockDifferenceReason> reasons;  // in the order they were found
    protocol::messages::LockMatchState state = protocol::messages::LockMatchState::not_observed;

    // Writes the state and the reasons into a member row; an empty reason list is written as
    // null.
    void fill(protocol::messages::MemberResponse& row) const;

    friend bool operator==(const LockComparison&, const LockComparison&) = default;
};

// Each argument may be absent (null). A row without both observations cannot be compared, so
// it says "not observed" rather than guessing.
LockComparison lock_comparison(const artifact::ResolvedMemberArtifact* lock_row, const GitHeadState* head,
                               const GitStatus* status);

// Looks the member's row up in the lock by member id; an absent lock has no row for anyone.
LockComparison lock_comparison_from_lock(const artifact::LockArtifact* lock, const artifact::ManifestMember& member,
                                         const GitHeadState* head, const GitStatus* status);

}  // namespace qov_core::git
