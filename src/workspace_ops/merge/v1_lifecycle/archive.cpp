/*
 * Reads a merge's open and archived files through the shared location lookup, for callers that
 * need to know whether the first exists or to hold the second decoded. Errors of the lookup are
 * passed on, so a failed read is not taken for a missing record.
 */
#include "workspace_ops/merge/v1_lifecycle/archive.hpp"

#include <fmt/format.h>

#include "workspace_ops/merge/record_locations.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::archive {

Result<bool> open_record_present(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                 std::string_view merge_id) {
    const auto locations = QOV_TRY(record_locations::acquire_canonical_merge_locations_in(fs, root, merge_id));
    return locations.open.has_value();
}

Result<archive_result::ValidatedArchivedMerge> acquire_archived(const filesystem::FileSystem& fs,
                                                                const std::filesystem::path& root,
                                                                std::string_view merge_id) {
    auto locations = QOV_TRY(record_locations::acquire_canonical_merge_locations_in(fs, root, merge_id));
    if (!locations.done) {
        return fail(ErrorCode::OperationNotFound, fmt::format("archived merge record '{}' was not found", merge_id));
    }
    const auto& content = *locations.done->content;
    // The result owns its bytes, so they are copied out of the locations, which end with this
    // function.
    std::string bytes(content.begin(), content.end());
    auto record = QOV_TRY(record_wire::archive::decode_archived(bytes, merge_id));
    // The bytes are moved only after decoding has read them. The digest comes from the same
    // acquisition, so it belongs to exactly these bytes.
    return archive_result::ValidatedArchivedMerge{std::move(bytes), std::move(record), locations.done->digest};
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::archive
