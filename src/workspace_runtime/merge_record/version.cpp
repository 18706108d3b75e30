/*
 * Looks schema ids up in the table of record versions and turns a requested capability into the
 * version to write, or into a refusal that names the wave it needs.
 */
#include "workspace_runtime/merge_record/version.hpp"

#include <fmt/format.h>

namespace qov_core::workspace_ops::merge::model::version {

const RecordVersion* find_record_version(std::string_view schema) {
    for (const RecordVersion& row : record_versions) {
        // The pointer leads into the constant table, so it stays valid for the whole run and
        // nobody frees it.
        if (row.schema == schema) return &row;
    }
    return nullptr;
}

Result<std::uint32_t> select_record_version(std::uint32_t capability) {
    if (capability <= 1) return current_record_version.version;
    // Capabilities from 4 upward share the last label: 2 gives A2, 3 gives A3, and both 4 and 9
    // give A4.
    const MergeRecordRequiredWave wave = capability == 2   ? MergeRecordRequiredWave::A2
                                         : capability == 3 ? MergeRecordRequiredWave::A3
                                                           : MergeRecordRequiredWave::A4;
    return fail(ErrorCode::UnsupportedRecordVersion,
                fmt::format("the requested merge semantics require {}; use a compatible newer QOV",
                            protocol::messages::required_wave_label(wave)));
}

}  // namespace qov_core::workspace_ops::merge::model::version
