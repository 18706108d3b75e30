/*
 * Builds the errors for merge records that cannot be used, each function with a fixed error code.
 * A known header becomes a context that travels with the error, so that callers can read the
 * schema and version without parsing the message. The archive functions funnel into one builder,
 * and the location function chooses between the archived and the open wording.
 */
#include "workspace_runtime/merge_record/compatibility_errors.hpp"

#include <fmt/format.h>

namespace qov_core::workspace_ops::merge::store::compatibility_errors {

namespace {

namespace msg = protocol::messages;
using qov_core::model::ModelError;

constexpr std::string_view contradictory = "archive envelope or terminal state is contradictory";

}  // namespace

// The wave is left empty here even when one is known; unsupported_record fills it in afterwards.
msg::MergeRecordCompatibilityContext record_context(std::string_view merge_id, const MergeRecordHeader& header) {
    return {std::string(merge_id), header.schema, static_cast<std::int64_t>(header.record_schema_version),
            std::nullopt, std::nullopt};
}

ModelError unsupported_record(std::string_view merge_id, const MergeRecordHeader& header,
                              std::optional<msg::MergeRecordRequiredWave> wave) {
    std::string message =
        wave ? fmt::format("merge record '{}' uses schema '{}' version {}, which requires {}; use a compatible "
                           "newer QOV",
                           merge_id, header.schema, header.record_schema_version, msg::required_wave_label(*wave))
             : fmt::format("merge record '{}' uses unrecognized schema '{}' version {}; use a compatible newer QOV",
                           merge_id, header.schema, header.record_schema_version);
    auto context = record_context(merge_id, header);
    // The wave goes into the context as well as the text, so both give the same answer; it is
    // empty exactly when the message says "unrecognized".
    context.required_wave = wave;
    return ModelError(ErrorCode::UnsupportedRecordVersion, std::move(message)).with_record_context(std::move(context));
}

ModelError archived_unreadable(std::string_view merge_id, const std::optional<MergeRecordHeader>& header,
                               std::string_view reason) {
    ModelError error(ErrorCode::ArchivedRecordUnreadable,
                     fmt::format("archived merge record '{}' is unreadable: {}", merge_id, reason));
    // With id m1, reason x and no header, the error reads "archived merge record 'm1' is
    // unreadable: x" and gets no context.
    if (header) return std::move(error).with_record_context(record_context(merge_id, *header));
    return error;
}

ModelError archived_contradiction(std::string_view merge_id, const std::optional<MergeRecordHeader>& header) {
    return archived_unreadable(merge_id, header, contradictory);
}

ModelError record_unreadable(std::string_view merge_id, std::string_view detail) {
    return ModelError(ErrorCode::MergeRecordUnreadable,
                      fmt::format("merge record '{}' is unreadable: {}", merge_id, detail));
}

ModelError location_unreadable(const std::filesystem::path& path, std::string_view merge_id, bool archived,
                               std::string_view detail) {
    // The archived wording names the merge id and not the path; the open wording below names the
    // path and not the id.
    if (archived) return archived_contradiction(merge_id, std::nullopt);
    return ModelError(ErrorCode::MergeRecordUnreadable,
                      fmt::format("merge record at '{}' is unreadable: {}", path.native(), detail));
}

}  // namespace qov_core::workspace_ops::merge::store::compatibility_errors
