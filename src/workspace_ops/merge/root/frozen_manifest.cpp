/*
 * Fetches the manifest bytes from one of two sources, proves them, parses them and hands out the
 * active member paths. The root's entry among the participants decides the source: with one, the
 * bytes come from Git at the recorded before commit; without one, from the working tree. Both then
 * pass the same digest, UTF-8, parse and workspace id checks in frozen_manifest, which
 * open_merge_stage_member_paths builds on.
 */
#include "workspace_ops/merge/root/frozen_manifest.hpp"

#include <span>

#include <fmt/format.h>

#include "artifact/durable_write.hpp"
#include "workspace/discovery.hpp"
#include "model/sha256.hpp"

namespace qov_core::workspace_ops::merge::root {

namespace {

using model::lifecycle::MergeTargetKind;

constexpr std::string_view root_target = qov_core::model::root_member_id;

Result<git::Bytes> frozen_manifest_bytes(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                         const std::filesystem::path& root,
                                         const open_record::MergeStatusRecordView& view) {
    const std::string manifest_path(qov_core::workspace::manifest_relative_path);
    const auto found = view.participants.find(std::string(root_target));
    if (found == view.participants.end()) {
        auto bytes = fs.read(root / manifest_path);
        if (!bytes)
            return fail(ErrorCode::IoError, fmt::format("failed to read workspace manifest: {}", bytes.error().text()));
        return std::move(*bytes);
    }
    const auto& participant = found->second;
    // The entry filed under the root id must also describe the root itself, because its
    // before_commit is about to be looked up in the root repository.
    if (participant.target_kind != MergeTargetKind::Root || participant.path != ".")
        return fail(ErrorCode::MergeRecordUnreadable, "root participant identity is inconsistent");
    // Two failures are kept apart here: a failing Git read returns its own error, while a commit
    // that lacks the file marks the record as unreadable.
    auto committed = QOV_TRY(git.read_file_at_commit(root, participant.before_commit, manifest_path));
    if (!committed)
        return fail(ErrorCode::MergeRecordUnreadable, "root before commit does not contain the workspace manifest");
    return std::move(*committed);
}

}  // namespace

Result<artifact::ManifestArtifact> frozen_manifest(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                                   const std::filesystem::path& root,
                                                   const open_record::MergeStatusRecordView& view) {
    const git::Bytes bytes = QOV_TRY(frozen_manifest_bytes(fs, git, root, view));
    const std::span<const std::uint8_t> content(bytes);
    const auto& expected = view.baseline.manifest_commit_sha256;
    // The digest covers the raw bytes and is compared before parsing, so an edited working
    // manifest is reported as drift and not as a YAML error. A baseline without a digest skips
    // this test.
    if (expected && qov_core::model::hex_digest(qov_core::model::sha256(content)) != *expected)
        return fail(ErrorCode::MergeDrift, "frozen workspace manifest does not match the merge baseline");
    auto text = artifact::utf8_text(content);
    if (!text)
        return fail(ErrorCode::ManifestInvalid, fmt::format("frozen workspace manifest is not UTF-8: {}", text.error().text()));
    auto manifest = QOV_TRY(artifact::ManifestArtifact::from_yaml(*text));
    // Still catches another workspace's manifest when the baseline recorded no digest.
    if (manifest.workspace.id != view.workspace_id)
        return fail(ErrorCode::SourceIdentityMismatch, "frozen workspace manifest identifies a different workspace");
    return manifest;
}

Result<std::vector<std::string>> open_merge_stage_member_paths(const filesystem::FileSystem& fs,
                                                               const git::GitRepository& git,
                                                               const std::filesystem::path& root,
                                                               const open_record::MergeStatusRecordView& view) {
    auto manifest = QOV_TRY(frozen_manifest(fs, git, root, view));
    std::vector<std::string> paths;
    for (auto& member : manifest.members) {
        // The path can be moved out because the manifest is local and dropped on return.
        if (member.active) paths.push_back(std::move(member.path));
    }
    return paths;
}

}  // namespace qov_core::workspace_ops::merge::root
