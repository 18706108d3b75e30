/*
 * Opens directories and the Git index, records the identity facts the platform reports for each
 * open handle, and later asks for those facts again and compares them. Every directory kept here
 * passes through retain_opened, whether it was reached by a path or by name below an already
 * retained parent. A failed system call is reported as an io error carrying the operation, while
 * an object that is of the wrong kind, missing where required, or changed is reported as
 * ambiguous. RetainedPlatformRoot::revalidate ties the parts together: it checks the handles
 * first, then resolves the repository paths again and compares them with the stored ones.
 */
#include "checked_artifact/pre_catalog/provider/retained.hpp"

#include "checked_artifact/catalog/enumeration.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::retained {

namespace {

using filesystem::FsKind;
using filesystem::IoErrorKind;

// Shared by the kind checks and by the identity check after an open, so those refusals differ only
// in the caller's fact label.
constexpr std::string_view no_follow_directory = "expected a no-follow directory";

// The length goes in front so that adjacent items cannot run into each other: moving a byte from
// the end of one item to the start of the next changes the encoding. The shift runs from 56 down
// to 0, so a 3-byte item is written as seven zero bytes, a 3, and then its bytes. An empty item
// still takes eight zero bytes.
void put_item(Bytes& out, std::span<const std::uint8_t> bytes) {
    const std::uint64_t size = bytes.size();
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(size >> (56 - 8 * k)));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Steps shared by retain_ambient and canonical_directory: the path itself must be a directory.
CheckedResult<filesystem::FsMetadata> no_follow_directory_metadata(const filesystem::FileSystem& fs,
                                                                   const std::filesystem::path& path,
                                                                   std::string_view fact) {
    auto metadata = fs.metadata(path);
    if (!metadata) return std::unexpected(CheckedFsError::io("observe pre-catalog directory", metadata.error()));
    if (metadata->kind != FsKind::Directory) return std::unexpected(CheckedFsError::ambiguous(fact, no_follow_directory));
    return *metadata;
}

}  // namespace

// With 5 canonical bytes and 2 invocation bytes the result is 8 + 5 + 8 + 2 = 23 bytes. The item
// order is part of the encoding, so swapping the two calls would make it differ from bytes encoded
// earlier.
Bytes encode_identity(const ObjectIdentityFact& fact) {
    Bytes out;
    put_item(out, fact.identity.encode_canonical());
    put_item(out, fact.invocation);
    return out;
}

Bytes RetainedDirectory::encoded_snapshot_fact() const {
    Bytes out;
    // The encoded identity is itself wrapped as one item, so its two inner prefixes sit behind an
    // outer one. A 23-byte identity and a 4-byte rename domain give 31 + 1 + 12 = 44 bytes.
    put_item(out, encode_identity(fact));
    // The mode needs no length prefix because it is always exactly one byte.
    out.push_back(static_cast<std::uint8_t>(mode));
    put_item(out, rename_domain);
    return out;
}

CheckedResult<void> RetainedDirectory::revalidate() const {
    // Gives every difference the same refusal. A query that fails is different: QOV_TRY passes on
    // its own error, so "could not ask" is not reported as "changed".
    const auto changed = [] {
        return std::unexpected(CheckedFsError::ambiguous("retained pre-catalog directory",
                                                         "identity, lookup mode, or rename domain changed"));
    };
    // The facts come from the open handle, not from a path, and both halves of the identity must
    // agree with the retained ones.
    const ObjectIdentityFact now = QOV_TRY(HostPlatform::dir_identity(directory));
    if (now.identity != fact.identity || now.invocation != fact.invocation) return changed();
    if (QOV_TRY(HostPlatform::parent_mode(directory)) != mode) return changed();
    if (QOV_TRY(HostPlatform::rename_domain(directory)) != rename_domain) return changed();
    return {};
}

CheckedResult<RetainedDirectory> retain_opened(filesystem::FsDirectory directory) {
    // The directory is a local here, so every refusal closes it on return.
    auto fact = QOV_TRY(HostPlatform::dir_identity(directory));
    const auto mode = QOV_TRY(HostPlatform::parent_mode(directory));
    auto domain = QOV_TRY(HostPlatform::rename_domain(directory));
    // All three facts are queried before this line because the handle is moved into the result
    // here and can't be used afterwards.
    return RetainedDirectory{std::move(fact), std::move(domain), std::move(directory), mode};
}

