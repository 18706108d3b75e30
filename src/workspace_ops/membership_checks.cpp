/*
 * Decides whether a new member may join a workspace and builds the records it joins with, without
 * writing anything itself. A path is checked against the active members and then against the disk,
 * ids are settled from what the caller gave or derived from the path, and a Git source is resolved
 * against the caller's directory. The settled ids then feed the manifest entry, and a manifest
 * that already holds this entry feeds the lock. Refusals come back as errors, so a caller can stop
 * before it changes the workspace.
 */
#include "workspace_ops/membership_checks.hpp"

#include <vector>

#include <fmt/format.h>

#include "artifact/durable_write.hpp"
#include "git/git_host.hpp"
#include "model/ids.hpp"
#include "model/text.hpp"
#include "workspace_ops/member_identity.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_runtime/request_preamble.hpp"

namespace qov_core::workspace_ops::membership_checks {

using filesystem::FsKind;
using filesystem::IoErrorKind;

Result<void> reject_existing_active_member_path_overlap(const artifact::ManifestArtifact& manifest,
                                                        const workspace::MemberPath& path) {
    std::vector<workspace::MemberPath> paths;
    for (const auto& member : manifest.members) {
        // An inactive member is passed over before its path is parsed, so a malformed path there
        // cannot block a new member.
        if (!member.active) continue;
        paths.push_back(QOV_TRY(workspace::MemberPath::parse(member.path)));
    }
    // The new path goes last, so a collision names the existing path first.
    paths.push_back(path);
    return workspace::validate_member_path_set(paths);
}

Result<void> reject_duplicate_member_id(const artifact::ManifestArtifact& manifest, std::string_view member_id) {
    for (const auto& member : manifest.members) {
        if (member.id == member_id) return fail(ErrorCode::InvalidRequest, "member id is already registered");
    }
    return {};
}

Result<std::filesystem::path> ensure_member_target_available_in(const filesystem::FileSystem& fs,
                                                                const std::filesystem::path& root,
                                                                const workspace::MemberPath& path) {
    // This comes before the look at the disk, so a path that member_directory refuses ends here
    // with that error.
    const std::filesystem::path target = QOV_TRY(workspace::member_directory(fs, root, path.str()));
    const auto kind = fs.kind(target);
    if (!kind) {
        // Nothing at the target is the plain success case; the directory is not created here.
        // Another I/O error leaves open what is there, so it is reported rather than read as free.
        if (kind.error().kind == IoErrorKind::NotFound) return target;
        return fail(artifact::io_error(kind.error(), target));
    }
    if (*kind != FsKind::Directory) return fail(ErrorCode::PathCollision, "member path exists and is not a directory");
    const auto entries = fs.read_directory(target);
    if (!entries) return fail(artifact::io_error(entries.error()));
    if (!entries->empty()) return fail(ErrorCode::PathCollision, "member path is not empty");
    return target;
}

Result<std::filesystem::path> ensure_new_member_target_in(const filesystem::FileSystem& fs,
                                                          const git::GitRepository& git,
                                                          const std::filesystem::path& root,
                                                          const workspace::MemberPath& path) {
    auto available = ensure_member_target_available_in(fs, root, path);
    // Success and errors other than a collision pass straight through; a collision alone is worth
    // a second look for a leftover repository.
    if (available || available.error().code != ErrorCode::PathCollision) return available;
    // The failed result carries no path, so the target is put together again from its parts.
    const std::filesystem::path target = root / path.str();
    // A probe that fails counts as "no repository", which keeps the first, more general refusal
    // instead of replacing it with the probe's error.
    if (!git.is_repository(target).value_or(false)) return available;
    return fail(ErrorCode::PathCollision,
                "member path is not empty: it holds a Git repository that no member names, as a create or clone "
                "cut short leaves it; add it as an existing repository, or remove it and run the command again");
}

bool manifest_on_disk_lists(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                            std::string_view member_id) {
    const auto manifest = artifact::read_manifest_in(fs, root);
    if (!manifest) return false;
    for (const auto& member : manifest->members) {
        if (member.id == member_id) return true;
    }
    return false;
}

namespace {

// Both resolvers below share this test, so they agree on which sources are left alone. The scheme
// separator counts wherever it stands in the text.
bool names_a_remote(std::string_view source) {
    return source.find("://") != std::string_view::npos || git::git_host(source);
}

}  // namespace

Result<std::string> resolve_invocation_git_source(const std::filesystem::path& caller_dir, std::string_view source) {
    // An empty source is refused before path resolution, where it would otherwise be handled as a
    // local path.
    if (source.empty()) return fail(ErrorCode::InvalidRequest, "Git source must not be empty");
    if (names_a_remote(source)) return std::string(source);
    const auto resolved = QOV_TRY(request_preamble::resolve_invocation_path(caller_dir, source));
    return model::lossy_utf8(resolved.native());
}

Result<std::string> resolve_member_clone_source(const filesystem::FileSystem& fs, const std::filesystem::path& caller_dir,
                                                std::string_view source) {
    auto resolved = QOV_TRY(resolve_invocation_git_source(caller_dir, source));
    // The test looks at the source as the caller wrote it, the same text the resolver judged. A
    // remote returns here, since the disk can say nothing about whether it exists.
    if (names_a_remote(source)) return resolved;
    // Git takes a missing local source for an empty repository once the clone has made its
    // destination, and a member's destination may be the very path named: the clone would
    // "succeed" from itself.
    if (auto found = fs.kind(resolved); !found) {
        if (found.error().kind != IoErrorKind::NotFound) return fail(artifact::io_error(found.error(), resolved));
        return fail(ErrorCode::InvalidRequest,
                    fmt::format("Git source '{}' resolved to {}, where nothing exists; pass the path of a repository "
                                "or a URL",
                                source, resolved));
    }
    return resolved;
}

Result<NewDesignation> new_designation(const artifact::ManifestArtifact& manifest, const workspace::MemberPath& path,
                                       const std::optional<std::string>& member_id,
                                       const std::optional<std::string>& source_id) {
    NewDesignation ids;
    // The member id has to be settled first, because the default source id is derived from it. A
    // path whose slug is "api" gets the member id "mem_api".
    ids.member_id =
        member_id ? *member_id : "mem_" + QOV_TRY(member_identity::path_slug(std::filesystem::path(path.str())));
    // Given and derived ids go through the same parse, so a slug that makes no valid id is refused
    // too.
    QOV_TRY(model::MemberId::parse_str(ids.member_id));
    ids.source_id = source_id ? *source_id : member_identity::default_source_id(ids.member_id);
    QOV_TRY(model::SourceId::parse_str(ids.source_id));
    QOV_TRY(reject_duplicate_member_id(manifest, ids.member_id));
    ids.sharing = member_identity::members_with_source_id(manifest, ids.source_id);
    // A source id passed by the caller goes on even when shared, and the list of sharing members
    // is returned with it. That list has the form verify_source_identity_reuse takes, which can
    // then compare the repository with their history.
    if (!source_id && !ids.sharing.empty()) {
        return fail(ErrorCode::InvalidRequest,
                    fmt::format("source id {0} already exists; pass --source-id {0} to confirm reuse", ids.source_id));
    }
    return ids;
}

artifact::ManifestMember new_git_member(const NewDesignation& ids, const workspace::MemberPath& path,
                                        artifact::DesiredRefArtifact desired,
                                        std::vector<artifact::RemoteArtifact> remotes) {
    artifact::ManifestMember member;
    member.id = ids.member_id;
    member.path = path.str();
    member.type = artifact::ArtifactSourceKind::Git;
    member.source_id = ids.source_id;
    member.active = true;
    member.private_ = false;
    member.desired = std::move(desired);
    member.remotes = std::move(remotes);
    return member;
}

Result<artifact::LockArtifact> lock_with_new_member(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                    const artifact::ManifestArtifact& manifest,
                                                    const std::string& member_id,
                                                    const artifact::ResolvedMemberArtifact& row) {
    // Validation comes before the lock is read, so a bad manifest is reported as such and no lock
    // is built from it.
    QOV_TRY(manifest.validate());
    auto lock = QOV_TRY(preamble_records::read_lock_or_empty_in(fs, root, manifest.workspace.id));
    // A row already stored under this id is replaced, not kept. The change is made to the lock in
    // memory, and the caller gets it to write.
    lock.members.insert_or_assign(member_id, row);
    return lock;
}

}  // namespace qov_core::workspace_ops::membership_checks
