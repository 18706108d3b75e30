/*
 * Gives the merge store its read access to record files: listing them, testing for existence,
 * naming an archive path and loading an archived record. Only a "not found" result counts as
 * absence; other file system failures become errors, so a caller cannot mistake an unreadable
 * directory for an empty one. Loading an archived record checks the file name, the file kind, the
 * content and the recorded id and state, in that order, and stops at the first mismatch.
 */
#include "workspace_ops/merge/store.hpp"

#include <algorithm>
#include <string>

#include "model/text.hpp"
#include "workspace_ops/merge/record_locations.hpp"

namespace qov_core::workspace_ops::merge::store {

namespace {

using filesystem::IoErrorKind;
using merge::model::lifecycle::OperationState;

}  // namespace

qov_core::model::ModelError unreadable(const std::filesystem::path& path, const filesystem::IoError& error) {
    return compatibility_errors::location_unreadable(path, {}, false, error.text());
}

Result<std::vector<std::filesystem::path>> record_files(const filesystem::FileSystem& fs,
                                                        const std::filesystem::path& directory) {
    auto entries = fs.read_directory(directory);
    if (!entries) {
        if (entries.error().kind == IoErrorKind::NotFound) return std::vector<std::filesystem::path>{};
        return fail(unreadable(directory, entries.error()));
    }
    std::vector<std::string> names;
    for (auto& entry : *entries) {
        // ".yaml" alone is a hidden file's name, not an extension.
        if (std::filesystem::path(entry.name).extension() == ".yaml") names.push_back(std::move(entry.name));
    }
    // Directory order is not dependable, so the names are sorted by byte value: "B.yaml" comes
    // before "a.yaml".
    std::sort(names.begin(), names.end());
    std::vector<std::filesystem::path> out;
    out.reserve(names.size());
    for (const auto& name : names) out.push_back(directory / name);
    return out;
}

Result<bool> path_exists(const filesystem::FileSystem& fs, const std::filesystem::path& path) {
    auto found = fs.metadata(path);
    if (found) return true;
    // A lookup that fails for another reason, such as denied permission, says nothing about
    // existence and must not be answered with false.
    if (found.error().kind == IoErrorKind::NotFound) return false;
    return fail(unreadable(path, found.error()));
}

// Appends the extension to the id as text, so an id "a.b" gives "a.b.yaml" and keeps its dot. The
// id is not checked here; gc validates it before calling.
std::filesystem::path done_path(const std::filesystem::path& root, std::string_view merge_id) {
    return root / ".qov" / "merge" / "done" / (std::string(merge_id) + ".yaml");
}

Result<record_wire::DecodedCommonRecord> read_archived_record(const filesystem::FileSystem& fs,
                                                              const std::filesystem::path& path) {
    const std::string expected = path.stem().native();
    if (!qov_core::model::is_valid_utf8(expected)) {
        return fail(compatibility_errors::location_unreadable(path, {}, false, "record file name is not valid UTF-8"));
    }
    // Used for failures before decoding, when there is no record header to report yet.
    const auto contradiction = [&] { return fail(compatibility_errors::archived_contradiction(expected, std::nullopt)); };
    const auto found = fs.metadata(path);
    if (!found || found->kind != filesystem::FsKind::File) return contradiction();
    const auto bytes = fs.read(path);
    if (!bytes) return contradiction();
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto decoded = record_wire::decode_archived_common(text);
    if (!decoded) return fail(compatibility_errors::decode_error(path, expected, true, decoded.error()));
    const auto& record = decoded->record;
    // The recorded id is validated before it is compared, so a malformed one gets its own error
    // instead of the general contradiction.
    if (!record_locations::valid_merge_id(record.merge_id)) return fail(record_locations::invalid_merge_id(record.merge_id));
    const bool terminal = record.state == OperationState::Completed || record.state == OperationState::Aborted;
    if (record.merge_id != expected || !terminal) {
        return fail(compatibility_errors::archived_contradiction(expected, decoded->header));
    }
    // The reference record points into decoded, so it must not be used after this move.
    return std::move(*decoded);
}

}  // namespace qov_core::workspace_ops::merge::store
