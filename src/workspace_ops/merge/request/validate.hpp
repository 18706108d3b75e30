#pragma once

// What a merge request may carry. Each operation takes only its own fields; a field it does not
// take is refused rather than ignored, so that a front end never believes an option had an
// effect. The checks run in a fixed order and the first violation is the answer. Pure: only the
// request is read.

#include <optional>
#include <string>
#include <string_view>

#include "model/result.hpp"
#include "protocol/messages/merge.hpp"

namespace qov_core::workspace_ops::merge::validate {

// MergeValidationFailed for every violation but one: --filesystem-strict outside a start is
// InvalidRequest "--filesystem-strict is accepted only when starting a merge".
Result<void> validate_merge_request(const protocol::messages::MergeRequest& request);

// MergeIdMismatch "requested merge does not match the open merge '{}'" when an id was requested
// and is not byte for byte the open record's.
Result<void> validate_open_merge_id(const std::optional<std::string>& requested, std::string_view open_merge_id);

// "{field} is not accepted for this merge operation" when present.
Result<void> reject_present(std::string_view field, bool present);
// "merge does not accept {label}" when present.
Result<void> reject_policy_field(std::string_view label, bool present);
// "source_ref is required for merge start" when absent or white space only.
Result<void> require_source(const std::optional<std::string>& source_ref);
// The fields continue, status and gc refuse: source_ref, mode, message, preserve, in that order.
Result<void> reject_recovery_fields(const protocol::messages::MergeRequest& request);

}  // namespace qov_core::workspace_ops::merge::validate
