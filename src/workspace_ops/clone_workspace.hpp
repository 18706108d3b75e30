#pragma once

// Clone workspace: a complete workspace on this machine from the URL of an existing workspace's
// root repository. The root is cloned first, then every selected member is brought to the state
// the cloned lock records, exactly as materialize to the lock does. Nothing of the new workspace
// exists when it starts, so it takes neither the mutation guard nor the mutator lease. What was
// cloned stays on disk when a later step fails; a second run into the same directory is then
// refused because the manifest is there.

#include <filesystem>
#include <string>

#include "operation/operation.hpp"
#include "git/url_scheme.hpp"
#include "model/result.hpp"
#include "operation/event_emitter.hpp"
#include "operation/event_sink.hpp"
#include "operation/operation_context.hpp"
#include "protocol/messages/envelope.hpp"
#include "protocol/messages/lifecycle.hpp"
#include "workspace_ops/url_scheme_state.hpp"

namespace qov_core::workspace_ops::handle_materialize {

// The member id that labels the root in the events of its clone.
inline constexpr std::string_view workspace_root_event_id = "workspace_root";

Result<protocol::messages::CloneWorkspaceResponse> handle_clone_workspace_request(
    const operation::Operation& operation, protocol::messages::CloneWorkspaceRequest request);

// The root clone and the materialization, with the operation's backend bound to the request's
// transport options and `request.url` the URL to clone.
Result<protocol::messages::ResponseEnvelope> clone_workspace_with_emitter(
    const operation::Operation& operation, const protocol::messages::CloneWorkspaceRequest& request,
    const std::filesystem::path& target, operation::eventemitter::EventEmitter& emitter,
    const url_scheme_state::ResolvedUrlScheme& scheme, const git::UrlResolution& root_url);

}  // namespace qov_core::workspace_ops::handle_materialize
