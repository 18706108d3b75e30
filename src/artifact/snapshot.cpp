/*
 * Moves snapshots between memory and the YAML files in the workspace's snapshots directory,
 * validating in both directions. A write renders the record, which checks it, before deriving the
 * path from the record's own id; a read derives the path from the requested id, then parses and
 * checks the text. Writing applies a stricter id rule than reading. The functions ending in "_in"
 * take the file system from the caller, and their plain counterparts pass the shared native one.
 */
#include "artifact/snapshot.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "artifact/artifact_listing.hpp"
#include "artifact/artifact_yaml.hpp"
#include "artifact/durable_write.hpp"
#include "artifact/record_rules.hpp"
#include "filesystem/native/native_file_system.hpp"

namespace qov_core::artifact {

Result<void> SnapshotArtifact::validate_for_read() const {
    QOV_TRY(require_schema(schema, snapshot_schema));
    QOV_TRY(parse_id("workspace_id", "ws_", workspace_id));
    QOV_TRY(require_slug(snapshot_id));
    return validate_member_record(created_at, created_by.actor_id, selected_members, members);
}

Result<SnapshotArtifact> SnapshotArtifact::from_yaml(std::string_view text) {
    auto snapshot = QOV_TRY(parse_artifact<SnapshotArtifact>(text));
    QOV_TRY(snapshot.validate_for_read());
    return snapshot;
}

Result<std::string> SnapshotArtifact::to_yaml() const {
    QOV_TRY(validate_for_read());
    // Applied on top of the read rules, so a stored "a..b" can be loaded but not rendered again
    // under that id.
    QOV_TRY(validate_snapshot_id_for_creation(snapshot_id));
    return render_artifact(*this);
}

Result<void> validate_snapshot_id_for_creation(std::string_view id) {
    QOV_TRY(require_slug(id));
    // Dots are portable characters, so the slug rule leaves them to this test: "v1.2" passes,
    // while "v1..2", ".v1" and "v1." are refused.
    if (id.find("..") != std::string_view::npos || id.starts_with('.') || id.ends_with('.')) {
        return fail(ErrorCode::InvalidRequest,
                    "snapshot_id must not contain adjacent dots or start/end with a dot because those spellings are "
                    "reserved for revision ranges");
    }
    return {};
}

Result<std::filesystem::path> snapshot_path(const std::filesystem::path& root, std::string_view id) {
    // The id becomes part of a file name. A slash is not portable, so the path stays directly
    // inside the snapshots directory.
    QOV_TRY(require_slug(id));
    return root / snapshots_dir / fmt::format("{}.yaml", id);
}

Result<SnapshotArtifact> read_snapshot(const std::filesystem::path& root, std::string_view id) {
    return read_snapshot_in(*filesystem::native::NativeFileSystem::shared(), root, id);
}

Result<SnapshotArtifact> read_snapshot_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                          std::string_view id) {
    const std::filesystem::path path = QOV_TRY(snapshot_path(root, id));
    const std::string text = QOV_TRY(read_to_string_in(fs, path));
    auto snapshot = QOV_TRY(SnapshotArtifact::from_yaml(text));
    // Catches a renamed or copied file: "b.yaml" holding snapshot_id "a" is valid by itself but is
    // refused when "b" is asked for.
    if (snapshot.snapshot_id != id) {
        return fail(ErrorCode::InvalidRequest, fmt::format("snapshot filename id '{}' does not match embedded "
                                                           "snapshot_id '{}'",
                                                           id, snapshot.snapshot_id));
    }
    return snapshot;
}

Result<void> write_snapshot(const std::filesystem::path& root, const SnapshotArtifact& snapshot) {
    return write_snapshot_in(*filesystem::native::NativeFileSystem::shared(), root, snapshot);
}

Result<void> write_snapshot_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                               const SnapshotArtifact& snapshot) {
    // Rendering comes first, so an invalid record returns its error before anything is written.
    const std::string text = QOV_TRY(snapshot.to_yaml());
    const std::filesystem::path target = QOV_TRY(snapshot_path(root, snapshot.snapshot_id));
    return write_atomic_in(fs, target, text);
}

Result<std::vector<SnapshotArtifact>> list_snapshots(const std::filesystem::path& root) {
    return list_snapshots_in(*filesystem::native::NativeFileSystem::shared(), root);
}

Result<std::vector<SnapshotArtifact>> list_snapshots_in(const filesystem::FileSystem& fs,
                                                        const std::filesystem::path& root) {
    return list_artifacts_in(fs, root / snapshots_dir, SnapshotArtifact::from_yaml);
}

Result<std::vector<std::string>> snapshot_ids_for_operand_parsing(const std::filesystem::path& root) {
    const auto paths = QOV_TRY(list_yaml_paths(root / snapshots_dir));
    std::vector<std::string> ids;
    for (const std::filesystem::path& path : paths) {
        const std::string name = path.filename().string();
        // The stem is held as a view, so the name stays in a local; emplace_back then copies the
        // text into the list, which outlives this step.
        const std::string_view stem = file_stem(name);
        // A refusal here skips the file instead of failing the call. Only the slug rule applies,
        // so "a..b" is still listed.
        if (require_slug(stem)) ids.emplace_back(stem);
    }
    std::sort(ids.begin(), ids.end());
    // std::unique removes only neighbouring repeats, so the sort has to come first.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

}  // namespace qov_core::artifact
