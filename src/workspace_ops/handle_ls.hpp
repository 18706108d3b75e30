#pragma once

#include <filesystem>
#include <string>

#include "model/result.hpp"
#include "operation/operation.hpp"
#include "protocol/messages/lifecycle.hpp"

namespace qov_core::workspace_ops::handle_ls {

// Lists the selected targets of the workspace (by default the materialized active members).
Result<protocol::messages::LsResponse> handle_ls(const operation::Operation& operation,
                                                  const protocol::messages::LsRequest& request);

}  // namespace qov_core::workspace_ops::handle_ls
