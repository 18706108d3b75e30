#pragma once

// The stash answer: one member row per repository acted on, and the protocol form of the bundle
// records.

#include <optional>
#include <string>
#include <vector>

#include "model/error.hpp"
#include "operation/operation_context.hpp"
#include "protocol/generated/git_mutation.hpp"
#include "stash/bundle.hpp"
#include "workspace_ops/handle_stash/shared.hpp"

namespace qov_core::workspace_ops::handle_stash::projection {

namespace gen = protocol::generated;

gen::MemberResponse stash_target_response(std::string target_id, std::string member_path, gen::TargetKind target_kind,
                                          gen::MemberStatus status, const std::optional<ModelError>& error);
gen::MemberResponse stash_member_response(const shared::StashMemberPlan& plan, gen::MemberStatus status,
                                          const std::optional<ModelError>& error);
std::vector<gen::MemberResponse> planned_member_responses(const std::vector<shared::StashMemberPlan>& plans);

// Ok without a failed row; with one, Partial when another row was done, else Failed.
gen::AggregateStatus aggregate_from_members(const std::vector<gen::MemberResponse>& rows);

gen::StashBundle project_bundle(const stash::StashBundle& bundle);
gen::StashBundleMember project_member(const stash::StashBundleMember& member);
gen::StashWarning project_warning(const stash::StashWarning& warning);
gen::StashDrift project_drift(const stash::StashDrift& drift);

gen::StashResponse stash_response(const operation::OperationContext& context, gen::AggregateStatus status,
                                  std::vector<gen::MemberResponse> rows, std::vector<gen::StashBundle> bundles);

}  // namespace qov_core::workspace_ops::handle_stash::projection
