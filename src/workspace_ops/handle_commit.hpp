#pragma once

// Commit: turns what is staged in the selected members and the workspace root into commits that
// belong together. With the commit marker on (the default) every commit's message ends in
// trailers naming one workspace commit id and the workspace, and the root commit carries the
// marker record `qov.conf/markers/<id>.yaml` with the lock updated to the members' new commits.
//
// What a run leaves behind, in the order it happens: member commits (selection order, one after
// another; the first failure stops the rest), the lock (only when a member was committed), the
// marker, the exclude block with `qov.conf` staged, the root commit. Nothing is rolled back:
// a failure keeps the steps before it.

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "operation/operation.hpp"
#include "git/repository.hpp"
#include "model/result.hpp"
#include "protocol/messages/envelope.hpp"
#include "protocol/messages/git_mutation.hpp"

namespace qov_core::workspace_ops::handle_commit {

// What the trailers of one workspace commit name.
struct CommitMarkerContext {
    std::string commit_id;     // a UUID of version 7
    std::string workspace_id;  // the manifest's
    std::optional<std::string> origin_url_hash;

    // The message with its trailing line feeds removed (other trailing characters stay), a blank
    // line, then "QOV-Commit-ID", "QOV-Workspace-ID" and, when known, "QOV-Origin-URL-Hash"
    // trailers, one a line, with no final line feed.
    std::string commit_message(std::string_view message) const;
};

// "sha256:" and the hex digest of the root's "origin" fetch URL (trailing line feeds removed);
// none when the root has no such remote.
Result<std::optional<std::string>> root_origin_url_hash(const git::GitRepository& git,
                                                        const std::filesystem::path& root);

// Refuses an id whose marker file already exists, then makes the markers directory.
Result<void> preflight_marker_path(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                   std::string_view commit_id);

// "@root" first when the root is selected, then the member ids in order.
std::vector<std::string> selected_marker_targets(std::span<const std::string> member_ids, bool root_selected);

// One row per active manifest member: observed from its checkout when it is a repository, else
// its lock row marked not materialized, else the manifest's identity alone. A member in
// `observed_now` was read from its checkout by the caller since its last change, and its row is
// taken as it is.
Result<std::map<std::string, artifact::ResolvedMemberArtifact>> marker_member_map(
    const filesystem::FileSystem& fs, const git::GitRepository& git, const std::filesystem::path& root,
    std::span<const artifact::ManifestMember> members,
    const std::map<std::string, artifact::ResolvedMemberArtifact>& lock_members,
    const std::map<std::string, artifact::ResolvedMemberArtifact>& observed_now = {});

// The answer's row of the root after its commit.
Result<protocol::messages::MemberResponse> root_commit_response(const git::GitRepository& git,
                                                                 const std::filesystem::path& root,
                                                                 const std::string& commit);

Result<protocol::messages::CommitResponse> handle_commit(const operation::Operation& operation,
                                                          protocol::messages::CommitRequest request);

}  // namespace qov_core::workspace_ops::handle_commit
