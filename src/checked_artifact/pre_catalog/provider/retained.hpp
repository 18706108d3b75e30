#pragma once

// Directories and files the catalog depends on, opened without following links and kept open
// with the identity facts observed when they were opened. Later steps re-prove that each kept
// handle still denotes the same object, with the same lookup mode and rename domain, and that the
// Git layout around the catalog target has not moved. Dropping a retained value closes its
// handles; nothing here caches a revalidation, every call asks the platform afresh.
//
// Retained directories are ordinary read-only directory descriptors, never path-only ones: the
// later steps flush, list and query them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "checked_artifact/capability/host_platform.hpp"
#include "checked_artifact/pre_catalog/provider/capability_names.hpp"
#include "git/repository.hpp"
#include "model/error.hpp"
#include "workspace_runtime/paths.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::retained {

using durable_identity::ObjectIdentityFact;
using filesystem::Bytes;

struct RetainedDirectory {
    ObjectIdentityFact fact;
    Bytes rename_domain;
    filesystem::FsDirectory directory;
    CheckedPathComponentMode mode;

    // Stops at the first difference: durable and invocation identity, lookup mode, rename domain.
    CheckedResult<void> revalidate() const;
    // encode_identity(fact), the mode byte, then the rename domain as one item.
    Bytes encoded_snapshot_fact() const;
};

struct RetainedFile {
    ObjectIdentityFact fact;
    filesystem::FsFile file;
};

// What the alias check charged while the private parent was looked up; zero without folding.
struct AliasScan {
    std::uint64_t entries = 0;
    std::uint64_t native_bytes = 0;
    friend bool operator==(const AliasScan&, const AliasScan&) = default;
};

struct RetainedChild {
    std::optional<RetainedDirectory> directory;
    AliasScan alias_scan;
};

// Everything retained around one catalog target (a workspace root or a Git directory).
struct RetainedPlatformRoot {
    std::filesystem::path target_path;
    std::filesystem::path git_directory_path;         // canonical
    std::filesystem::path common_git_directory_path;  // canonical
    RetainedDirectory target;
    RetainedDirectory git_directory;
    RetainedDirectory common_git_directory;
    std::optional<RetainedDirectory> private_parent;  // ".qov" of a root, "qov" of a Git directory
    std::optional<RetainedFile> index;
    std::shared_ptr<const filesystem::FileSystem> fs;
    std::shared_ptr<const git::GitRepository> git;
    AliasScan alias_scan;
    // What the workspace lease proved of the target's repository binding (none for a Git-directory
    // target): the repository paths are taken from it while it vouches for them.
    std::shared_ptr<const bootstrap::runtime::paths::RepositoryBindingWitness> repository_binding;

    CheckedResult<void> revalidate() const;
};

// Length-prefixed (u64 big-endian) canonical identity bytes, then invocation bytes.
Bytes encode_identity(const ObjectIdentityFact& fact);

// Takes the directory over; it is closed when a fact cannot be given.
CheckedResult<RetainedDirectory> retain_opened(filesystem::FsDirectory directory);

// The directory at `path`, which must be a directory itself and not a link to one. The opened
// handle must be the object whose metadata was taken, so a path swapped for a link in between is
// refused rather than followed.
CheckedResult<RetainedDirectory> retain_ambient(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                                                std::string_view fact);

// The canonical path of the directory at `path`, which must be a directory itself; the paths of
// one step share their walk.
CheckedResult<std::filesystem::path> canonical_directory(const filesystem::FileSystem& fs,
                                                         filesystem::CanonicalWalk& walk,
                                                         const std::filesystem::path& path, std::string_view fact);
// The same in a walk of its own.
CheckedResult<std::filesystem::path> canonical_directory(const filesystem::FileSystem& fs,
                                                         const std::filesystem::path& path, std::string_view fact);

// On a folding parent, refuses an entry that differs from `name` only in letter case; returns what
// the listing charged.
CheckedResult<AliasScan> reject_equivalent_alias(const filesystem::FsDirectory& parent, std::string_view name,
                                                 bool fold, std::string_view fact);

// Nothing when the child does not exist.
CheckedResult<RetainedChild> retain_optional_child(const RetainedDirectory& parent, std::string_view name,
                                                   std::string_view fact);

// The ".qov" of a workspace root, which must exist.
CheckedResult<RetainedChild> retain_required_child(const RetainedDirectory& workspace_root);

// Nothing when the Git directory has no "index" entry.
CheckedResult<std::optional<RetainedFile>> retain_index_file(const RetainedDirectory& git_directory);

// Re-proves the target's Git directory and common Git directory paths.
CheckedResult<void> revalidate_repository_paths(const RetainedPlatformRoot& root);

// The repository paths of `path`, from `binding` while it vouches for them, else from an opening.
CheckedResult<git::GitRepositoryPaths> repository_paths(
    const git::GitRepository& git, const std::filesystem::path& path,
    const bootstrap::runtime::paths::RepositoryBindingWitness* binding);

// A Git backend failure while the pre-catalog repository was opened.
CheckedFsError git_backend_error(const ModelError& error);

}  // namespace qov_core::checked_artifact::pre_catalog::provider::retained
