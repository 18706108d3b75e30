#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "filesystem/file_system.hpp"
#include "model/result.hpp"

namespace qov_core::workspace_ops::handle_local {

// The id of the workspace's open merge, or none; a record set that cannot be classified (several
// records, an unreadable one) is an error rather than "no merge".
Result<std::optional<std::string>> open_merge_probe(const filesystem::FileSystem& fs, const std::filesystem::path& root);

}  // namespace qov_core::workspace_ops::handle_local
