/*
 * Turns the lock record into YAML text and back, and writes it to disk alone or together with the
 * manifest. Both directions go through validate, so a broken lock is neither returned by a read
 * nor staged by a write. Writers render first, then stage temporaries with stage_durably, and only
 * then hand them to the publishing functions. The functions that take no filesystem use the shared
 * native one.
 */
#include "artifact/lock.hpp"

#include <vector>

#include "artifact/artifact_yaml.hpp"
#include "artifact/conf_paths.hpp"
#include "artifact/conf_write.hpp"
#include "artifact/durable_write.hpp"
#include "artifact/record_rules.hpp"
#include "filesystem/native/native_file_system.hpp"

namespace qov_core::artifact {

namespace {

// A view into the string's own buffer, not a copy: the string must outlive the span, so the
// rendered text has to sit in a named local while it is staged.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<void> LockArtifact::validate() const {
    QOV_TRY(require_schema(schema, lock_schema));
    // The qualified name is needed: inside this member function a plain manifest_schema means the
    // lock's own field, and the check would compare that field with itself.
    QOV_TRY(require_schema(manifest_schema, artifact::manifest_schema));
    QOV_TRY(parse_id("workspace_id", "ws_", workspace_id));
    for (const auto& [id, row] : members) {
        QOV_TRY(parse_id("member id", "mem_", id));
        QOV_TRY(row.validate(true));
    }
    return {};
}

Result<LockArtifact> LockArtifact::from_yaml(std::string_view text) {
    auto lock = QOV_TRY(parse_artifact<LockArtifact>(text));
    QOV_TRY(lock.validate());
    return lock;
}

Result<std::string> LockArtifact::to_yaml() const {
    QOV_TRY(validate());
    return render_artifact(*this);
}

Result<LockArtifact> read_lock_in(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    const std::string text = QOV_TRY(read_to_string_in(fs, root / lock_file));
    return LockArtifact::from_yaml(text);
}

Result<LockArtifact> read_lock(const std::filesystem::path& root) {
    return read_lock_in(*filesystem::native::NativeFileSystem::shared(), root);
}

Result<void> write_lock(const std::filesystem::path& root, const LockArtifact& lock) {
    return write_lock_in(*filesystem::native::NativeFileSystem::shared(), root, lock);
}

Result<void> write_lock_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                           const LockArtifact& lock) {
    const std::filesystem::path target = root / lock_file;
    // Rendering validates, so an invalid lock returns here before a temporary file exists.
    const std::string text = QOV_TRY(lock.to_yaml());
    auto staged = QOV_TRY(stage_durably(fs, target, bytes_of(text)));
    const StagedConfFile files[] = {{std::move(staged), target}};
    return publish_conf_files(fs, root, files);
}

namespace {

enum class PublishFirst { Manifest, Lock };

Result<void> write_both_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                           const ManifestArtifact& manifest, const LockArtifact& lock, PublishFirst first) {
    const std::filesystem::path manifest_target = root / manifest_file;
    const std::filesystem::path lock_target = root / lock_file;
    std::vector<StagedConfFile> staged;
    auto stage_all = [&]() -> Result<void> {
        const std::string manifest_text = QOV_TRY(manifest.to_yaml());
        // The entry is added only once staging has succeeded, so the vector holds just the
        // temporaries that exist. The lock is rendered after this, so an invalid lock is found
        // when the manifest's temporary is already on disk.
        staged.push_back({QOV_TRY(stage_durably(fs, manifest_target, bytes_of(manifest_text))), manifest_target});
        const std::string lock_text = QOV_TRY(lock.to_yaml());
        staged.push_back({QOV_TRY(stage_durably(fs, lock_target, bytes_of(lock_text))), lock_target});
        return {};
    };
    if (auto done = stage_all(); !done) {
        // Nothing was published: the staged manifest must not linger beside it.
        discard_staged(fs, staged);
        return done;
    }
    // stage_all left the manifest at index 0 and the lock at index 1. The swap puts the lock first
    // and the manifest last, the order a new workspace needs.
    if (first == PublishFirst::Lock) {
        std::swap(staged[0], staged[1]);
        return publish_conf_files_marker_before_last(fs, root, staged);
    }
    return publish_conf_files(fs, root, staged);
}

}  // namespace

Result<void> write_manifest_and_lock_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                        const ManifestArtifact& manifest, const LockArtifact& lock) {
    return write_both_in(fs, root, manifest, lock, PublishFirst::Manifest);
}

Result<void> write_new_workspace_records_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                            const ManifestArtifact& manifest, const LockArtifact& lock) {
    return write_both_in(fs, root, manifest, lock, PublishFirst::Lock);
}

}  // namespace qov_core::artifact
