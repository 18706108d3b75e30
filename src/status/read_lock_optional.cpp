#include "status/read_lock_optional.hpp"

#include <fmt/format.h>

#include "artifact/conf_paths.hpp"
#include "filesystem/native/native_file_system.hpp"

namespace qov_core::status {

namespace {

ModelError unreadable(ModelError error) {
    error.message = fmt::format("lock {} cannot be read: {}", artifact::lock_file, error.message);
    return error;
}

}  // namespace

Result<std::optional<artifact::LockArtifact>> read_lock_optional(const filesystem::FileSystem& fs,
                                                                 const std::filesystem::path& root) {
    auto inspected = fs.metadata(root / artifact::lock_file);
    if (!inspected) {
        if (inspected.error().kind == filesystem::IoErrorKind::NotFound) return std::nullopt;
        return fail(unreadable(ModelError(ErrorCode::IoError, inspected.error().text())));
    }
    auto lock = artifact::read_lock_in(fs, root);
    if (!lock) return fail(unreadable(std::move(lock).error()));
    return std::optional<artifact::LockArtifact>(std::move(*lock));
}

Result<std::optional<artifact::LockArtifact>> read_lock_optional(const std::filesystem::path& root) {
    return read_lock_optional(*filesystem::native::NativeFileSystem::shared(), root);
}

}  // namespace qov_core::status
