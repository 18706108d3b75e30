#pragma once

// The object identities checked artifacts bind their names and records to, taken through the
// filesystem layer. A volume that cannot give them cannot carry checked artifacts at all, and the
// user is told so in full rather than with the platform's short refusal.

#include "filesystem/file_system.hpp"

namespace qov_core::checked_artifact::identity {

// An "unsupported" refusal becomes one whose text is the long unsupported-filesystem explanation;
// any other error passes unchanged.
filesystem::IoError identity_error(filesystem::IoError error);

filesystem::IoResult<filesystem::facts::FsLegacyObjectIdentity> filesystem_file_identity(
    const filesystem::FileSystem& fs, const filesystem::FsFile& file);
filesystem::IoResult<filesystem::facts::FsLegacyObjectIdentity> filesystem_directory_identity(
    const filesystem::FileSystem& fs, const filesystem::FsDirectory& dir);

}  // namespace qov_core::checked_artifact::identity
