#pragma once

#include <array>
#include <string_view>

#include "workspace/discovery.hpp"

namespace qov_core::artifact {

// The configuration files below a workspace root, as the marker names them.
inline constexpr std::string_view conf_dir = "qov.conf";
inline constexpr std::string_view manifest_file = workspace::manifest_relative_path;
inline constexpr std::string_view lock_file = "qov.conf/qov.lock.yml";
inline constexpr std::string_view conf_integrity_file = "qov.conf/markers/conf-integrity.yml";
// The commit markers directory. It also holds the configuration-integrity marker, which is not a
// commit marker and never listed as one.
inline constexpr std::string_view markers_dir = "qov.conf/markers";
// The snapshots directory; one "<snapshot id>.yaml" file per snapshot.
inline constexpr std::string_view snapshots_dir = "qov.conf/snapshots";

// Where the durable writer stages the temporary of every file in qov.conf or one of its record
// directories: the root repository tracks qov.conf, and the managed exclude block hides this one
// directory of it, so a temporary that a killed writer left is never picked up by a `git add`.
inline constexpr std::string_view conf_staging_dir = "qov.conf/.tmp";
// The directories whose files are staged there.
inline constexpr std::array<std::string_view, 3> conf_staged_dirs = {conf_dir, markers_dir, snapshots_dir};

}  // namespace qov_core::artifact
