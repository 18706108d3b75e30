#pragma once

// Opening a repository for work observation and the history inventory: exactly at its Git
// directory, without searching parent directories and without appending ".git".

#include <expected>
#include <filesystem>
#include <string>

#include "repo_inspect_support.hpp"

namespace qov_repo_inspect::work {

// The libgit2 message on failure.
std::expected<support::Repository, std::string> open(const std::filesystem::path& git_dir);

}  // namespace qov_repo_inspect::work
