#pragma once

// The facts through which every rollback step reaches a file of the workspace root (manifest,
// lock, boundary, markers): an exact look, the crash state of a checked replace or removal, the
// checked replace itself, and the checked removal of a file holding exactly the expected bytes.
// All go through the given file system, so the operation's own file system sees (and a test's fault
// file system numbers) every call. Refusals of the checked artifacts pass through unchanged.

#include <filesystem>
#include <string_view>

#include "checked_artifact/artifact/artifact_fact.hpp"
#include "checked_artifact/artifact/merge_entry.hpp"
#include "filesystem/file_system.hpp"
#include "model/result.hpp"

namespace qov_core::workspace_ops::merge::rollback::root_artifact {

using checked_artifact::CheckedArtifactFact;
using checked_artifact::entry::CheckedTransitionState;

// Absent, the exact bytes of a regular file, or something that is no stable regular file.
// Refusals are MergeRecoveryRequired under "workspace artifact '{relative}'".
Result<CheckedArtifactFact> observe(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                    std::string_view relative);

// Where the checked replace of `expected` by `goal` stands.
Result<CheckedTransitionState> classify_write(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                              std::string_view relative, std::string_view expected,
                                              std::string_view goal);

// Where the checked removal of a file holding `expected` stands.
Result<CheckedTransitionState> classify_remove(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                               std::string_view relative, std::string_view expected);

// The file must hold `expected`; it is replaced crash-safely by `goal`.
Result<void> write_checked(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                           std::string_view relative, std::string_view expected, std::string_view goal);

// The file must hold exactly `expected`; it is removed crash-safely.
Result<void> remove_exact(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                          std::string_view relative, std::string_view expected);

}  // namespace qov_core::workspace_ops::merge::rollback::root_artifact
