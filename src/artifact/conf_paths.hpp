#pragma once

#include <string_view>

#include "workspace/discovery.hpp"

namespace qov_core::artifact {

// The configuration files below a workspace root, as the marker names them.
inline constexpr std::string_view conf_dir = "qov.conf";
inline constexpr std::string_view manifest_file = workspace::manifest_relative_path;
inline constexpr std::string_view lock_file = "qov.conf/qov.lock.yml";
inline constexpr std::string_view conf_integrity_file = "qov.conf/markers/conf-integrity.yml";

}  // namespace qov_core::artifact
