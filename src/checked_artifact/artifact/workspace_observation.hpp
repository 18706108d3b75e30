#pragma once

// An exact observation of any workspace file without a checked artifact: the bytes answered are
// those of the very regular file that is under the name from before the read to after it, below
// the very parent and root directories the observation started from. Whatever changed in between,
// or is not a plain non-executable file below plain directories, is Invalid; only failed
// operating-system steps are errors. Nothing is followed through a link and nothing is kept.

#include <filesystem>
#include <optional>
#include <string_view>

#include "checked_artifact/artifact/artifact_fact.hpp"
#include "filesystem/file_system.hpp"
#include "model/result.hpp"

namespace qov_core::checked_artifact::entry {

struct TraversedParent {
    enum class Outcome : std::uint8_t { Present, Missing, Noncanonical };
    Outcome outcome = Outcome::Missing;
    std::optional<filesystem::FsDirectory> directory;  // when Present
};

// Walks `parent` from a copy of `root` one plain directory at a time. A failed step is `code`
// with "checked {label}: {step}: {error}".
Result<TraversedParent> traverse_filesystem_parent(const filesystem::FileSystem& fs, const filesystem::FsDirectory& root,
                                                   std::string_view parent, ErrorCode code, std::string_view label);

// A fresh walk reaches the directory whose handle identity is `expected`. A volume without
// identities is refused with the one way out of a merge.
Result<bool> filesystem_parent_is_current(const filesystem::FileSystem& fs, const filesystem::FsDirectory& root,
                                          std::string_view parent,
                                          const filesystem::facts::FsLegacyObjectIdentity& expected, ErrorCode code,
                                          std::string_view label);

// Missing when the leaf or a parent directory does not exist; a path that leaves the root, or
// names no file, is refused.
Result<CheckedArtifactFact> observe_filesystem_artifact_in(const filesystem::FileSystem& fs,
                                                           const std::filesystem::path& root, std::string_view relative,
                                                           ErrorCode code, std::string_view label);

}  // namespace qov_core::checked_artifact::entry
