/*
 * Turns stash plans and recorded bundles into the messages sent back to the caller. Rows come from
 * stash_target_response, directly or through a plan; aggregate_from_members sums up their
 * statuses, and project_bundle copies a bundle together with its members, warnings and drift.
 * stash_response joins rows and bundles under one envelope. The functions share no state.
 */
#include "workspace_ops/handle_stash/projection.hpp"

#include <algorithm>

#include "workspace_ops/preamble_records.hpp"

namespace qov_core::workspace_ops::handle_stash::projection {

// Status and error are independent inputs: an error does not turn the row into a failed one, so
// the caller must pass a status that fits.
msg::MemberResponse stash_target_response(std::string target_id, std::string member_path, msg::TargetKind target_kind,
                                          msg::MemberStatus status, const std::optional<ModelError>& error) {
    msg::MemberResponse row;
    row.member_id = std::move(target_id);
    row.member_path = std::move(member_path);
    row.source_kind = msg::SourceKind::git;
    row.status = status;
    row.target_kind = target_kind;
    if (error) {
        msg::QovError wire;
        wire.code = error->code;
        wire.message = error->message;
        // Read back from the row, because the parameters were moved into it above and no longer
        // hold their text.
        wire.member_id = row.member_id;
        wire.member_path = row.member_path;
        wire.target_kind = target_kind;
        row.error = std::move(wire);
    }
    return row;
}

msg::MemberResponse stash_member_response(const shared::StashMemberPlan& plan, msg::MemberStatus status,
                                          const std::optional<ModelError>& error) {
    return stash_target_response(plan.target_id, plan.member_path, plan.target_kind, status, error);
}

// One row for each plan, in plan order and without errors. Since none is failed,
// aggregate_from_members gives Ok for such a list.
std::vector<msg::MemberResponse> planned_member_responses(const std::vector<shared::StashMemberPlan>& plans) {
    std::vector<msg::MemberResponse> rows;
    rows.reserve(plans.size());
    for (const auto& plan : plans) rows.push_back(stash_member_response(plan, msg::MemberStatus::planned, std::nullopt));
    return rows;
}

// Only ok and failed rows decide. One ok and one failed give Partial; one failed and one planned
// give Failed, since nothing succeeded; an empty list gives Ok.
msg::AggregateStatus aggregate_from_members(const std::vector<msg::MemberResponse>& rows) {
    const auto has = [&](msg::MemberStatus status) {
        return std::ranges::any_of(rows, [&](const msg::MemberResponse& row) { return row.status == status; });
    };
    if (!has(msg::MemberStatus::failed)) return msg::AggregateStatus::Ok;
    return has(msg::MemberStatus::ok) ? msg::AggregateStatus::Partial : msg::AggregateStatus::Failed;
}

msg::StashBundle project_bundle(const stash::StashBundle& bundle) {
    msg::StashBundle out;
    out.schema = bundle.schema;
    out.workspace_id = bundle.workspace_id;
    out.stash_id = bundle.stash_id;
    out.created_at = bundle.created_at;
    out.message_suffix = bundle.message_suffix;
    out.include_untracked = bundle.include_untracked;
    out.include_ignored = bundle.include_ignored;
    // Members, warnings and drift keep the order they have in the record.
    for (const auto& member : bundle.members) out.members.push_back(project_member(member));
    for (const auto& warning : bundle.warnings) out.warnings.push_back(project_warning(warning));
    for (const auto& drift : bundle.drift) out.drift.push_back(project_drift(drift));
    out.selected_members = bundle.selected_members;
    return out;
}

msg::StashBundleMember project_member(const stash::StashBundleMember& member) {
    msg::StashBundleMember out;
    out.member_id = member.member_id;
    out.path = member.path;
    // The record's states and the wire's share their numbers.
    out.participation = static_cast<msg::StashParticipation>(static_cast<int>(member.participation));
    // The casts check nothing: a state added or moved in one enumeration but not in the other
    // would still compile and send the wrong state.
    out.push_lifecycle = static_cast<msg::StashPushLifecycle>(static_cast<int>(member.push_lifecycle));
    out.restore_state = static_cast<msg::StashRestoreState>(static_cast<int>(member.restore_state));
    out.branch_before = member.branch_before;
    out.head_before = member.head_before;
    out.full_stash_message = member.full_stash_message;
    // Filled by position, so the order staged, unstaged, untracked, ignored must match the fields
    // of the wire type; swapped counts could go unnoticed.
    out.dirty_summary = msg::StashDirtySummary{member.dirty_summary.staged, member.dirty_summary.unstaged,
                                               member.dirty_summary.untracked, member.dirty_summary.ignored};
    out.native_stash_object_id = member.native_stash_object_id;
    out.native_stash_display_ref = member.native_stash_display_ref;
    // Left unset when the record holds no error, so a reader can tell "no error" from one with an
    // empty message.
    if (member.error) out.error = msg::StashErrorDetail{member.error->code, member.error->message};
    return out;
}

// Also filled by position: code, then message, then member id, as in project_drift.
msg::StashWarning project_warning(const stash::StashWarning& warning) {
    return msg::StashWarning{warning.code, warning.message, warning.member_id};
}

msg::StashDrift project_drift(const stash::StashDrift& drift) {
    return msg::StashDrift{drift.code, drift.message, drift.member_id};
}

// Takes rows and bundles by value and moves them on, so a caller that is done with its lists can
// move them in without a copy. The status is used as given and is not checked against the rows.
msg::StashResponse stash_response(const operation::OperationContext& context, msg::AggregateStatus status,
                                  std::vector<msg::MemberResponse> rows, std::vector<msg::StashBundle> bundles) {
    return msg::StashResponse{preamble_records::response_envelope(context, status, std::move(rows)),
                              std::move(bundles)};
}

}  // namespace qov_core::workspace_ops::handle_stash::projection
