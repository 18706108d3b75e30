/*
 * Reads a merge's open and archived record files twice through directory handles and returns the
 * first reading only when the second agrees with it. Control descends from the canonical root
 * through `.qov` and `merge` to the optional `done`, reads both leaves, checks those directories
 * again and then repeats the leaf reading. The `.qov` and `merge` handles are held across both
 * passes, while the root and `done` are opened afresh, so a replaced directory shows up as a
 * mismatched entry or a different identity. An I/O error keeps the code of the side it hit, open
 * or archived, and a disagreement between observations becomes MergeRecoveryRequired.
 */
#include "workspace_ops/merge/record_locations.hpp"

#include <fmt/format.h>

#include "filesystem/native/native_file_system.hpp"

namespace qov_core::workspace_ops::merge::record_locations {

namespace {

using filesystem::FileSystem;
using filesystem::FsDirectory;
using filesystem::FsFile;
using filesystem::FsIdentity;
using filesystem::IoError;
using filesystem::IoErrorKind;

ModelError location_error_with_code(ErrorCode code, const std::filesystem::path& shown, const IoError& error) {
    return ModelError(code,
                      fmt::format("canonical merge record location '{}' is unreadable: {}", shown.string(), error.text()));
}

ModelError changed_leaf(const std::filesystem::path& shown) {
    return ModelError(ErrorCode::MergeRecoveryRequired,
                      fmt::format("canonical merge record leaf '{}' changed during observation", shown.string()));
}

ModelError changed_parent(const std::filesystem::path& shown) {
    return ModelError(ErrorCode::MergeRecoveryRequired,
                      fmt::format("canonical merge record parent '{}' changed during observation", shown.string()));
}

// The identity is the one the handle reported when it was opened, kept so that later checks have
// something to compare with.
struct OpenDirectory {
    FsDirectory handle;
    FsIdentity identity;
};

// A directory below `parent`, or none when it does not exist.
Result<std::optional<OpenDirectory>> optional_directory(const FileSystem& fs, const FsDirectory& parent,
                                                        std::string_view name, const std::filesystem::path& shown,
                                                        ErrorCode code) {
    auto dir = fs.open_directory_at(parent, name);
    if (!dir) {
        // Only NotFound counts as absence. Another error, such as denied access, must fail, or an
        // unreadable directory would pass for a merge without a record.
        if (dir.error().kind == IoErrorKind::NotFound) return std::nullopt;
        return fail(location_error_with_code(code, shown, dir.error()));
    }
    auto identity = fs.directory_identity(*dir);
    if (!identity) return fail(location_error_with_code(code, shown, identity.error()));
    return OpenDirectory{std::move(*dir), *identity};
}

Result<CanonicalRecordLeaf> read_leaf(const FileSystem& fs, const FsDirectory& dir, std::string_view name,
                                      const std::filesystem::path& shown, bool archived) {
    const ErrorCode code = archived ? ErrorCode::ArchivedRecordUnreadable : ErrorCode::MergeRecordUnreadable;
    const auto unreadable = [&](const IoError& e) { return fail(location_error_with_code(code, shown, e)); };
    // Whether the entry of `name` is still `file`.
    const auto entry_is = [&](const FsFile& file) -> Result<bool> {
        auto matches = fs.file_entry_matches(dir, name, file);
        if (!matches) return unreadable(matches.error());
        return *matches;
    };

    // This first opening is the only place where a missing file is an answer rather than an error.
    auto first = fs.open_file_at(dir, name);
    if (!first) {
        if (first.error().kind == IoErrorKind::NotFound) return std::nullopt;
        return unreadable(first.error());
    }
    auto identity = fs.file_identity(*first);
    if (!identity) return unreadable(identity.error());
    // The name may have been given to another file since the opening, leaving this handle on the
    // old one, so the entry is checked before its bytes are used.
    const bool entry_first = QOV_TRY(entry_is(*first));
    if (!entry_first) return fail(changed_leaf(shown));
    auto bytes = fs.read_all(*first);
    if (!bytes) return unreadable(bytes.error());

    // Once seen, the file must stay: a second opening that finds nothing is a failure, not absence.
    auto second = fs.open_file_at(dir, name);
    // A file deleted between the two openings ends here, with the unreadable code rather than the
    // changed-leaf one.
    if (!second) return unreadable(second.error());
    const bool still_first = QOV_TRY(entry_is(*first));
    if (!still_first) return fail(changed_leaf(shown));
    auto second_identity = fs.file_identity(*second);
    if (!second_identity) return unreadable(second_identity.error());
    if (*second_identity != *identity) return fail(changed_leaf(shown));
    const bool entry_second = QOV_TRY(entry_is(*second));
    if (!entry_second) return fail(changed_leaf(shown));
    auto again = fs.read_all(*second);
    if (!again) return unreadable(again.error());
    // A rewrite in place can leave the directory entry pointing at the same file, so the bytes of
    // both readings are compared as well.
    if (*again != *bytes) return fail(changed_leaf(shown));

    PresentRecordLeaf leaf;
    leaf.path = shown;
    leaf.identity = *identity;
    leaf.archived = archived;
    // The digest has to be taken before the next statement moves the bytes away.
    leaf.digest = qov_core::model::sha256(*bytes);
    // Copies of the leaf share these bytes. Equality dereferences `content` without a check, so a
    // present leaf must always have it set.
    leaf.content = std::make_shared<const filesystem::Bytes>(std::move(*bytes));
    return leaf;
}

// Both leaves as one reading sees them, through the given `merge` and `done` handles.
Result<CanonicalMergeLocations> read_leaves(const FileSystem& fs, const FsDirectory& merge,
                                            const std::optional<OpenDirectory>& done, std::string_view name,
                                            const std::filesystem::path& merge_path) {
    CanonicalMergeLocations out;
    out.open = QOV_TRY(read_leaf(fs, merge, name, merge_path / name, false));
    // Without a `done` directory the archived leaf stays none, just as when the directory exists
    // but lacks the file.
    if (done) out.done = QOV_TRY(read_leaf(fs, done->handle, name, merge_path / "done" / name, true));
    return out;
}

}  // namespace

bool valid_merge_id(std::string_view id) {
    // "." and ".." consist of allowed characters, so the loop below would accept them; they need
    // their own test. "a.b-1" passes, while "../x" fails at the slash.
    if (id.empty() || id == "." || id == "..") return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

ModelError invalid_merge_id(std::string_view id) {
    return ModelError(ErrorCode::MergeRecoveryRequired, fmt::format("invalid merge record id '{}'", id));
}

Result<CanonicalMergeLocations> acquire_canonical_merge_locations_in(const FileSystem& fs,
                                                                     const std::filesystem::path& root,
                                                                     std::string_view merge_id) {
    if (!valid_merge_id(merge_id)) return fail(invalid_merge_id(merge_id));
    const ErrorCode open_code = ErrorCode::MergeRecordUnreadable;
    const ErrorCode done_code = ErrorCode::ArchivedRecordUnreadable;
    const auto unreadable = [](ErrorCode code, const std::filesystem::path& shown, const IoError& e) {
        return fail(location_error_with_code(code, shown, e));
    };

    // Resolved once, so both openings of the root use the same path even if a link within `root`
    // is redirected meanwhile.
    auto canonical = fs.canonical_path(root);
    if (!canonical) return unreadable(open_code, root, canonical.error());
    const std::filesystem::path qov_path = *canonical / ".qov";
    const std::filesystem::path merge_path = qov_path / "merge";
    const std::filesystem::path done_path = merge_path / "done";
    const std::string name = fmt::format("{}.yaml", merge_id);

    // The root as a handle with its identity, opened afresh for each check.
    const auto open_root = [&]() -> Result<OpenDirectory> {
        auto dir = fs.open_directory(*canonical);
        if (!dir) return unreadable(open_code, *canonical, dir.error());
        auto identity = fs.directory_identity(*dir);
        if (!identity) return unreadable(open_code, *canonical, identity.error());
        return OpenDirectory{std::move(*dir), *identity};
    };

    const OpenDirectory root_dir = QOV_TRY(open_root());
    const std::optional<OpenDirectory> qov = QOV_TRY(optional_directory(fs, root_dir.handle, ".qov", qov_path, open_code));
    if (!qov) return CanonicalMergeLocations{};
    const std::optional<OpenDirectory> merge = QOV_TRY(optional_directory(fs, qov->handle, "merge", merge_path, open_code));
    if (!merge) return CanonicalMergeLocations{};

    // A missing `done` does not end the call as a missing `merge` does, because the open record
    // can exist without it.
    const std::optional<OpenDirectory> done = QOV_TRY(optional_directory(fs, merge->handle, "done", done_path, done_code));
    CanonicalMergeLocations first = QOV_TRY(read_leaves(fs, merge->handle, done, name, merge_path));

    // The parents must be the ones the leaves were read through.
    const OpenDirectory root_again = QOV_TRY(open_root());
    // The root is compared by identity alone, since no parent handle is held in which to check its
    // entry.
    if (root_again.identity != root_dir.identity) return fail(changed_parent(merge_path));
    // Asks whether the name under `parent` still leads to the held directory, then whether that
    // handle still reports its first identity. I/O errors name the directory being checked, but a
    // change is reported against `merge_path`.
    const auto still = [&](const FsDirectory& parent, std::string_view child, const OpenDirectory& seen,
                           const std::filesystem::path& shown) -> Result<void> {
        auto matches = fs.directory_entry_matches(parent, child, seen.handle);
        if (!matches) return unreadable(open_code, shown, matches.error());
        if (!*matches) return fail(changed_parent(merge_path));
        auto identity = fs.directory_identity(seen.handle);
        if (!identity) return unreadable(open_code, shown, identity.error());
        if (*identity != seen.identity) return fail(changed_parent(merge_path));
        return {};
    };
    // Runs from the top down: `.qov` is checked under the freshly opened root, and only then can
    // its held handle vouch for `merge`.
    QOV_TRY(still(root_again.handle, ".qov", *qov, qov_path));
    QOV_TRY(still(qov->handle, "merge", *merge, merge_path));

    const std::optional<OpenDirectory> done_again = QOV_TRY(optional_directory(fs, merge->handle, "done", done_path, done_code));
    // `done` appearing or vanishing between the passes counts as a change, and absence both times
    // does not. The identities are reached only when both are present, so neither dereference
    // meets an empty optional.
    if (done.has_value() != done_again.has_value() || (done && done->identity != done_again->identity)) {
        return fail(changed_parent(done_path));
    }

    const CanonicalMergeLocations second = QOV_TRY(read_leaves(fs, merge->handle, done_again, name, merge_path));
    // Catches a record moved during the first pass: if it goes from `merge` to `done` after the
    // open leaf was read, the first reading holds both leaves and the second only the archived
    // one.
    if (second != first) {
        return fail(ErrorCode::MergeRecoveryRequired,
                    fmt::format("canonical merge record leaves for '{}' changed during observation", merge_id));
    }
    return first;
}

Result<CanonicalMergeLocations> acquire_canonical_merge_locations(const std::filesystem::path& root,
                                                                  std::string_view merge_id) {
    return acquire_canonical_merge_locations_in(*filesystem::native::NativeFileSystem::shared(), root, merge_id);
}

}  // namespace qov_core::workspace_ops::merge::record_locations
