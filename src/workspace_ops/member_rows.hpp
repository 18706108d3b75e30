#pragma once

// The member rows that the membership commands (repository create, add, sync, clone, attach,
// detach, init from sources) answer with, their warning events, and the remotes of a checkout
// in manifest form.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "artifact/manifest.hpp"
#include "artifact/resolved_member.hpp"
#include "git/types.hpp"
#include "operation/event_emitter.hpp"
#include "protocol/messages/envelope.hpp"

namespace qov_core::workspace_ops::member_rows {

// A row's identity and status: a Git member (or the root) as every command's rows begin.
protocol::messages::MemberResponse git_row(std::string member_id, std::string member_path,
                                            protocol::messages::MemberStatus status,
                                            protocol::messages::TargetKind target_kind);

// The dry-run row of a member a command would change: always a git member, status planned,
// with the planned change's kind and detail.
protocol::messages::MemberResponse planned_member(std::string member_id, std::string member_path,
                                                   protocol::messages::PlannedChangeKind kind, std::string detail);

// The row of a member a command has changed: identity from the manifest, the protocol view of
// its lock row, and how its observed HEAD and status stand against that row.
protocol::messages::MemberResponse ok_member(const artifact::ManifestMember& member,
                                              const artifact::ResolvedMemberArtifact& lock_row,
                                              const git::GitHeadState& head, const git::GitStatus& status,
                                              protocol::messages::MemberStatus row_status);

// The progress interval an event-sending membership command gives its emitter: the policy's,
// else none (-1).
std::int64_t progress_interval(const std::optional<protocol::messages::OperationPolicy>& policy);

// One warning event (kind 4, level 2) about the member; a finding, not a failure.
void emit_warning(operation::eventemitter::EventEmitter& emitter, const artifact::ManifestMember& member,
                  std::string text);

// The configured remotes in manifest form, in their order: fetch URL (empty when none), fetch
// and push both on. The push URL is not recorded.
std::vector<artifact::RemoteArtifact> observed_remotes(const std::vector<git::GitRemote>& remotes);

}  // namespace qov_core::workspace_ops::member_rows
