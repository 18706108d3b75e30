#pragma once

// The one error a user sees for each way a merge record file fails to read, open or archived,
// with the record's compatibility context attached wherever its header is known. It sits beside
// the decoders whose failures it words, so that the archive reader below uses the same words.

#include <filesystem>
#include <optional>
#include <string_view>

#include "model/error.hpp"
#include "protocol/generated/response_meta.hpp"
#include "workspace_ops/merge/record_wire/decode.hpp"
#include "workspace_ops/merge/record_wire/header.hpp"

namespace qov_core::workspace_ops::merge::store::compatibility_errors {

using record_wire::header::MergeRecordHeader;

// The context {merge id, schema, version}, no wave, no legacy mode.
protocol::generated::MergeRecordCompatibilityContext record_context(std::string_view merge_id,
                                                                    const MergeRecordHeader& header);

// UnsupportedRecordVersion: "merge record '{}' uses schema '{}' version {}, which requires {};
// use a compatible newer QOV" with a wave, "merge record '{}' uses unrecognized schema '{}'
// version {}; use a compatible newer QOV" without; the context carries the wave.
qov_core::model::ModelError unsupported_record(std::string_view merge_id, const MergeRecordHeader& header,
                                               std::optional<protocol::generated::MergeRecordRequiredWave> wave);

// "archived merge record '{}' is unreadable: {reason}", ArchivedRecordUnreadable, with the
// record's context when its header is known.
qov_core::model::ModelError archived_unreadable(std::string_view merge_id,
                                                const std::optional<MergeRecordHeader>& header,
                                                std::string_view reason);

// archived_unreadable with the reason "archive envelope or terminal state is contradictory".
qov_core::model::ModelError archived_contradiction(std::string_view merge_id,
                                                   const std::optional<MergeRecordHeader>& header);

// Archived: archived_contradiction without context (the detail is dropped). Open:
// MergeRecordUnreadable "merge record at '{path}' is unreadable: {detail}".
qov_core::model::ModelError location_unreadable(const std::filesystem::path& path, std::string_view merge_id,
                                                bool archived, std::string_view detail);

// The error of a failed decode of the record at `path`, whose file names `merge_id`.
qov_core::model::ModelError decode_error(const std::filesystem::path& path, std::string_view merge_id, bool archived,
                                         const record_wire::RecordDecodeError& error);

}  // namespace qov_core::workspace_ops::merge::store::compatibility_errors
