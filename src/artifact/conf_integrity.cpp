/*
 * Records digests of the manifest and lock files in a marker file and later tells from them
 * whether either file was changed by other means. Writing hashes the files, renders the marker and
 * replaces it atomically. Inspection reads the marker, hashes the files again and, for those that
 * differ, looks for a staged marker that accounts for the new bytes. Both sides go through the
 * same file list and digest format, so a change to either must keep existing markers comparable.
 */
#include "artifact/conf_integrity.hpp"

#include <algorithm>
#include <array>
#include <new>

#include <fmt/format.h>

#include "artifact/conf_paths.hpp"
#include "artifact/durable_write.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "model/sha256.hpp"

namespace qov_core::artifact {

namespace {

using filesystem::FileSystem;

// Each line starts with "#", so YAML reads the header as comments and the marker parses back with
// it in place.
constexpr std::string_view marker_header =
    "# Machine-managed by qov: SHA-256 of the conf files as qov last wrote them.\n"
    "# Commit this together with qov.yml and qov.lock.yml \xe2\x80\x94 git must move all three.\n";

// The configuration files in the order an inspection compares and reports them.
constexpr std::array<std::string_view, 2> compared_files{manifest_file, lock_file};

// The prefix is part of the stored value and takes part in the comparison, so a recorded digest
// without it does not match.
std::string digest_text(std::span<const std::uint8_t> bytes) { return "sha256:" + sha256_hex(bytes); }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The size test must come first: std::equal reads as many characters from b as a has.
    // "sha256:AB" and "sha256:ab" count as equal.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The markers that publications staged and never published: cut short by a kill, or kept after a
// failed rename. Whoever staged one, it records bytes the system wrote or was writing. They lie in
// the staging directory of qov.conf, or beside the marker where older versions staged them.
std::vector<ConfIntegrityMarker> pending_markers_in(const FileSystem& fs, const std::filesystem::path& root) {
    const std::filesystem::path marker_path = root / conf_integrity_file;
    const std::string marker_name = marker_path.filename().string();
    std::vector<ConfIntegrityMarker> out;
    for (const std::filesystem::path& directory : {root / conf_staging_dir, marker_path.parent_path()}) {
        auto entries = fs.read_directory(directory);
        // A directory that cannot be listed is passed over, as is a candidate that cannot be read
        // or parsed. Dropping one only takes away a possible explanation, so the inspection then
        // reports an edit rather than hiding it.
        if (!entries) continue;
        for (const auto& entry : *entries) {
            const std::string& name = entry.name;
            const auto parsed = parse_temporary_name(name);
            // The temporary name carries the name of the file it was staged for; those staged for
            // the manifest or the lock are left out here.
            if (entry.kind != filesystem::FsKind::File || !parsed || parsed->file_name != marker_name) continue;
            auto bytes = fs.read(directory / name);
            if (!bytes) continue;
            auto text = utf8_text(*bytes);
            if (!text) continue;
            auto marker = yaml::from_text<ConfIntegrityMarker>(*text);
            if (marker && marker->schema == conf_integrity_schema) out.push_back(std::move(marker).value());
        }
    }
    return out;
}

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return model::hex_digest(model::sha256(bytes)); }

Result<std::string> render_marker(const std::map<std::string, std::string>& files) {
    const ConfIntegrityMarker marker{std::string(conf_integrity_schema), files};
    auto text = yaml::to_text(marker);
    if (!text) {
        return fail(ErrorCode::InternalError,
                    fmt::format("failed to serialize the conf-integrity marker: {}", text.error().display()));
    }
    return std::string(marker_header) + *text;
}

// Works from bytes in memory, so the marker text can be made without the files being on disk. Both
// entries are present even for empty input, whereas the version that reads the directory leaves
// out a missing file.
Result<std::string> conf_integrity_for_bytes(std::span<const std::uint8_t> manifest,
                                             std::span<const std::uint8_t> lock) {
    return render_marker({{std::string(manifest_file), digest_text(manifest)},
                          {std::string(lock_file), digest_text(lock)}});
}

// There are three results: an error when reading fails, an empty optional when the file does not
// exist, and a digest otherwise. An empty file exists and so has a digest.
Result<std::optional<std::string>> file_digest_in(const FileSystem& fs, const std::filesystem::path& path) {
    auto bytes = fs.read(path);
    if (!bytes) {
        if (bytes.error().kind == filesystem::IoErrorKind::NotFound) return std::optional<std::string>();
        return fail(io_error(bytes.error()));
    }
    return std::optional<std::string>(digest_text(*bytes));
}

Result<std::optional<std::string>> canonical_conf_integrity_marker_in(const FileSystem& fs,
                                                                      const std::filesystem::path& root) {
    std::map<std::string, std::string> files;
    for (const std::string_view file : compared_files) {
        // A missing file is left out of the marker, but any other read failure ends the whole
        // rendering, so no marker is made from partial knowledge.
        if (auto digest = QOV_TRY(file_digest_in(fs, root / file))) files.emplace(file, std::move(*digest));
    }
    if (files.empty()) return std::optional<std::string>();
    return std::optional<std::string>(QOV_TRY(render_marker(files)));
}

Result<void> refresh_conf_integrity_marker_in(const FileSystem& fs, const std::filesystem::path& root) {
    // Hashes whatever is on disk now, so it belongs after the configuration files are written.
    // Called after a hand edit, it records the edited bytes as the accepted ones.
    const auto text = QOV_TRY(canonical_conf_integrity_marker_in(fs, root));
    // With neither file present nothing is written, and a marker that already exists stays as it
    // is.
    if (!text) return {};
    return write_atomic_in(fs, root / conf_integrity_file, *text);
}

Result<void> refresh_conf_integrity_marker(const std::filesystem::path& root) {
    return refresh_conf_integrity_marker_in(*filesystem::native::NativeFileSystem::shared(), root);
}

ConfIntegrityVerdict inspect_conf_integrity_in(const FileSystem& fs, const std::filesystem::path& root) {
    using V = ConfIntegrityVerdict;
    auto bytes = fs.read(root / conf_integrity_file);
    if (!bytes) {
        // Only a marker that does not exist means nothing was recorded; any other read failure is
        // reported as unreadable with its reason.
        if (bytes.error().kind == filesystem::IoErrorKind::NotFound) return {V::NothingRecorded{}};
        return {V::Unreadable{bytes.error().text()}};
    }
    auto text = utf8_text(*bytes);
    if (!text) return {V::Unreadable{text.error().text()}};
    auto marker = yaml::from_text<ConfIntegrityMarker>(*text);
    if (!marker) return {V::Unreadable{marker.error().display()}};
    if (marker->schema != conf_integrity_schema) {
        return {V::Unreadable{fmt::format("unsupported schema '{}'", marker->schema)}};
    }

    std::vector<std::string> edited;
    // Runs parallel to edited: index k names the same file in both, so the two must be appended
    // together.
    std::vector<std::string> edited_digests;
    // Separates files that were compared and agree from the case where there was nothing to
    // compare, since edited is empty in both.
    bool compared = false;
    for (const std::string_view file : compared_files) {
        const auto recorded = marker->files.find(std::string(file));
        if (recorded == marker->files.end()) continue;
        // A file that is gone or cannot be read now has nothing to compare.
        const auto current = file_digest_in(fs, root / file);
        if (!current || !*current) continue;
        compared = true;
        if (!equal_ignoring_ascii_case(recorded->second, **current)) {
            edited.emplace_back(file);
            edited_digests.push_back(**current);
        }
    }
    if (!edited.empty()) {
        // The system's own publication, cut short between two renames, leaves files that only the
        // marker it had staged records; they are not anyone's hand edit.
        const auto pending = pending_markers_in(fs, root);
        std::vector<std::string> unexplained;
        for (std::size_t k = 0; k < edited.size(); ++k) {
            // Each file is explained on its own, possibly by different staged markers. If the
            // marker records "sha256:aa" for the lock file, the disk now gives "sha256:bb" and a
            // staged marker holds "sha256:bb", the lock file is dropped from the edits.
            const bool explained = std::any_of(pending.begin(), pending.end(), [&](const ConfIntegrityMarker& m) {
                const auto entry = m.files.find(edited[k]);
                return entry != m.files.end() && equal_ignoring_ascii_case(entry->second, edited_digests[k]);
            });
            // Moving the name out is fine because index k is not visited again and edited is
            // replaced as a whole after the loop.
            if (!explained) unexplained.push_back(std::move(edited[k]));
        }
        edited = std::move(unexplained);
    }
    if (!edited.empty()) return {V::HandEdited{std::move(edited)}};
    // Reached also when every difference was explained; compared is then true and the verdict is a
    // match.
    if (!compared) return {V::NothingRecorded{}};
    return {V::Matches{}};
}

ConfIntegrityVerdict inspect_conf_integrity(const std::filesystem::path& root) {
    return inspect_conf_integrity_in(*filesystem::native::NativeFileSystem::shared(), root);
}

std::optional<std::string> ConfIntegrityVerdict::warning() const {
    // Only an unreadable marker gives a warning. The other verdicts, a hand edit included, return
    // nothing here.
    const auto* unreadable = std::get_if<Unreadable>(&value);
    if (unreadable == nullptr) return std::nullopt;
    return fmt::format("{} could not be read ({}); qov.conf hand-edit detection is inactive until qov rewrites it",
                       conf_integrity_file, unreadable->reason);
}

ModelError conf_hand_edit_error(std::span<const std::string> files) {
    // The placeholders are filled by position: the edited files, the directory, the manifest, the
    // lock file, and the directory again for the git command. Rewording the text must keep that
    // order.
    return ModelError(
        ErrorCode::PermissionDenied,
        fmt::format("hand edits detected in {}: the bytes no longer match the digest qov recorded when it last wrote "
                    "the file. {}/ is machine-managed \xe2\x80\x94 {} and {} must stay synchronized with the "
                    "filesystem, so qov writes them and nothing else may. Structural changes go through `qov repo "
                    "<add|clone|create|detach|attach|sync>`; there is no rename or move verb, so relocate a member "
                    "with `qov repo detach` and then re-add it at the new path. Recovery: revert the hand edit (`git "
                    "checkout -- {}`), or accept the current on-disk state with `qov init --update --force`. Add "
                    "`--commit` to record the accepted configuration and updated bootstrap files without including "
                    "unrelated staged work.",
                    fmt::join(files, ", "), conf_dir, manifest_file, lock_file, conf_dir));
}

}  // namespace qov_core::artifact
