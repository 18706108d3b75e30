/*
 * Walks a relative path down from the root, creating the directories that are missing, and holds
 * only the handle of the directory reached so far. Found and newly created components go through
 * the same kind check, open and name match before the walk steps into them.
 */
#include "checked_artifact/artifact/parent.hpp"

#include <optional>

#include "checked_artifact/artifact/error.hpp"
#include "checked_artifact/artifact/relative_path.hpp"

namespace qov_core::checked_artifact::parent {

using filesystem::FsDirectory;
using filesystem::FsKind;
using filesystem::IoErrorKind;

Result<void> prepare_parent_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                               std::string_view relative, ErrorCode code, std::string_view label) {
    // Refused before anything is opened: a ".." could lead the walk out of the root.
    const relative_path::Parsed parsed = relative_path::parse(relative);
    // The whole path is judged first, so "a/../b" does not even create "a".
    if (!relative_path::all_plain(parsed)) return fail(error::make(code, label, "parent path is noncanonical"));
    // Returns before the root is opened, so an empty path succeeds without showing that the root
    // exists.
    if (parsed.components.empty()) return {};

    auto opened_root = fs.open_directory(root);
    if (!opened_root) return fail(error::step_failed(code, label, "open root for parent preparation", opened_root.error()));
    FsDirectory current = std::move(*opened_root);

    for (const relative_path::Component& component : parsed.components) {
        const std::string_view name = component.text;
        auto metadata = fs.metadata_at(current, name);
        // Only a proven absence leads to creation; any other look-up error is reported, since
        // something may be there.
        if (!metadata && metadata.error().kind == IoErrorKind::NotFound) {
            if (auto created = fs.create_directory_at(current, name); !created) {
                return fail(error::step_failed(code, label, "create parent component", created.error()));
            }
            // The new entry must be durable before anything is built below it.
            if (auto synced = fs.sync_directory_at(current); !synced) {
                return fail(error::step_failed(code, label, "sync parent after creating component", synced.error()));
            }
            // `metadata` still holds the NotFound error. Reading it again lets the new entry pass
            // the same checks as one that was already there.
            metadata = fs.metadata_at(current, name);
            if (!metadata) {
                return fail(error::step_failed(code, label, "reread created component metadata", metadata.error()));
            }
        } else if (!metadata) {
            return fail(error::step_failed(code, label, "read parent component metadata", metadata.error()));
        }
        if (metadata->kind != FsKind::Directory) return fail(error::make(code, label, "parent component is noncanonical"));

        auto child = fs.open_directory_at(current, name);
        if (!child) return fail(error::step_failed(code, label, "open parent component no-follow", child.error()));
        // Another directory could have taken the name since the look-up; without this match the
        // next component might be created in the wrong place.
        const auto same = fs.directory_entry_matches(current, name, *child);
        if (!same) return fail(error::step_failed(code, label, "stat opened parent component", same.error()));
        if (!*same) return fail(error::make(code, label, "parent component changed while opening"));
        current = std::move(*child);
    }
    return {};
}

}  // namespace qov_core::checked_artifact::parent
