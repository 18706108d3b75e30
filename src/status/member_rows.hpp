#pragma once

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "git/types.hpp"
#include "model/error.hpp"
#include "protocol/messages/envelope.hpp"
#include "status/reports.hpp"

namespace qov_core::status {

// The row of a member that was refused or whose observation failed; the error's detail stays
// out of the answer.
status_member::StatusMemberReport member_error(const artifact::ManifestMember& member,
                                               protocol::messages::SourceKind source_kind,
                                               const ModelError& error,
                                               protocol::messages::MemberStatus member_status);

// The row of a member whose directory holds no repository: what the lock expects of it, since
// nothing could be observed.
status_member::StatusMemberReport member_not_materialized(const artifact::ManifestMember& member,
                                                          protocol::messages::SourceKind source_kind,
                                                          const artifact::LockArtifact* lock);

// The member's observed HEAD and status as a protocol row; ignored and conflicted counts are
// not carried.
protocol::messages::GitStatus protocol_git_status(const artifact::ManifestMember& member,
                                                   const git::GitHeadState& head, const git::GitStatus& status);

}  // namespace qov_core::status
