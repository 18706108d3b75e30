/*
 * Reads the legacy identity of a file or directory through the filesystem layer and sends every
 * failure through identity_error, so both lookups describe an unsupported volume in the same
 * words.
 */
#include "checked_artifact/artifact/identity.hpp"

#include "checked_artifact/artifact/explanations.hpp"

namespace qov_core::checked_artifact::identity {

using filesystem::IoError;
using filesystem::IoErrorKind;

IoError identity_error(IoError error) {
    if (error.kind != IoErrorKind::Unsupported) return error;
    // The kind stays Unsupported, so a caller that branches on it sees the same case; only the
    // text is replaced.
    return IoError::with_message(IoErrorKind::Unsupported, std::string(explanations::unsupported_filesystem));
}

filesystem::IoResult<filesystem::facts::FsLegacyObjectIdentity> filesystem_file_identity(
    const filesystem::FileSystem& fs, const filesystem::FsFile& file) {
    auto out = fs.legacy_file_identity(file);
    if (!out) return std::unexpected(identity_error(std::move(out).error()));
    return out;
}

filesystem::IoResult<filesystem::facts::FsLegacyObjectIdentity> filesystem_directory_identity(
    const filesystem::FileSystem& fs, const filesystem::FsDirectory& dir) {
    auto out = fs.legacy_directory_identity(dir);
    if (!out) return std::unexpected(identity_error(std::move(out).error()));
    return out;
}

}  // namespace qov_core::checked_artifact::identity
