#pragma once

// The membership commands that move one member in or out of the active set without creating a
// repository: repository clone (a new member cloned from a Git source), attach (an inactive
// member made active again after its checkout is shown to hold the recorded history) and detach
// (a member made inactive, its checkout left where it is).
//
// A clone that fails before the manifest names the new member removes its destination again,
// also when that was an empty directory made beforehand; once the manifest names the member its
// checkout stays. Attach and detach never change or remove a checkout.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "artifact/manifest.hpp"
#include "operation/operation.hpp"
#include "model/result.hpp"
#include "operation/event_sink.hpp"
#include "protocol/messages/envelope.hpp"
#include "protocol/messages/lifecycle.hpp"
#include "workspace/member_path.hpp"

namespace qov_core::workspace_ops::handle_repo_lifecycle {

namespace msg = protocol::messages;

// What a clone request becomes before anything is cloned.
struct SingleSourcePlan {
    std::string url;  // as resolved for the invocation
    workspace::MemberPath member_path;
    std::string member_id;
    std::string source_id;
    // The members, active or not, that already carry the source id, in manifest order.
    std::vector<std::string> sharing;
};

// Reads nothing but its arguments; the first refusal ends it.
Result<SingleSourcePlan> single_source_plan(const artifact::ManifestArtifact& manifest,
                                            const msg::CloneRepoMemberRequest& request);

Result<msg::CloneRepoMemberResponse> handle_clone_repo_member(const operation::Operation& operation,
                                                              msg::CloneRepoMemberRequest request);

Result<msg::AttachRepoMemberResponse> handle_attach_repo_member(const operation::Operation& operation,
                                                                msg::AttachRepoMemberRequest request);

Result<msg::DetachRepoMemberResponse> handle_detach_repo_member(const operation::Operation& operation,
                                                                msg::DetachRepoMemberRequest request);

// The one member id attach names; a path is refused.
Result<std::string> validate_single_attach_selector(const std::optional<msg::Selection>& selection);

// The one member id or member path detach names.
Result<std::string> validate_single_detach_selector(const std::optional<msg::Selection>& selection);

// The position of the member to detach: a "mem_" selector by id (active or not), any other by
// path (an active member first). MemberNotFound when none matches, MemberInactive when the one
// found is already detached.
Result<std::size_t> resolve_detach_member_index(const artifact::ManifestArtifact& manifest,
                                                const std::string& selector);

}  // namespace qov_core::workspace_ops::handle_repo_lifecycle