CheckedResult<RetainedDirectory> retain_ambient(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                                                std::string_view fact) {
    const auto metadata = QOV_TRY(no_follow_directory_metadata(fs, path, fact));
    auto opened = fs.open_directory(path);
    if (!opened) return std::unexpected(CheckedFsError::io("open retained pre-catalog directory", opened.error()));
    // Opening a path follows links: the handle must be the very object observed above.
    auto identity = fs.directory_identity(*opened);
    if (!identity) return std::unexpected(CheckedFsError::io("open retained pre-catalog directory", identity.error()));
    if (*identity != metadata.identity) return std::unexpected(CheckedFsError::ambiguous(fact, no_follow_directory));
    return retain_opened(std::move(*opened));
}

CheckedResult<std::filesystem::path> canonical_directory(const filesystem::FileSystem& fs,
                                                         filesystem::CanonicalWalk& walk,
                                                         const std::filesystem::path& path, std::string_view fact) {
    // The kind check has to come before canonicalization: a canonical path has its links resolved,
    // so a link at the path would no longer be visible.
    QOV_TRY(no_follow_directory_metadata(fs, path, fact));
    auto canonical = walk.canonical(path);
    if (!canonical) return std::unexpected(CheckedFsError::io("canonicalize pre-catalog directory", canonical.error()));
    return std::move(*canonical);
}

CheckedResult<std::filesystem::path> canonical_directory(const filesystem::FileSystem& fs,
                                                         const std::filesystem::path& path, std::string_view fact) {
    // This walk ends with the call, so nothing it learned is shared with a later lookup.
    filesystem::CanonicalWalk walk(fs);
    return canonical_directory(fs, walk, path, fact);
}

CheckedResult<AliasScan> reject_equivalent_alias(const filesystem::FsDirectory& parent, std::string_view name,
                                                 bool fold, std::string_view fact) {
    // Without folding, a different spelling is a different entry, so the parent isn't listed at
    // all and both tallies stay zero.
    if (!fold) return AliasScan{};
    catalog::enumeration::CatalogNameBudgetV1 budget;
    auto names = parent.file_system()->directory_names(parent);
    bool first = true;
    while (auto next = names.next()) {
        // A failure on the first step is reported as failing to enumerate, a later one as failing
        // to read. Either way the scan is abandoned, since a partial listing cannot rule out an
        // alias.
        if (!*next) {
            return std::unexpected(
                CheckedFsError::io(first ? "enumerate retained parent" : "read retained parent", next->error()));
        }
        first = false;
        const std::string& native = **next;
        // Each listed entry is charged before it is compared, whether it matches or not, so a
        // refusal by the budget ends the scan.
        QOV_TRY(budget.charge(native.size(), native.size()));
        const bool matches = QOV_TRY(catalog::enumeration::native_name_matches_ascii(native, name, true));
        // When looking for "qov", an entry "QOV" matches but is spelled differently and is
        // refused, while "qov" itself passes. The loop continues after an exact match, because an
        // alias may be listed later.
        if (matches && native != name) {
            return std::unexpected(
                CheckedFsError::ambiguous(fact, "platform-equivalent alias has noncanonical spelling"));
        }
    }
    return AliasScan{budget.entries(), budget.native_bytes()};
}

CheckedResult<RetainedChild> retain_optional_child(const RetainedDirectory& parent, std::string_view name,
                                                   std::string_view fact) {
    // Runs before the lookup by name, since on a folding parent that lookup could land on an entry
    // with another spelling.
    const AliasScan scan = QOV_TRY(
        reject_equivalent_alias(parent.directory, name, parent.mode == CheckedPathComponentMode::AsciiCaseFold, fact));
    auto metadata = parent.directory.entry_metadata(name);
    if (!metadata) {
        // Absence is a success here, and the scan's tally is still returned. Any other failure is
        // an error, so an unreadable entry is never taken for a missing one.
        if (metadata.error().kind == IoErrorKind::NotFound) return RetainedChild{std::nullopt, scan};
        return std::unexpected(CheckedFsError::io("observe retained child directory", metadata.error()));
    }
    if (metadata->kind != FsKind::Directory) return std::unexpected(CheckedFsError::ambiguous(fact, no_follow_directory));
    // Opened relative to the parent's handle, so the parent's own path is not resolved again.
    auto opened = parent.directory.file_system()->open_directory_at(parent.directory, name);
    if (!opened) return std::unexpected(CheckedFsError::io("open retained child no-follow", opened.error()));
    return RetainedChild{QOV_TRY(retain_opened(std::move(*opened))), scan};
}

