/*
 * Takes one named file through metadata, open, identity and a bounded read, and returns at the
 * first step that fails, so a caller gets either a whole observation or one error.
 */
#include "checked_artifact/pre_catalog/provider/bounded_file.hpp"

#include "checked_artifact/artifact/bounded_read.hpp"
#include "checked_artifact/pre_catalog/provider/retained.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::bounded_file {

CheckedResult<ObservedFileV1> observe(const filesystem::FsDirectory& directory, std::string_view name,
                                      std::uint64_t bound, std::string_view fact, const BoundedFileTexts& texts) {
    const auto& fs = *directory.file_system();
    const auto metadata = directory.entry_metadata(name);
    if (!metadata) return std::unexpected(CheckedFsError::io(texts.observe, metadata.error()));
    if (metadata->kind != filesystem::FsKind::File) {
        return std::unexpected(CheckedFsError::ambiguous(fact, texts.not_regular));
    }

    const auto file = fs.open_file_at(directory, name);
    if (!file) return std::unexpected(CheckedFsError::io(texts.open, file.error()));
    auto identity = QOV_TRY(HostPlatform::file_identity(*file));

    // The extra byte tells a full file from one that is too long. With a bound of 100 the read
    // stops at 101 bytes: a file of 100 passes, and one of 101 or of 5000 is refused after 101.
    const std::uint64_t limit = bound + 1;
    auto bytes = bounded_read::reserve(limit);
    if (!bytes) {
        return std::unexpected(
            CheckedFsError::unsupported(PlatformCapability::PrivateNamespaceCollisionScan, texts.allocation_failed));
    }
    if (auto read = bounded_read::read_up_to(fs, *file, limit, *bytes); !read) {
        return std::unexpected(CheckedFsError::io(texts.read, read.error()));
    }
    if (bytes->size() > bound) return std::unexpected(CheckedFsError::ambiguous(fact, texts.exceeds_bound));

    // Encoded before the return statement, which moves the identity out.
    auto encoded = retained::encode_identity(identity);
    return ObservedFileV1{std::move(identity.identity), std::move(encoded), std::move(*bytes)};
}

}  // namespace qov_core::checked_artifact::pre_catalog::provider::bounded_file
