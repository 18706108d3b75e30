#pragma once

// The selected targets of a workspace as listing rows: what `ls` shows and the directories in
// which the front end runs a `forall` command. Read-only: no guard, no lock, nothing written.

#include <filesystem>
#include <string>
#include <vector>

#include "model/result.hpp"
#include "operation/operation.hpp"
#include "protocol/messages/lifecycle.hpp"
#include "protocol/messages/request_meta.hpp"

namespace qov_core::workspace_ops::target_listing {

// One row per resolved target, in target order. A member is listed when its lock row records
// it as materialized, or, with `include_unmaterialized`, in any case (then marked so).
// The targets are those of the operation's action kind.
Result<std::vector<protocol::messages::MemberEntry>> target_entries(const operation::Operation& operation,
                                                                     const protocol::messages::RequestMeta& meta,
                                                                     bool include_unmaterialized);

Result<protocol::messages::LsResponse> resolve_forall_targets(const operation::Operation& operation,
                                                               const protocol::messages::LsRequest& request);

}  // namespace qov_core::workspace_ops::target_listing
