#pragma once

// What the workspace commands share once the preamble has run: the response envelope they end
// with, the lock (or an empty one), a member's observed lock row and its protocol view, and the
// time stamp of the records they write.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "filesystem/file_system.hpp"
#include "git/types.hpp"
#include "model/result.hpp"
#include "operation/operation_context.hpp"
#include "protocol/messages/envelope.hpp"

namespace qov_core::workspace_ops::preamble_records {

// The envelope of a command's answer: meta from the context, the given status and rows, no
// errors (failures travel as a ModelError instead).
protocol::messages::ResponseEnvelope response_envelope(operation::OperationContext context,
                                                        protocol::messages::AggregateStatus status,
                                                        std::vector<protocol::messages::MemberResponse> members);

// The validated lock, or an empty lock of the workspace when the lock file does not exist. A
// lock that exists but cannot be used is an error, never an empty lock.
Result<artifact::LockArtifact> read_lock_or_empty_in(const filesystem::FileSystem& fs,
                                                     const std::filesystem::path& root, std::string_view workspace_id);
Result<artifact::LockArtifact> read_lock_or_empty(const std::filesystem::path& root, std::string_view workspace_id);

// The lock row a member's checkout has now.
artifact::ResolvedMemberArtifact resolved_member(const artifact::ManifestMember& member, const git::GitHeadState& head,
                                                 const git::GitStatus& status);

// The protocol view of a member: identity and remotes from the manifest, state (and path) from
// the lock row.
protocol::messages::ResolvedMemberState protocol_state(const artifact::ManifestMember& member,
                                                        const artifact::ResolvedMemberArtifact& row);

// IoError with the failure's own text.
ModelError io_error(const filesystem::IoError& error);

// DirtyMember "member '<name>' has uncommitted changes", with the way on. A checkout cut short
// between writing the files and moving the ref leaves changes of this kind too, and only the
// user can tell them from their own work; a stash keeps either.
ModelError uncommitted_changes_error(std::string_view name);

// "unix-ms:" and the current time in milliseconds since the epoch ("unix-ms:0" before it).
std::string now_marker();

}  // namespace qov_core::workspace_ops::preamble_records
