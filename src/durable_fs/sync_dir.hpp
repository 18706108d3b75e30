#pragma once

#include <filesystem>

#include "filesystem/io_error.hpp"

namespace qov_core::durable_fs {

// Flushes a directory to stable storage, so that names created, renamed or removed in it
// survive a crash. Symbolic links in the path are followed; a failure to open the directory
// or to flush it is returned.
filesystem::IoResult<void> sync_dir(const std::filesystem::path& path);

}  // namespace qov_core::durable_fs
