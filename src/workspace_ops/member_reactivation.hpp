#pragma once

// Making an inactive member active again, and accepting a repository for a source identity that
// existing members already carry: both only after the repository is shown to hold the history
// the workspace recorded for that identity.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "artifact/manifest.hpp"
#include "artifact/resolved_member.hpp"
#include "filesystem/file_system.hpp"
#include "git/repository.hpp"
#include "model/result.hpp"

namespace qov_core::workspace_ops::member_reactivation {

// A reactivation worked out and checked, not yet written.
struct PreparedAttach {
    artifact::ManifestMember member;
    artifact::ResolvedMemberArtifact lock_row;
    std::optional<std::string> warning;
    std::size_t verified = 0;
};

// The count of recorded commits of the members (which already carry the source id) that the
// repository holds, and a warning when there were none to check. No members: (0, none), without
// reading anything.
Result<std::pair<std::size_t, std::optional<std::string>>> verify_source_identity_reuse(
    const filesystem::FileSystem& fs,
    const git::GitRepository& git, const std::filesystem::path& root, const std::filesystem::path& repo,
    std::string_view source_id, std::span<const std::string> member_ids);

// Checks the inactive member's checkout against its recorded history and builds the active
// member (desired ref and remotes as observed now) with its lock row. Changes nothing.
Result<PreparedAttach> prepare_attach(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                      const std::filesystem::path& root,
                                      const artifact::ManifestArtifact& manifest, std::string_view member_id);

// Replaces the member of the same id in place and validates the whole manifest.
Result<void> apply_prepared_attach(artifact::ManifestArtifact& manifest, const artifact::ManifestMember& prepared);

// "attached {id}; no snapshot or marker commit evidence was available to verify repository identity"
std::string empty_attach_warning(std::string_view member_id);

}  // namespace qov_core::workspace_ops::member_reactivation
