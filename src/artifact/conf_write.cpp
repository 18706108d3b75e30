#include "artifact/conf_write.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "artifact/conf_integrity.hpp"
#include "artifact/conf_paths.hpp"
#include "artifact/durable_write.hpp"

namespace qov_core::artifact {

void discard_staged(const filesystem::FileSystem& fs, std::span<const StagedConfFile> files) {
    for (const StagedConfFile& file : files) (void)fs.remove_file(file.staged);
}

namespace {

// The marker text of the configuration files once the staged ones are published; none when
// neither file would exist.
Result<std::optional<std::string>> marker_after(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                std::span<const StagedConfFile> files) {
    std::map<std::string, std::string> digests;
    for (const std::string_view file : {manifest_file, lock_file}) {
        const std::filesystem::path target = root / file;
        std::filesystem::path source = target;
        for (const StagedConfFile& staged : files) {
            if (staged.target.lexically_normal() == target.lexically_normal()) source = staged.staged;
        }
        if (auto digest = QOV_TRY(file_digest_in(fs, source))) digests.emplace(file, std::move(*digest));
    }
    if (digests.empty()) return std::optional<std::string>();
    return std::optional<std::string>(QOV_TRY(render_marker(digests)));
}

}  // namespace

namespace {

Result<void> publish_in_order(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                              std::span<const StagedConfFile> files, bool marker_before_last) {
    // The marker of the end state is staged before the first rename. A process killed between two
    // renames leaves it behind, and the integrity check takes it as proof that the files it
    // records are the system's own, not a hand edit; the marker's own publication removes it.
    std::optional<std::filesystem::path> pending;
    const std::filesystem::path marker = root / conf_integrity_file;
    {
        auto text = marker_after(fs, root, files);
        if (text && *text) {
            auto staged = stage_durably(fs, marker, std::span(reinterpret_cast<const std::uint8_t*>((*text)->data()),
                                                              (*text)->size()));
            if (staged) pending = std::move(staged).value();
            else text = fail(std::move(staged).error());
        }
        if (!text) {
            discard_staged(fs, files);
            return fail(std::move(text).error());
        }
    }
    std::optional<ModelError> flush_failure;
    for (std::size_t k = 0; k < files.size(); ++k) {
        if (marker_before_last && pending && k + 1 == files.size()) {
            Result<void> marked = rename_staged(fs, *pending, marker);
            if (marked) marked = flush_parent(fs, marker);
            if (!marked) {
                discard_staged(fs, files.subspan(k));
                return marked;
            }
            pending.reset();
        }
        if (auto renamed = rename_staged(fs, files[k].staged, files[k].target); !renamed) {
            discard_staged(fs, files.subspan(k + 1));
            if (k == 0) {
                if (pending) (void)fs.remove_file(*pending);
                return renamed;
            }
            // What was published is the system's write: the marker follows it, so the next
            // command does not take it for a hand edit. Should that fail too, the staged marker
            // stays as the proof. The rename failure is what is reported.
            (void)refresh_conf_integrity_marker_in(fs, root);
            return renamed;
        }
        if (auto flushed = flush_parent(fs, files[k].target); !flushed && !flush_failure) {
            flush_failure = std::move(flushed).error();
        }
    }
    // A marker that cannot be published stays staged: it is the proof that the files just
    // published are the system's own, until a later write publishes a marker.
    Result<void> marked = pending ? rename_staged(fs, *pending, marker, OnRenameFailure::Keep) : Result<void>();
    if (marked) marked = flush_parent(fs, marker);
    if (flush_failure) return fail(std::move(*flush_failure));
    return marked;
}

}  // namespace

Result<void> publish_conf_files(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                std::span<const StagedConfFile> files) {
    return publish_in_order(fs, root, files, false);
}

Result<void> publish_conf_files_marker_before_last(const filesystem::FileSystem& fs,
                                                   const std::filesystem::path& root,
                                                   std::span<const StagedConfFile> files) {
    return publish_in_order(fs, root, files, true);
}

void settle_interrupted_conf_writes_in(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    const std::filesystem::path marker = root / conf_integrity_file;
    const std::string marker_name = marker.filename().string();
    const auto is_marker = [&](const std::string& name) {
        const auto parsed = parse_temporary_name(name);
        return parsed && parsed->file_name == marker_name;
    };
    // Temporaries are staged in qov.conf/.tmp; older versions staged them beside their targets.
    bool marker_staged = false;
    std::vector<std::filesystem::path> directories{root / conf_staging_dir};
    for (const std::string_view staged : conf_staged_dirs) directories.push_back(root / staged);
    for (const std::filesystem::path& directory : directories) {
        for (const std::string& name : abandoned_temporaries_in(fs, directory)) {
            if (is_marker(name)) marker_staged = true;
            else (void)fs.remove_file(directory / name);
        }
    }
    if (!marker_staged) return;
    if (!std::holds_alternative<ConfIntegrityVerdict::Matches>(inspect_conf_integrity_in(fs, root).value)) return;
    // Writing the marker also removes the staged ones it supersedes.
    (void)refresh_conf_integrity_marker_in(fs, root);
}

}  // namespace qov_core::artifact
