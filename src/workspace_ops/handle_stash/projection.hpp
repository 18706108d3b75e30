#pragma once

// The stash answer: one member row per repository acted on, and the protocol form of the bundle
// records.

#include <optional>
#include <string>
#include <vector>

#include "model/error.hpp"
#include "operation/operation_context.hpp"
#include "protocol/messages/git_mutation.hpp"
#include "stash/bundle.hpp"
#include "workspace_ops/handle_stash/shared.hpp"

namespace qov_core::workspace_ops::handle_stash::projection {

namespace msg = protocol::messages;

msg::MemberResponse stash_target_response(std::string target_id, std::string member_path, msg::TargetKind target_kind,
                                          msg::MemberStatus status, const std::optional<ModelError>& error);
msg::MemberResponse stash_member_response(const shared::StashMemberPlan& plan, msg::MemberStatus status,
                                          const std::optional<ModelError>& error);
std::vector<msg::MemberResponse> planned_member_responses(const std::vector<shared::StashMemberPlan>& plans);

// Ok without a failed row; with one, Partial when another row was done, else Failed.
msg::AggregateStatus aggregate_from_members(const std::vector<msg::MemberResponse>& rows);

msg::StashBundle project_bundle(const stash::StashBundle& bundle);
msg::StashBundleMember project_member(const stash::StashBundleMember& member);
msg::StashWarning project_warning(const stash::StashWarning& warning);
msg::StashDrift project_drift(const stash::StashDrift& drift);

msg::StashResponse stash_response(const operation::OperationContext& context, msg::AggregateStatus status,
                                  std::vector<msg::MemberResponse> rows, std::vector<msg::StashBundle> bundles);

}  // namespace qov_core::workspace_ops::handle_stash::projection
