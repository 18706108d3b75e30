#pragma once

// The managed block of `.git/info/exclude` in the workspace root: the root repository must not
// see the member repositories below it, nor `.qov/` and `qov.conf/.tmp/`. The block is
// recomputed from the manifest and the lock after every change of the workspace and written
// only when the file's text changes; the rest of the file belongs to the user and stays as it is.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "filesystem/file_system.hpp"
#include "git/repository.hpp"
#include "model/result.hpp"
#include "workspace/discovery.hpp"

namespace qov_core::workspace_ops::sync_workspace_boundary {

inline constexpr std::string_view block_begin = "# BEGIN QOV managed member repositories";
inline constexpr std::string_view block_end = "# END QOV managed member repositories";

using workspace::workspace_exclude_path;

// The member path as an exclude pattern matching exactly that path: gitignore's wildcard and
// escape characters are escaped.
std::string escape_exclude_path(std::string_view member_path);

// The block's lines without a final line feed: every lock row's path, every active member's
// path, and the path of an inactive member whose directory still holds a repository, each once
// in byte order.
Result<std::string> managed_block(const git::GitRepository& git, const std::filesystem::path& root,
                                  const artifact::ManifestArtifact& manifest, const artifact::LockArtifact& lock);

// The text with its first complete block replaced, or the block appended when there is none.
std::string replace_managed_block(std::string_view text, std::string_view block);

// The exclude file's current text (empty when it is missing) and the text it should have. A
// file that cannot be read, or is not UTF-8, is an IoError.
Result<std::pair<std::string, std::string>> workspace_exclude_candidate_in(const filesystem::FileSystem& fs,
                                                                           const git::GitRepository& git,
                                                                           const std::filesystem::path& root,
                                                                           const artifact::ManifestArtifact& manifest,
                                                                           const artifact::LockArtifact& lock);

// Writes the candidate durably when it differs from the current text; nothing otherwise.
Result<void> ensure_workspace_exclude_in(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                         const std::filesystem::path& root,
                                         const artifact::ManifestArtifact& manifest,
                                         const artifact::LockArtifact& lock);

// ensure_workspace_exclude_in, then "qov.conf" staged in the root repository.
Result<void> sync_workspace_boundary_in(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                        const std::filesystem::path& root, const artifact::ManifestArtifact& manifest,
                                        const artifact::LockArtifact& lock);
Result<void> sync_workspace_boundary(const git::GitRepository& git, const std::filesystem::path& root,
                                     const artifact::ManifestArtifact& manifest, const artifact::LockArtifact& lock);

// Writes already observed candidate bytes to the exclude file through both halves of the durable
// write.
Result<void> publish_workspace_exclude_candidate_in(const filesystem::FileSystem& fs,
                                                    const std::filesystem::path& root,
                                                    std::span<const std::uint8_t> bytes);

}  // namespace qov_core::workspace_ops::sync_workspace_boundary
