/*
 * Reads one file below a root directory and reports its exact bytes, or that it is missing or
 * invalid. The path is walked one component at a time from an open root handle, and each opened
 * directory is checked against the entry it was opened from. The file is then read between two
 * rounds of checks on metadata, identity and directory entry, after which the parent and the root
 * are looked up again. A change noticed on the way gives an invalid fact, while I/O failures that
 * say nothing about the path are returned as errors.
 */
#include "checked_artifact/artifact/workspace_observation.hpp"

#include "checked_artifact/artifact/entry.hpp"
#include "checked_artifact/artifact/error.hpp"
#include "checked_artifact/artifact/observation.hpp"
#include "checked_artifact/artifact/relative_path.hpp"

namespace qov_core::checked_artifact::entry {

using filesystem::FsDirectory;
using filesystem::FsKind;
using filesystem::FsMetadata;
using filesystem::IoErrorKind;
using observation::plain_file;

namespace {

// For the outcomes without a directory. Present must carry one, because callers dereference it
// after checking the outcome.
TraversedParent outcome(TraversedParent::Outcome value) { return TraversedParent{value, std::nullopt}; }

}  // namespace

// Walks from the root to the parent and returns an open handle to it. A parent with no components
// yields the root itself, so a file directly under the root needs no special case.
Result<TraversedParent> traverse_filesystem_parent(const filesystem::FileSystem& fs, const FsDirectory& root,
                                                   std::string_view parent, ErrorCode code, std::string_view label) {
    // The walk replaces its current handle at every level, so it starts from a clone and leaves
    // the caller's root handle usable.
    auto cloned = fs.clone_directory(root);
    if (!cloned) return fail(artifact_io(code, label, "retain artifact parent", cloned.error()));
    FsDirectory current = std::move(*cloned);
    for (const relative_path::Component& component : relative_path::parse(parent).components) {
        if (!component.plain) return outcome(TraversedParent::Outcome::Noncanonical);
        auto metadata = fs.metadata_at(current, component.text);
        if (!metadata) {
            if (metadata.error().kind == IoErrorKind::NotFound) return outcome(TraversedParent::Outcome::Missing);
            return fail(artifact_io(code, label, "traverse to artifact parent", metadata.error()));
        }
        if (metadata->kind != FsKind::Directory) return outcome(TraversedParent::Outcome::Noncanonical);
        auto child = fs.open_directory_at(current, component.text);
        if (!child) {
            // A denied open says nothing about the shape of the path, so it is an error. Other
            // failures come right after the entry was seen as a directory and are taken as a path
            // that cannot be followed.
            if (child.error().kind == IoErrorKind::PermissionDenied) {
                return fail(artifact_io(code, label, "traverse to artifact parent", child.error()));
            }
            return outcome(TraversedParent::Outcome::Noncanonical);
        }
        // The metadata read and the open are separate steps, and the entry could be swapped
        // between them. The handle is accepted only if the name still leads to it.
        auto same = fs.directory_entry_matches(current, component.text, *child);
        if (!same) return fail(artifact_io(code, label, "bind artifact parent component", same.error()));
        if (!*same) return outcome(TraversedParent::Outcome::Noncanonical);
        current = std::move(*child);
    }
    return TraversedParent{TraversedParent::Outcome::Present, std::move(current)};
}

// Walks the path again instead of asking the held handle, because a directory that was renamed or
// replaced stays usable through an old handle although the path now leads elsewhere. A parent that
// is missing or cannot be followed gives false, not an error.
Result<bool> filesystem_parent_is_current(const filesystem::FileSystem& fs, const FsDirectory& root,
                                          std::string_view parent,
                                          const filesystem::facts::FsLegacyObjectIdentity& expected, ErrorCode code,
                                          std::string_view label) {
    const TraversedParent reached = QOV_TRY(traverse_filesystem_parent(fs, root, parent, code, label));
    if (reached.outcome != TraversedParent::Outcome::Present) return false;
    auto identity = fs.legacy_directory_identity(*reached.directory);
    if (!identity) return fail(unsupported_identity(label));
    return *identity == expected;
}

Result<CheckedArtifactFact> observe_filesystem_artifact_in(const filesystem::FileSystem& fs,
                                                           const std::filesystem::path& root, std::string_view relative,
                                                           ErrorCode code, std::string_view label) {
    const relative_path::Parsed parsed = relative_path::parse(relative);
    if (!relative_path::all_plain(parsed)) return fail(error::make(code, label, "path is not workspace-relative"));
    // A path of no component has no parent; one of a single component has the root as parent.
    if (parsed.components.empty()) return fail(error::make(code, label, "artifact has no parent"));
    // Joins everything but the last component: "a/b/c.txt" gives the parent "a/b" and the leaf
    // "c.txt", while "c.txt" alone gives an empty parent, which means the root.
    std::string parent;
    for (std::size_t k = 0; k + 1 < parsed.components.size(); ++k) {
        if (k > 0) parent += '/';
        parent += parsed.components[k].text;
    }
    const std::string_view leaf = parsed.components.back().text;
    const CheckedArtifactFact invalid = CheckedArtifactFact::invalid();

    auto opened_root = fs.open_directory(root);
    if (!opened_root) return fail(artifact_io(code, label, "open ambient artifact root", opened_root.error()));
    const auto root_identity = fs.legacy_directory_identity(*opened_root);
    if (!root_identity) return fail(unsupported_identity(label));

    const TraversedParent reached = QOV_TRY(traverse_filesystem_parent(fs, *opened_root, parent, code, label));
    // Without its parent the file cannot exist either, so this is an ordinary missing fact.
    if (reached.outcome == TraversedParent::Outcome::Missing) return CheckedArtifactFact::missing();
    if (reached.outcome == TraversedParent::Outcome::Noncanonical) return invalid;
    const FsDirectory& dir = *reached.directory;
    const auto parent_identity = fs.legacy_directory_identity(dir);
    if (!parent_identity) return fail(unsupported_identity(label));

    // Kept for comparison after the read. Only here does an absent leaf count as missing; from
    // this point on its disappearance is a change.
    const auto before = fs.metadata_at(dir, leaf);
    if (!before) {
        if (before.error().kind == IoErrorKind::NotFound) return CheckedArtifactFact::missing();
        return fail(artifact_io(code, label, "read artifact leaf metadata", before.error()));
    }
    if (!plain_file(*before)) return invalid;

    const auto file = fs.open_file_at(dir, leaf);
    if (!file) {
        // The leaf was a plain file a moment ago, so these errors mean that it changed in between,
        // and the result is invalid instead of missing.
        if (file.error().kind == IoErrorKind::NotFound || file.error().kind == IoErrorKind::NotADirectory) return invalid;
        return fail(artifact_io(code, label, "open artifact no-follow", file.error()));
    }
    const auto file_identity = fs.legacy_file_identity(*file);
    if (!file_identity) return fail(unsupported_identity(label));
    const auto bound = fs.file_entry_matches(dir, leaf, *file);
    if (!bound) return fail(artifact_io(code, label, "bind opened artifact to directory entry", bound.error()));
    if (!*bound) return invalid;

    auto bytes = fs.read_all(*file);
    if (!bytes) return fail(artifact_io(code, label, "read artifact bytes", bytes.error()));

    const auto after = fs.metadata_at(dir, leaf);
    if (!after) {
        if (after.error().kind == IoErrorKind::NotFound) return invalid;
        return fail(artifact_io(code, label, "reread artifact leaf metadata", after.error()));
    }
    // Differing metadata reveals a file written while it was being read, in which case the bytes
    // may mix old and new content.
    if (!plain_file(*after) || *after != *before) return invalid;
    // Matching metadata does not prove that the name still leads to the file that was read, so the
    // entry is compared with the open handle once more.
    const auto rebound = fs.file_entry_matches(dir, leaf, *file);
    if (!rebound) return fail(artifact_io(code, label, "rebind artifact to directory entry", rebound.error()));
    if (!*rebound) return invalid;
    const auto identity_again = fs.legacy_file_identity(*file);
    if (!identity_again) return fail(unsupported_identity(label));
    if (!(*identity_again == *file_identity)) return invalid;

    // The checks so far were made inside the held parent directory; this one shows that the path
    // from the root still ends there.
    if (!QOV_TRY(filesystem_parent_is_current(fs, *opened_root, parent, *parent_identity, code, label))) return invalid;
    // The walk above began at the root handle already open, which would not notice a replaced
    // root. Opening the root by its path again and comparing identities closes that gap.
    auto reopened = fs.open_directory(root);
    if (!reopened) return fail(artifact_io(code, label, "reopen ambient artifact root", reopened.error()));
    const auto root_again = fs.legacy_directory_identity(*reopened);
    if (!root_again) return fail(unsupported_identity(label));
    if (!(*root_again == *root_identity)) return invalid;
    return CheckedArtifactFact::bytes(std::move(*bytes));
}

}  // namespace qov_core::checked_artifact::entry
