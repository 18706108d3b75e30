#include "workspace_ops/handle_local.hpp"

#include "workspace_runtime/open_record.hpp"

namespace qov_core::workspace_ops::handle_local {

Result<std::optional<std::string>> open_merge_probe(const filesystem::FileSystem& fs,
                                                    const std::filesystem::path& root) {
    auto record = QOV_TRY(merge::open_record::classify_open_record_in(fs, root));
    if (!record) return std::nullopt;
    return std::move(record->merge_id);
}

}  // namespace qov_core::workspace_ops::handle_local
