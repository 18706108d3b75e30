#pragma once

#include <filesystem>
#include <optional>

#include "artifact/lock.hpp"
#include "filesystem/file_system.hpp"
#include "model/result.hpp"

namespace qov_core::status {

// The workspace's lock, or nothing when the lock file does not exist. A lock file that is there
// but cannot be inspected, read or validated is an error naming the file: reporting every
// member as unlocked would hide the broken file.
Result<std::optional<artifact::LockArtifact>> read_lock_optional(const filesystem::FileSystem& fs,
                                                                 const std::filesystem::path& root);
Result<std::optional<artifact::LockArtifact>> read_lock_optional(const std::filesystem::path& root);

}  // namespace qov_core::status
