/*
 * Answers a status request for a merge without an open record and decides which of two record
 * copies counts. A request with an id acquires both locations once, lets the selector choose, and
 * decodes the archived bytes already in memory instead of opening the file again. The last two
 * functions only build errors.
 */
#include "workspace_ops/merge/status/snapshot.hpp"

#include <fmt/format.h>

#include "workspace_ops/merge/record_wire/archive/archive.hpp"
#include "workspace_ops/merge/response/responses.hpp"

namespace qov_core::workspace_ops::merge::status::snapshot {

Result<StatusSource> select_canonical_status_source(const record_locations::CanonicalMergeLocations& locations,
                                                    std::string_view merge_id, bool allow_identical) {
    if (!locations.open && !locations.done) {
        return fail(ErrorCode::OperationNotFound, fmt::format("merge record '{}' was not found", merge_id));
    }
    if (!locations.open) return StatusSource::Archived;
    if (!locations.done) return StatusSource::Open;
    // The early returns leave only the case where both copies exist, so both optionals may be
    // dereferenced here. The comparison covers the full bytes: a difference in whitespace alone
    // already makes the copies contradictory.
    if (allow_identical && *locations.open->content == *locations.done->content) return StatusSource::Open;
    return fail(ErrorCode::MergeRecoveryRequired,
                fmt::format("open and archived copies of merge record '{}' are contradictory", merge_id));
}

Result<protocol::messages::MergeResponse> handle_status(const filesystem::FileSystem& fs,
                                                        const std::filesystem::path& root,
                                                        const std::optional<std::string>& merge_id,
                                                        const operation::OperationContext& context) {
    if (!merge_id) return response::idle_status_response(context);
    const auto locations = QOV_TRY(record_locations::acquire_canonical_merge_locations_in(fs, root, *merge_id));
    // With false, even byte-identical copies are refused as contradictory, so Open comes back here
    // only when there is no archived copy at all.
    const auto source = QOV_TRY(select_canonical_status_source(locations, *merge_id, false));
    if (source == StatusSource::Open) {
        return fail(ErrorCode::MergeRecoveryRequired,
                    fmt::format("merge record '{}' changed during both status attempts", *merge_id));
    }
    // The selector returns Archived only when the done copy is set, which is what allows this
    // dereference.
    const auto& content = *locations.done->content;
    // The view borrows the bytes owned by locations, which stays in scope until the response has
    // been built.
    const auto record = QOV_TRY(record_wire::archive::decode_archived(
        std::string_view(reinterpret_cast<const char*>(content.data()), content.size()), *merge_id));
    return response::archived_status_response(*merge_id, record.projection, context);
}

qov_core::model::ModelError unreadable(std::string message) {
    return qov_core::model::ModelError(ErrorCode::MergeRecordUnreadable, std::move(message));
}

qov_core::model::ModelError status_contention(std::string_view source) {
    return qov_core::model::ModelError(
        ErrorCode::MergeRecoveryRequired,
        fmt::format("checked v1 source '{}' changed during both status attempts", source));
}

}  // namespace qov_core::workspace_ops::merge::status::snapshot
