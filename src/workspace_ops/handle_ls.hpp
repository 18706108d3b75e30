#pragma once

#include <filesystem>
#include <string>

#include "model/result.hpp"
#include "operation/operation.hpp"
#include "protocol/generated/lifecycle.hpp"

namespace qov_core::workspace_ops::handle_ls {

// Lists the selected targets of the workspace (by default the materialized active members).
Result<protocol::generated::LsResponse> handle_ls(const operation::Operation& operation,
                                                  const protocol::generated::LsRequest& request);

}  // namespace qov_core::workspace_ops::handle_ls
