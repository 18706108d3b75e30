#pragma once

// The paths a verbatim copy of a workspace leaves out: the family's own files and the system's
// private bookkeeping, which belong to the source workspace alone, and the manifest, which the
// install publishes last.

#include <filesystem>
#include <vector>

#include "copy_contract.hpp"

namespace qov_core::local_clone::adapters::exclusions {

// The ten fixed exclusions, then one per further path, in the order given.
std::vector<qov_copy_contract::Exclusion> verbatim_exclusions(const std::vector<std::filesystem::path>& further = {});

// The worktree-administration directory of a Git directory.
std::filesystem::path worktrees_of(const std::filesystem::path& git_dir);

}  // namespace qov_core::local_clone::adapters::exclusions
