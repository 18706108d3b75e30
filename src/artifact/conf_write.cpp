#include "artifact/conf_write.hpp"

#include <optional>

#include "artifact/conf_integrity.hpp"
#include "artifact/durable_write.hpp"

namespace qov_core::artifact {

void discard_staged(const filesystem::FileSystem& fs, std::span<const StagedConfFile> files) {
    for (const StagedConfFile& file : files) (void)fs.remove_file(file.staged);
}

Result<void> publish_conf_files(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                std::span<const StagedConfFile> files) {
    std::optional<ModelError> flush_failure;
    for (std::size_t k = 0; k < files.size(); ++k) {
        if (auto renamed = rename_staged(fs, files[k].staged, files[k].target); !renamed) {
            discard_staged(fs, files.subspan(k + 1));
            return renamed;
        }
        if (auto flushed = flush_parent(fs, files[k].target); !flushed && !flush_failure) {
            flush_failure = std::move(flushed).error();
        }
    }
    auto refreshed = refresh_conf_integrity_marker_in(fs, root);
    if (flush_failure) return fail(std::move(*flush_failure));
    return refreshed;
}

}  // namespace qov_core::artifact
