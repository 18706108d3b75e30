/*
 * Decides whether a merge request may go on. validate_merge_request runs the checks that do not
 * depend on a single operation's field list first, then branches on the operation to refuse the
 * fields it does not take, using the small reject and require helpers. QOV_TRY leaves a method as
 * soon as a check fails, so the order of the lines decides which message a request with several
 * violations gets. Matching the id of an open merge is a separate check, because it needs that
 * merge's id.
 */
#include "workspace_ops/merge/request/validate.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "model/ids.hpp"
#include "model/text.hpp"
#include "workspace_ops/merge/acceptance/commit_message.hpp"

namespace qov_core::workspace_ops::merge::validate {

namespace {

namespace msg = protocol::messages;

// Fixes the code at MergeValidationFailed; the two checks below that answer with another code call
// fail directly.
std::unexpected<ModelError> refuse(std::string message) {
    return fail(ErrorCode::MergeValidationFailed, std::move(message));
}

// The policy as a merge reads it: the three behaviour flags count as set only at the value that
// asks for the behaviour (absent and the refusing value both mean "not asked"); the other fields
// count as given whenever they are present.
Result<void> check_policy(const msg::OperationPolicy& policy) {
    if (policy.partial == msg::PartialBehavior::allow) return refuse("partial merge policy is not supported");
    if (policy.destructive == msg::DestructiveBehavior::allow) {
        return refuse("merge does not support a force/destructive policy");
    }
    if (policy.unsupported_member == msg::UnsupportedMemberBehavior::skip) {
        return refuse("merge does not support skipping selected participants");
    }
    // From here on presence alone counts: a concurrency of 1 is refused just like one of 8.
    QOV_TRY(reject_policy_field("policy.sync (--sync)", policy.sync.has_value()));
    QOV_TRY(reject_policy_field("policy.remote (--remote)", policy.remote.has_value()));
    QOV_TRY(reject_policy_field("policy.concurrency (--jobs)", policy.concurrency.has_value()));
    QOV_TRY(reject_policy_field("policy.progress_min_interval_ms (--progress-interval)",
                                policy.progress_min_interval_ms.has_value()));
    return reject_policy_field("policy.max_connections_per_host (--max-per-host)",
                               policy.max_connections_per_host.has_value());
}

// The start writes the request id into the operation id of its record ("op_" and the id) and
// into the merge id, where any other character would become "_": such an id makes a record its
// own reader refuses, and two ids would share one merge id.
Result<void> require_portable_request_id(std::string_view request_id) {
    // The empty test is needed because all_of is true for an empty range and would let an empty id
    // through.
    if (!request_id.empty() && std::all_of(request_id.begin(), request_id.end(), qov_core::model::is_portable_char)) {
        return {};
    }
    return refuse(fmt::format("request id '{}' cannot name a merge: use only ASCII letters, digits, '-', '.' and '_'",
                              request_id));
}

}  // namespace

Result<void> reject_present(std::string_view field, bool present) {
    if (!present) return {};
    return refuse(fmt::format("{} is not accepted for this merge operation", field));
}

// The label names both the field and its command-line flag, as in "policy.sync (--sync)", so the
// text makes sense to either kind of caller.
Result<void> reject_policy_field(std::string_view label, bool present) {
    if (!present) return {};
    return refuse(fmt::format("merge does not accept {}", label));
}

Result<void> require_source(const std::optional<std::string>& source_ref) {
    if (source_ref && !qov_core::model::is_blank(*source_ref)) return {};
    return refuse("source_ref is required for merge start");
}

Result<void> reject_recovery_fields(const msg::MergeRequest& request) {
    QOV_TRY(reject_present("source_ref", request.source_ref.has_value()));
    QOV_TRY(reject_present("mode", request.mode.has_value()));
    QOV_TRY(reject_present("message", request.message.has_value()));
    return reject_present("preserve", request.preserve.has_value());
}

Result<void> validate_merge_request(const msg::MergeRequest& request) {
    const bool start = request.op == msg::MergeOp::start;
    // An explicit false counts as not asked, so sending the flag as false with another operation
    // is no violation.
    if (!start && request.meta.dry_run.value_or(false)) return refuse("dry_run is accepted only for merge start");
    if (request.meta.policy) QOV_TRY(check_policy(*request.meta.policy));
    // Runs ahead of the switch, so a start with a blank merge_id is told that it must not be
    // empty, while a start with any other merge_id gets the "not accepted" text below.
    if (request.merge_id && qov_core::model::is_blank(*request.merge_id)) {
        return refuse("merge_id must not be empty when supplied");
    }
    if (!start && request.filesystem_strict.value_or(false)) {
        return fail(ErrorCode::InvalidRequest, "--filesystem-strict is accepted only when starting a merge");
    }
    // Refused for every operation, even when the name is empty: the field must no longer be set
    // when the request arrives here.
    if (request.local_source_name) {
        return refuse("local_source_name must be resolved by the local-family merge wrapper before the merge engine runs");
    }
    switch (request.op) {
        // mode is not tested, so a start may carry it. The message is checked only when given.
        case msg::MergeOp::start:
            QOV_TRY(require_portable_request_id(request.meta.request_id));
            QOV_TRY(require_source(request.source_ref));
            QOV_TRY(reject_present("merge_id", request.merge_id.has_value()));
            QOV_TRY(reject_present("preserve", request.preserve.has_value()));
            if (request.message) QOV_TRY(acceptance::validate_custom_commit_message(*request.message));
            return {};
        // Differs from the recovery operations below in one field: preserve is let through.
        case msg::MergeOp::abort:
            QOV_TRY(reject_present("source_ref", request.source_ref.has_value()));
            QOV_TRY(reject_present("mode", request.mode.has_value()));
            return reject_present("message", request.message.has_value());
        // merge_id is not refused for these, so each may name the merge it means as long as the id
        // is not blank.
        case msg::MergeOp::continue_:
        case msg::MergeOp::status:
        case msg::MergeOp::gc:
            return reject_recovery_fields(request);
    }
    // Reached only if op holds a value outside the listed enumerators, which is then held to the
    // same list as continue instead of passing unchecked.
    return reject_recovery_fields(request);
}

// With no requested id the caller accepts whichever merge is open. The message names the open id,
// so a caller with a wrong one learns the right one.
Result<void> validate_open_merge_id(const std::optional<std::string>& requested, std::string_view open_merge_id) {
    if (!requested || *requested == open_merge_id) return {};
    return fail(ErrorCode::MergeIdMismatch,
                fmt::format("requested merge does not match the open merge '{}'", open_merge_id));
}

}  // namespace qov_core::workspace_ops::merge::validate
