#pragma once

// Whether another process is running a mutating command on a workspace, asked without taking its
// mutation lease: status never takes the lease, and taking it even for an instant would refuse a
// command that starts in that instant.

#include <filesystem>

#include "filesystem/file_system.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::status {

// True when the kernel's table of file locks shows a process other than this one holding the
// lock of `.qov/locks/workspace-mutator.lock` under the root. Anything that cannot be read
// (no lock file, no table, a line of another form) counts as no holder.
bool lease_held_by_another_process(const filesystem::FileSystem& fs, const std::filesystem::path& root);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::status
