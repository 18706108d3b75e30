#pragma once

// Merge status for a merge that is not open, and the choice between the two copies a merge may
// have. Status takes no lock: each record file is read once, bytes and identity together, through
// the canonical merge locations.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "filesystem/file_system.hpp"
#include "model/result.hpp"
#include "operation/operation_context.hpp"
#include "protocol/messages/merge.hpp"
#include "workspace_ops/merge/record_locations.hpp"

namespace qov_core::workspace_ops::merge::status::snapshot {

enum class StatusSource : std::uint8_t { Open = 0, Archived = 1 };

// Which copy of merge `merge_id` is canonical: the only one there, or, with both there, the open
// one when `allow_identical` and the bytes are equal. Neither: OperationNotFound "merge record
// '{}' was not found"; both otherwise: MergeRecoveryRequired "open and archived copies of merge
// record '{}' are contradictory".
Result<StatusSource> select_canonical_status_source(const record_locations::CanonicalMergeLocations& locations,
                                                    std::string_view merge_id, bool allow_identical);

// The status answer when the front door found no open record: idle without a merge id, else the
// archived merge's answer. An open copy that appeared meanwhile is MergeRecoveryRequired "merge
// record '{}' changed during both status attempts".
Result<protocol::messages::MergeResponse> handle_status(const filesystem::FileSystem& fs,
                                                        const std::filesystem::path& root,
                                                        const std::optional<std::string>& merge_id,
                                                        const operation::OperationContext& context);

// MergeRecordUnreadable with the text.
qov_core::model::ModelError unreadable(std::string message);
// MergeRecoveryRequired "checked v1 source '{}' changed during both status attempts".
qov_core::model::ModelError status_contention(std::string_view source);

}  // namespace qov_core::workspace_ops::merge::status::snapshot