CheckedResult<RetainedChild> retain_required_child(const RetainedDirectory& workspace_root) {
    constexpr std::string_view fact = "workspace QOV parent";
    auto child = QOV_TRY(retain_optional_child(workspace_root, ".qov", fact));
    // Turns the empty result that retain_optional_child gives for a missing entry into a refusal.
    if (!child.directory) {
        return std::unexpected(CheckedFsError::ambiguous(fact, "required retained directory is missing"));
    }
    return child;
}

CheckedResult<std::optional<RetainedFile>> retain_index_file(const RetainedDirectory& git_directory) {
    auto metadata = git_directory.directory.entry_metadata("index");
    if (!metadata) {
        // A missing index is a valid state and yields an empty optional, not an error.
        if (metadata.error().kind == IoErrorKind::NotFound) return std::optional<RetainedFile>{};
        return std::unexpected(CheckedFsError::io("observe Git index", metadata.error()));
    }
    if (metadata->kind != FsKind::File) {
        return std::unexpected(CheckedFsError::ambiguous("Git index", "index is not a no-follow regular file"));
    }
    auto file = git_directory.directory.open_file("index", filesystem::FsOpenMode::Read);
    if (!file) return std::unexpected(CheckedFsError::io("open Git index no-follow", file.error()));
    // The identity is read from the opened handle, so the fact describes the file that is kept,
    // and revalidate can compare it with a fresh query on the same handle.
    auto fact = QOV_TRY(HostPlatform::file_identity(*file));
    return std::optional<RetainedFile>(RetainedFile{std::move(fact), std::move(*file)});
}

// Stops at the first failure. Optional members that are absent are skipped.
CheckedResult<void> RetainedPlatformRoot::revalidate() const {
    QOV_TRY(target.revalidate());
    QOV_TRY(git_directory.revalidate());
    QOV_TRY(common_git_directory.revalidate());
    if (private_parent) QOV_TRY(private_parent->revalidate());
    if (index) {
        // The handle keeps naming the old file after Git renames a new index over it, so the
        // entry is compared with the handle too.
        const auto now = QOV_TRY(HostPlatform::file_identity(index->file));
        const auto entry = git_directory.directory.file_system()->file_entry_matches(git_directory.directory, "index",
                                                                                     index->file);
        if (!entry) return std::unexpected(CheckedFsError::io("observe Git index", entry.error()));
        if (now != index->fact || !*entry) {
            return std::unexpected(CheckedFsError::ambiguous("retained Git index", "index file identity changed"));
        }
    }
    return revalidate_repository_paths(*this);
}

CheckedResult<git::GitRepositoryPaths> repository_paths(const git::GitRepository& git,
                                                       const std::filesystem::path& path,
                                                       const bootstrap::runtime::paths::RepositoryBindingWitness* binding) {
    // The binding may be null, as it is for a root that holds none. A failure comes back as a
    // ModelError and is converted to this module's error type.
    auto paths = bootstrap::runtime::paths::witnessed_repository_paths(git, path, binding);
    if (!paths) return std::unexpected(git_backend_error(paths.error()));
    return std::move(*paths);
}

CheckedResult<void> revalidate_repository_paths(const RetainedPlatformRoot& root) {
    const auto paths = QOV_TRY(repository_paths(*root.git, root.target_path, root.repository_binding.get()));
    filesystem::CanonicalWalk walk(*root.fs);
    // The paths are canonicalized before the comparison because the stored ones are canonical:
    // "/w/sub/../.git" and "/w/.git" name the same directory but differ as text. Canonicalizing
    // also requires that both still exist as directories.
    const auto git_dir = QOV_TRY(canonical_directory(*root.fs, walk, paths.git_dir, "Git directory"));
    const auto common_dir = QOV_TRY(canonical_directory(*root.fs, walk, paths.common_dir, "common Git directory"));
    if (git_dir != root.git_directory_path || common_dir != root.common_git_directory_path) {
        return std::unexpected(CheckedFsError::ambiguous("repository relationship", "Git or common directory changed"));
    }
    return {};
}

// Keeps the operation label in one place, so callers that convert a Git error report it alike.
CheckedFsError git_backend_error(const ModelError& error) {
    return git_backend_failure("open pre-catalog Git repository", error);
}

}  // namespace qov_core::checked_artifact::pre_catalog::provider::retained
