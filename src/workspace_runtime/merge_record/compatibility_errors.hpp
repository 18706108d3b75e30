#pragma once

// The words of every refusal of a merge record file, open or archived, with the record's
// compatibility context attached wherever its header is known: classification by header, the
// archive reader and the full decode (store::compatibility_errors::decode_error, beside the
// decoders) all use them.

#include <filesystem>
#include <optional>
#include <string_view>

#include "model/error.hpp"
#include "protocol/messages/response_meta.hpp"
#include "workspace_runtime/merge_record/header.hpp"

namespace qov_core::workspace_ops::merge::store::compatibility_errors {

using record_wire::header::MergeRecordHeader;

// The context {merge id, schema, version}, no wave, no legacy mode.
protocol::messages::MergeRecordCompatibilityContext record_context(std::string_view merge_id,
                                                                    const MergeRecordHeader& header);

// UnsupportedRecordVersion: "merge record '{}' uses schema '{}' version {}, which requires {};
// use a compatible newer QOV" with a wave, "merge record '{}' uses unrecognized schema '{}'
// version {}; use a compatible newer QOV" without; the context carries the wave.
qov_core::model::ModelError unsupported_record(std::string_view merge_id, const MergeRecordHeader& header,
                                               std::optional<protocol::messages::MergeRecordRequiredWave> wave);

// "archived merge record '{}' is unreadable: {reason}", ArchivedRecordUnreadable, with the
// record's context when its header is known.
qov_core::model::ModelError archived_unreadable(std::string_view merge_id,
                                                const std::optional<MergeRecordHeader>& header,
                                                std::string_view reason);

// archived_unreadable with the reason "archive envelope or terminal state is contradictory".
qov_core::model::ModelError archived_contradiction(std::string_view merge_id,
                                                   const std::optional<MergeRecordHeader>& header);

// MergeRecordUnreadable "merge record '{merge id}' is unreadable: {detail}", for a record known by
// its file's merge id.
qov_core::model::ModelError record_unreadable(std::string_view merge_id, std::string_view detail);

// Archived: archived_contradiction without context (the detail is dropped). Open:
// MergeRecordUnreadable "merge record at '{path}' is unreadable: {detail}".
qov_core::model::ModelError location_unreadable(const std::filesystem::path& path, std::string_view merge_id,
                                                bool archived, std::string_view detail);

}  // namespace qov_core::workspace_ops::merge::store::compatibility_errors
