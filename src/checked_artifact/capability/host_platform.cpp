/*
 * Answers the checked layer's questions about an open handle by asking the filesystem that the
 * handle itself names, then translating the answer. Failures pass through map_fact_error and
 * identities through map_identity, so callers see the checked layer's errors and types, not the
 * filesystem's. No state is kept between calls.
 */
#include "checked_artifact/capability/host_platform.hpp"

#include "checked_artifact/capability/platform.hpp"

namespace qov_core::checked_artifact::capability {

using platform::map_fact_error;
using platform::map_identity;

CheckedResult<durable_identity::ObjectIdentityFact> HostPlatform::dir_identity(const filesystem::FsDirectory& dir) {
    auto identity = dir.file_system()->persistent_directory_identity(dir);
    if (!identity) return std::unexpected(map_fact_error(std::move(identity).error()));
    return map_identity(std::move(*identity));
}

CheckedResult<durable_identity::ObjectIdentityFact> HostPlatform::file_identity(const filesystem::FsFile& file) {
    auto identity = file.file_system()->persistent_file_identity(file);
    if (!identity) return std::unexpected(map_fact_error(std::move(identity).error()));
    return map_identity(std::move(*identity));
}

CheckedResult<filesystem::Bytes> HostPlatform::rename_domain(const filesystem::FsDirectory& dir) {
    auto domain = dir.file_system()->rename_domain(dir);
    if (!domain) return std::unexpected(map_fact_error(std::move(domain).error()));
    return std::move(*domain);
}

// Exact stays Exact, and every other lookup mode becomes AsciiCaseFold. A mode added to
// FsLookupMode would therefore be treated as case-folding until it gets its own case here.
CheckedResult<CheckedPathComponentMode> HostPlatform::parent_mode(const filesystem::FsDirectory& dir) {
    auto mode = dir.file_system()->lookup_mode(dir);
    if (!mode) return std::unexpected(map_fact_error(std::move(mode).error()));
    return *mode == filesystem::FsLookupMode::Exact ? CheckedPathComponentMode::Exact
                                                    : CheckedPathComponentMode::AsciiCaseFold;
}

}  // namespace qov_core::checked_artifact::capability
