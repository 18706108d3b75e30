#pragma once

// A checkout or a stash apply killed half way leaves files that only the killed process meant to
// write: each holds what the commit it was bringing in holds. Such a checkout looks dirty to
// every later command, though none of its changes is the user's. These tell it apart and put it
// back, so that the command can be run again instead of asking the user to commit or stash what
// is in fact a half-done update.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "filesystem/file_system.hpp"
#include "git/repository.hpp"
#include "model/result.hpp"

namespace qov_core::workspace_ops::interrupted_checkout {

// The content a path has where an interrupted update was heading, none where it has no such file.
using TargetContent = std::function<Result<std::optional<filesystem::Bytes>>(const std::string& path)>;

// The content of each path in `commit`.
TargetContent content_at_commit(const git::GitRepository& git, const std::filesystem::path& repository,
                                 std::string commit);

// Whether the checkout is dirty only by files holding their target content or the start of it
// (a file the update was killed while writing; a missing file where the target has none), staged
// or not, tracked or not: nothing in it was made by anyone but the update. No conflict, no path that cannot be named and no file that cannot be read counts as
// such.
Result<bool> changed_only_toward(const filesystem::FileSystem& fs, const git::GitStatus& status,
                                 const std::filesystem::path& repository, const TargetContent& target);

// Puts a checkout that changed_only_toward judged back at the commit of its branch: tracked files
// and the index as that commit has them, the untracked files the update wrote removed. Nothing is
// lost, since every file it replaces or removes holds content of the target.
Result<void> put_back_at_head(const filesystem::FileSystem& fs, const git::GitRepository& git,
                              const std::filesystem::path& repository, const git::GitStatus& status,
                              const std::string& branch);

// The status of a checkout on `branch` after putting it back when it is dirty only toward
// `commit` (a checkout toward that commit cut short); the status as given otherwise.
Result<git::GitStatus> status_after_putting_back(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                                 const std::filesystem::path& repository, git::GitStatus status,
                                                 const std::string& branch, const std::string& commit);

}  // namespace qov_core::workspace_ops::interrupted_checkout
