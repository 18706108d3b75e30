#pragma once

// The snapshots recorded in a workspace, listed without a guard: a read command.

#include <filesystem>
#include <string>

#include "model/result.hpp"
#include "operation/operation.hpp"
#include "protocol/messages/lifecycle.hpp"

namespace qov_core::workspace_ops::handle_list_snapshots {

// One row per snapshot file in path order; any unreadable or invalid file fails the listing.
Result<protocol::messages::ListSnapshotsResponse> handle_list_snapshots(
    const operation::Operation& operation, const protocol::messages::ListSnapshotsRequest& request);

}  // namespace qov_core::workspace_ops::handle_list_snapshots
