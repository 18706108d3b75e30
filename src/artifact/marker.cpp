/*
 * Validates, renders, stores and lists marker records, one YAML file per commit id in the markers
 * directory under a root. Writing checks the record through to_yaml before the file is touched,
 * and listing parses with from_yaml, so the same rules hold in both directions. These records are
 * separate from the configuration-integrity marker that accompanies manifest and lock writes.
 */
#include "artifact/marker.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "artifact/artifact_listing.hpp"
#include "artifact/artifact_yaml.hpp"
#include "artifact/durable_write.hpp"
#include "artifact/record_rules.hpp"
#include "filesystem/native/native_file_system.hpp"

namespace qov_core::artifact {

namespace {

Result<void> validate_origin_url_hash(std::string_view hash) {
    constexpr std::string_view prefix = "sha256:";
    if (!hash.starts_with(prefix)) return fail(ErrorCode::InvalidRequest, "origin_url_hash must start with sha256:");
    const std::string_view digest = hash.substr(prefix.size());
    // all_of is true for an empty digest, so the length test is what refuses a bare "sha256:". A
    // valid value has 71 characters, 7 of prefix and 64 of digest; uppercase hex is refused.
    const bool lower_hex = std::all_of(digest.begin(), digest.end(),
                                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (digest.size() != 64 || !lower_hex) {
        return fail(ErrorCode::InvalidRequest, "origin_url_hash must be sha256:<64 lowercase hex chars>");
    }
    return {};
}

}  // namespace

Result<void> MarkerArtifact::validate() const {
    QOV_TRY(require_schema(schema, marker_schema));
    QOV_TRY(require_uuid_v7("qov_commit_id", qov_commit_id));
    QOV_TRY(parse_id("workspace_id", "ws_", workspace_id));
    if (origin_url_hash) QOV_TRY(validate_origin_url_hash(*origin_url_hash));
    if (root.path != ".") return fail(ErrorCode::InvalidRequest, "marker root.path must be .");
    QOV_TRY(validate_optional_text("root.before_commit", root.before_commit));
    QOV_TRY(validate_optional_text("root.branch", root.branch));
    for (const std::string& target : selected_targets) QOV_TRY(validate_target_ref("selected target", target));
    for (const std::string& target : committed_targets) QOV_TRY(validate_target_ref("committed target", target));
    if (merge) {
        // The two target lists must be equal, and this is checked before the merge record's own
        // rules, so a mismatch is reported ahead of any other fault in the merge.
        if (selected_targets != merge->selected_targets) {
            return fail(ErrorCode::InvalidRequest, "marker selected_targets must match merge selected_targets");
        }
        QOV_TRY(merge->validate());
    }
    return validate_member_record(created_at, created_by.actor_id, {}, members);
}

Result<MarkerArtifact> MarkerArtifact::from_yaml(std::string_view text) {
    auto marker = QOV_TRY(parse_artifact<MarkerArtifact>(text));
    QOV_TRY(marker.validate());
    return marker;
}

Result<std::string> MarkerArtifact::to_yaml() const {
    QOV_TRY(validate());
    return render_artifact(*this);
}

std::filesystem::path marker_path(const std::filesystem::path& root, std::string_view commit_id) {
    return root / markers_dir / fmt::format("{}.yaml", commit_id);
}

Result<void> write_marker(const std::filesystem::path& root, const MarkerArtifact& marker) {
    return write_marker_in(*filesystem::native::NativeFileSystem::shared(), root, marker);
}

Result<void> write_marker_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                             const MarkerArtifact& marker) {
    // The path is built from an id not yet checked, but nothing uses it until to_yaml has
    // confirmed that the id is a UUID v7. Keep the validation ahead of the write.
    const std::filesystem::path target = marker_path(root, marker.qov_commit_id);
    const std::string text = QOV_TRY(marker.to_yaml());
    // Stages and publishes this one file directly, without publish_conf_files, which the manifest
    // and lock writers use. A missing markers directory is created during staging.
    return write_atomic_in(fs, target, text);
}

Result<std::vector<MarkerArtifact>> list_markers(const std::filesystem::path& root) {
    return list_markers_in(*filesystem::native::NativeFileSystem::shared(), root);
}

Result<std::vector<MarkerArtifact>> list_markers_in(const filesystem::FileSystem& fs,
                                                    const std::filesystem::path& root) {
    // from_yaml is handed over as the parser, so a listed file is validated as well as parsed.
    return list_artifacts_in(fs, root / markers_dir, MarkerArtifact::from_yaml);
}

}  // namespace qov_core::artifact
