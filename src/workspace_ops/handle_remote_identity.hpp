#pragma once

// Per-remote SSH identities: shows, sets or clears the key file one remote name uses in each
// selected repository (the root included when named). The key lives in each repository's own
// Git configuration; no workspace file changes. Every current value is read before anything is
// written, so a refusal changes nothing; a failed write fails its row only.

#include <filesystem>
#include <string>

#include "model/result.hpp"
#include "operation/operation.hpp"
#include "protocol/messages/transport.hpp"

namespace qov_core::workspace_ops::handle_remote_identity {

Result<protocol::messages::RemoteIdentityResponse> handle_remote_identity(
    const operation::Operation& operation, protocol::messages::RemoteIdentityRequest request);

}  // namespace qov_core::workspace_ops::handle_remote_identity
