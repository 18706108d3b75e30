#pragma once

// Opening a repository for work observation and the history inventory (exactly at its Git
// directory, without searching parent directories and without appending ".git"), and the
// observation of the uncommitted work a deletion of the repository would lose. The observation
// only reads: the status walk neither refreshes nor writes the index, files are only opened for
// reading, and whatever cannot be read is recorded as an unknown reason, never skipped.

#include <expected>
#include <filesystem>
#include <string>

#include "repo_contract.hpp"
#include "repo_inspect_support.hpp"

namespace qov_repo_inspect::work {

// The libgit2 message on failure.
std::expected<support::Repository, std::string> open(const std::filesystem::path& git_dir);

// Unknown only when the repository cannot be opened; every later unreadable piece of evidence is
// recorded inside the known observation. Reads only `git_dir` and `object_format` of `info`.
qov_repo_contract::Observation<qov_repo_contract::WorkObservation> observe_work(
    const qov_repo_contract::RepositoryInfo& info);

}  // namespace qov_repo_inspect::work
