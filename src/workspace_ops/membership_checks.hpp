#pragma once

// The checks every command that changes a workspace's membership runs before it touches
// anything: the new path must not overlap an active member, the member id must be new, the
// target directory must be free, and a Git source operand is taken relative to the caller.

#include <filesystem>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "filesystem/file_system.hpp"
#include "git/repository.hpp"
#include "model/result.hpp"
#include "workspace/member_path.hpp"

namespace qov_core::workspace_ops::membership_checks {

// PathCollision naming the existing path first when the new path equals, contains or lies
// inside the path of an active member. Inactive members hold no path.
Result<void> reject_existing_active_member_path_overlap(const artifact::ManifestArtifact& manifest,
                                                        const workspace::MemberPath& path);

// InvalidRequest when any member, active or not, already has the id.
Result<void> reject_duplicate_member_id(const artifact::ManifestArtifact& manifest, std::string_view member_id);

// The ids of a new member: the given member id or "mem_" and the path's slug, the given source id
// or the default one, both checked; the member id must be new, and a default source id that
// other members already use must be confirmed by passing it. `sharing` lists those members.
struct NewDesignation {
    std::string member_id;
    std::string source_id;
    std::vector<std::string> sharing;
};
Result<NewDesignation> new_designation(const artifact::ManifestArtifact& manifest, const workspace::MemberPath& path,
                                       const std::optional<std::string>& member_id,
                                       const std::optional<std::string>& source_id);

// The manifest entry of a new, active, non-private Git member under those ids.
artifact::ManifestMember new_git_member(const NewDesignation& ids, const workspace::MemberPath& path,
                                        artifact::DesiredRefArtifact desired,
                                        std::vector<artifact::RemoteArtifact> remotes);

// The directory of a new member (workspace::member_directory: no link and no Git directory on
// the way), when it is free: nothing is there or an empty directory; symbolic links are not
// followed, so a link is never a free target.
Result<std::filesystem::path> ensure_member_target_available_in(const filesystem::FileSystem& fs,
                                                                const std::filesystem::path& root,
                                                                const workspace::MemberPath& path);

// ensure_member_target_available_in for a member the manifest does not name yet. A target that
// holds a Git repository is what a create or clone cut short before its records leaves: the
// refusal says how to take it up, and the repository is never touched.
Result<std::filesystem::path> ensure_new_member_target_in(const filesystem::FileSystem& fs,
                                                          const git::GitRepository& git,
                                                          const std::filesystem::path& root,
                                                          const workspace::MemberPath& path);

// Whether the manifest on disk names the member, so that a new member's checkout made by a
// command that then failed must stay; false also when the manifest cannot be read.
bool manifest_on_disk_lists(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                            std::string_view member_id);

// URLs and scp-like remotes unchanged; anything else is a local path resolved against the
// caller directory.
// The lock a new member is written with: the manifest (already naming the member) must validate,
// then the workspace's lock (or an empty one) gains the member's row.
Result<artifact::LockArtifact> lock_with_new_member(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                    const artifact::ManifestArtifact& manifest,
                                                    const std::string& member_id,
                                                    const artifact::ResolvedMemberArtifact& row);

Result<std::string> resolve_invocation_git_source(const std::filesystem::path& caller_dir, std::string_view source);
// resolve_invocation_git_source for the source of a new member, refusing a local path where
// nothing exists.
Result<std::string> resolve_member_clone_source(const filesystem::FileSystem& fs, const std::filesystem::path& caller_dir,
                                                std::string_view source);

}  // namespace qov_core::workspace_ops::membership_checks
