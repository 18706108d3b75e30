#pragma once

// The selected targets of a workspace as listing rows: what `ls` shows and the directories in
// which the front end runs a `forall` command. Read-only: no guard, no lock, nothing written.

#include <filesystem>
#include <string>
#include <vector>

#include "model/result.hpp"
#include "protocol/messages/lifecycle.hpp"
#include "protocol/messages/request_meta.hpp"

namespace qov_core::workspace_ops::target_listing {

// One row per resolved target, in target order. A member is listed when its lock row records
// it as materialized, or, with `include_unmaterialized`, in any case (then marked so).
Result<std::vector<protocol::messages::MemberEntry>> target_entries(const std::filesystem::path& working_dir,
                                                                     const protocol::messages::RequestMeta& meta,
                                                                     bool include_unmaterialized,
                                                                     protocol::messages::ActionKind kind);

Result<protocol::messages::LsResponse> resolve_forall_targets(const std::filesystem::path& working_dir,
                                                               const protocol::messages::LsRequest& request,
                                                               std::string operation_id);

}  // namespace qov_core::workspace_ops::target_listing
