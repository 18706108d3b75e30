#pragma once

// The one place where a checked artifact moves a file leaf from one name to another. A move never
// replaces: the destination name must not exist. Right before the move the leaf at the source
// name is proved to be the very file object the caller verified, holding exactly the bytes the
// caller expects (read whole, one byte past its length, so growth shows); a leaf swapped,
// rewritten, grown or shrunk in the meantime is refused and stays where it is. A refused
// publication leaves both names as they were. Making the move durable is the caller's: it calls
// filesystem_private_barrier on the directory afterwards.
//
// Refusals carry the caller's code and read "checked {label}: ...", except an unavailable file
// identity, which is UnsupportedOperation whatever the caller passed: the volume cannot carry
// checked artifacts at all.

#include <span>
#include <string>
#include <string_view>

#include "filesystem/file_system.hpp"
#include "model/result.hpp"

namespace qov_core::checked_artifact::platform {

// An opened publication source; it lives for one publication and closes its file when dropped.
struct OpenedRenameSource {
    const filesystem::FsDirectory& directory;
    std::string name;
    filesystem::FsFile file;
};

// `code` with "checked {label}: {error}".
ModelError io_error(ErrorCode code, std::string_view label, const filesystem::IoError& error);

// Opens the leaf through the directory's own file system.
Result<OpenedRenameSource> open_rename_source(const filesystem::FsDirectory& directory, std::string_view name,
                                              ErrorCode code, std::string_view label);

// Gives the opened leaf the destination name while its file is held; `replace` false asks for
// the rename that refuses an existing destination.
Result<void> rename_open_source(const OpenedRenameSource& source, const filesystem::FsDirectory& to_dir,
                                std::string_view to_name, bool replace, ErrorCode code, std::string_view label);

// Flushes the directory's entries to stable storage.
Result<void> filesystem_private_barrier(const filesystem::FsDirectory& directory, ErrorCode code,
                                        std::string_view label);

// The verified exclusive move described above.
Result<void> publish_verified_filesystem_leaf_no_replace(const filesystem::FsDirectory& from_dir,
                                                         std::string_view from_name,
                                                         const filesystem::FsDirectory& to_dir, std::string_view to_name,
                                                         const filesystem::facts::FsLegacyObjectIdentity& expected_identity,
                                                         std::span<const std::uint8_t> expected_bytes, ErrorCode code,
                                                         std::string_view label);

}  // namespace qov_core::checked_artifact::platform
