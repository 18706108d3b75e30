/*
 * Finds the record files of a workspace, checks the name and header of each, and reduces them to
 * one envelope or none. `classify_open_record_in` works at a known root; the discovery walks
 * upward from a start path and calls it where a merge directory may be. An error in classifying
 * ends the whole search, so a broken record is reported and not skipped.
 */
#include "workspace_runtime/open_record.hpp"

#include <vector>

#include <fmt/format.h>

#include "model/text.hpp"
#include "workspace_runtime/merge_record/compatibility_errors.hpp"
#include "workspace_runtime/merge_record/header.hpp"
#include "workspace_runtime/merge_record/store.hpp"
#include "yaml/strict.hpp"

namespace qov_core::workspace_ops::merge::open_record {

namespace {

namespace header = record_wire::header;
namespace compatibility_errors = store::compatibility_errors;

// The envelope of one record file: its name, then its header, never its body.
Result<OpenRecordEnvelope> classify_file(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                         const std::filesystem::path& file) {
    // Taken from the file name, not from the record: `a.b.yaml` gives `a.b`. It is checked before
    // the file is read because the later errors carry it; a name that fails is reported by its
    // path instead.
    std::string merge_id = file.stem().native();
    if (merge_id.empty() || !qov_core::model::is_valid_utf8(merge_id)) {
        return fail(compatibility_errors::location_unreadable(file, {}, false, "record file name is not valid UTF-8"));
    }
    const auto bytes = fs.read(file);
    if (!bytes) return fail(store::unreadable(file, bytes.error()));
    // `text` borrows from `bytes`, which has to outlive its use.
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    const auto tree = yaml::parse_strict_yaml(text);
    if (!tree) return fail(compatibility_errors::record_unreadable(merge_id, "record is not a strict YAML document"));
    const auto read = header::read_merge_record_header(*tree);
    if (!read) return fail(compatibility_errors::record_unreadable(merge_id, header::debug_string(read.error())));
    const auto version = header::classify_merge_record_header(*read, true, true);
    if (!version) {
        // The two refusals tell the user different things: an unsupported header was understood
        // and is reported with the wave it requires, a malformed one becomes an unreadable record
        // with its reason.
        if (const auto* refused = std::get_if<header::Unsupported>(&version.error())) {
            return fail(compatibility_errors::unsupported_record(merge_id, refused->header, refused->required_wave));
        }
        const auto& malformed = std::get<header::Malformed>(version.error());
        return fail(compatibility_errors::record_unreadable(merge_id, header::debug_string(malformed.reason)));
    }
    const auto form = *version == header::RecognizedRecordVersion::V1 ? OpenRecordForm::V1 : OpenRecordForm::Legacy;
    return OpenRecordEnvelope{root, std::move(merge_id), form};
}

}  // namespace

Result<void> OpenRecordEnvelope::refuse_if_pre_014() const {
    if (form == OpenRecordForm::V1) return {};
    return fail(ErrorCode::OpenOperation,
                "this is a pre-0.14 merge; use qov 0.13.0 (the last release before 0.14) to continue or abort");
}

std::filesystem::path merge_directory(const std::filesystem::path& root) { return root / ".qov" / "merge"; }

Result<std::optional<OpenRecordEnvelope>> classify_open_record_in(const filesystem::FileSystem& fs,
                                                                  const std::filesystem::path& root) {
    const auto directory = merge_directory(root);
    // Archived records stay out because the listing does not descend and `done` has no `.yaml`
    // extension. A missing merge directory gives an empty list, and so no open merge.
    const auto files = QOV_TRY(store::record_files(fs, directory));
    std::vector<OpenRecordEnvelope> found;
    for (const auto& file : files) found.push_back(QOV_TRY(classify_file(fs, root, file)));
    if (found.empty()) return std::nullopt;
    if (found.size() > 1) {
        return fail(ErrorCode::MergeRecoveryRequired,
                    fmt::format("multiple merge records exist under '{}'", directory.native()));
    }
    return std::move(found.front());
}

Result<std::optional<OpenRecordEnvelope>> discover_open_envelope_before_manifest_in(
    const filesystem::FileSystem& fs, const std::filesystem::path& start) {
    std::filesystem::path directory = start;
    // Only a known file moves the start to its parent; if the kind cannot be told, the walk begins
    // at `start` itself.
    if (const auto kind = fs.kind(start); kind && *kind == filesystem::FsKind::File) directory = start.parent_path();
    // Unknown existence counts as present: a merge that cannot be seen must not count as none.
    const auto present = [&](const std::filesystem::path& path) {
        const auto exists = store::path_exists(fs, path);
        return !exists || *exists;
    };
    while (true) {
        if (present(merge_directory(directory))) {
            auto envelope = QOV_TRY(classify_open_record_in(fs, directory));
            if (envelope) return envelope;
        }
        // An empty merge directory does not end the walk by itself: without a manifest beside it,
        // the search goes on in the parent.
        if (present(directory / "qov.conf" / "qov.yml")) return std::nullopt;
        const auto parent = directory.parent_path();
        // The filesystem root is its own parent, and a relative path runs out into an empty one:
        // `a/b`, then `a`, then stop.
        if (parent == directory || parent.empty()) return std::nullopt;
        directory = parent;
    }
}

}  // namespace qov_core::workspace_ops::merge::open_record
