/*
 * Moves a file by opening it once and keeping that handle through all checks and the rename.
 * Identity, name, bytes and then the name again are verified in that order, and the first mismatch
 * returns before the rename is asked for. The directory flush is a separate call that the move
 * does not make.
 */
#include "checked_artifact/artifact/publication.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "checked_artifact/artifact/bounded_read.hpp"
#include "checked_artifact/artifact/error.hpp"
#include "checked_artifact/artifact/identity.hpp"
#include "checked_artifact/artifact/observation.hpp"

namespace qov_core::checked_artifact::platform {

using filesystem::FsDirectory;

ModelError io_error(ErrorCode code, std::string_view label, const filesystem::IoError& error) {
    return error::make(code, label, error.text());
}

Result<OpenedRenameSource> open_rename_source(const FsDirectory& directory, std::string_view name, ErrorCode code,
                                              std::string_view label) {
    auto file = directory.file_system()->open_publication_source(directory, name);
    if (!file) return fail(io_error(code, label, file.error()));
    // Only the name is copied; the directory is held by reference, so the caller's FsDirectory
    // must outlive the returned source.
    return OpenedRenameSource{directory, std::string(name), std::move(*file)};
}

Result<void> rename_open_source(const OpenedRenameSource& source, const FsDirectory& to_dir, std::string_view to_name,
                                bool replace, ErrorCode code, std::string_view label) {
    const filesystem::FsPublicationSource published{source.file, source.directory, source.name};
    // The caller has verified the source already; holding the file's lock across the rename is
    // what the check buys here.
    const filesystem::PublicationCheck nothing_more = [] { return filesystem::IoResult<void>{}; };
    // The flag is inverted: publish_source takes "do not replace", so `replace` false arrives
    // there as true.
    auto moved = source.directory.file_system()->publish_source(published, to_dir, to_name, !replace, nothing_more);
    if (!moved) return fail(io_error(code, label, moved.error()));
    return {};
}

Result<void> filesystem_private_barrier(const FsDirectory& directory, ErrorCode code, std::string_view label) {
    auto synced = directory.file_system()->sync_directory_at(directory);
    if (!synced) return fail(io_error(code, label, synced.error()));
    return {};
}

Result<void> publish_verified_filesystem_leaf_no_replace(const FsDirectory& from_dir, std::string_view from_name,
                                                         const FsDirectory& to_dir, std::string_view to_name,
                                                         const filesystem::facts::FsLegacyObjectIdentity& expected_identity,
                                                         std::span<const std::uint8_t> expected_bytes, ErrorCode code,
                                                         std::string_view label) {
    const filesystem::FileSystem& fs = *from_dir.file_system();
    const OpenedRenameSource source = QOV_TRY(open_rename_source(from_dir, from_name, code, label));

    const auto identity = identity::filesystem_file_identity(fs, source.file);
    if (!identity) return fail(observation::unsupported(label, identity.error()));
    if (!(*identity == expected_identity)) return fail(error::make(code, label, "publication source identity changed"));
    // The rename works by name, so the right object behind the handle is not enough: the name must
    // lead to it as well.
    const auto named = fs.file_entry_matches(from_dir, source.name, source.file);
    if (!named) return fail(io_error(code, label, named.error()));
    if (!*named) return fail(error::make(code, label, "publication source identity changed"));

    const auto len = fs.file_len(source.file);
    if (!len) return fail(io_error(code, label, len.error()));
    const std::uint64_t limit = bounded_read::limit_for(*len);
    auto bytes = bounded_read::reserve(limit);
    if (!bytes) return fail(error::make(code, label, "publication source verification allocation failed"));
    if (auto read = bounded_read::read_up_to(fs, source.file, limit, *bytes); !read) {
        return fail(io_error(code, label, read.error()));
    }
    // The form with both end iterators also compares lengths: 3 expected bytes against a file that
    // now holds 4 is a mismatch, even if the first 3 agree.
    if (!std::equal(bytes->begin(), bytes->end(), expected_bytes.begin(), expected_bytes.end())) {
        return fail(error::make(code, label, "publication source bytes changed"));
    }
    // The name could have been given to another object while the bytes were read.
    const auto still_named = fs.file_entry_matches(from_dir, source.name, source.file);
    if (!still_named) return fail(io_error(code, label, still_named.error()));
    if (!*still_named) return fail(error::make(code, label, "publication source bytes changed"));

    // `source` lives until this returns, so the file that was verified stays open during the
    // rename.
    return rename_open_source(source, to_dir, to_name, false, code, label);
}

}  // namespace qov_core::checked_artifact::platform
