#pragma once

#include <filesystem>
#include <optional>

#include "git/repository.hpp"
#include "model/result.hpp"
#include "operation/operation.hpp"
#include "protocol/messages/status.hpp"
#include "status/reports.hpp"

namespace qov_core::status::status_member {

// The workspace root's HEAD and status, or nothing when the root is not a Git repository.
Result<std::optional<RootStatusReport>> root_status(const git::GitRepository& backend,
                                                    const std::filesystem::path& root);

// The "status" command: every selected member's Git state against the lock, the members read
// side by side on a bounded pool and answered in selection order, and the workspace part when
// the request has a mode. It only reads: no lease, no lock, no write, no event. A member's own
// failure becomes its row; everything else fails the command.
Result<protocol::messages::StatusResponse> handle_status(const operation::Operation& operation,
                                                          const protocol::messages::StatusRequest& request);

}  // namespace qov_core::status::status_member
