#pragma once

// The commands that make a workspace and register new members in it: create workspace, create
// repository (a new, empty member repository) and add existing repository (a repository already
// inside the workspace, as a new member or as an inactive member reactivated).

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "artifact/manifest.hpp"

#include "git/repository.hpp"
#include "model/result.hpp"
#include "operation/operation.hpp"
#include "protocol/messages/envelope.hpp"
#include "protocol/messages/lifecycle.hpp"
#include "workspace/member_path.hpp"

namespace qov_core::workspace_ops::handle_create_repo {

using protocol::messages::ResponseEnvelope;

// Takes its root from the request alone (relative to the caller's directory when the request
// says where the caller is).
Result<ResponseEnvelope> handle_create_workspace(const operation::Operation& operation,
                                                 const protocol::messages::CreateWorkspaceRequest& request);

Result<ResponseEnvelope> handle_create_repo(const operation::Operation& operation,
                                            const protocol::messages::CreateRepoRequest& request);

Result<ResponseEnvelope> handle_add_existing_repo(const operation::Operation& operation,
                                                  const protocol::messages::AddExistingRepoRequest& request);

// Repository sync: the selected members' manifest entries follow their checkouts' configured
// remotes and followed ref (and, when asked, the private flag). Only the manifest changes, and
// only when every selected member could be read; a checkout, the lock and remotes stay untouched.
Result<ResponseEnvelope> handle_repo_sync(const operation::Operation& operation,
                                          const protocol::messages::RepoSyncRequest& request);

// The manifest's remotes in order, each taking its configured fetch URL when the checkout has it
// (flags kept; a remote gone from the configuration stays), then the configured remotes the
// manifest lacks, fetching and pushing.
std::vector<artifact::RemoteArtifact> sync_member_remotes(std::span<const artifact::RemoteArtifact> manifest_remotes,
                                                          std::span<const git::GitRemote> configured);

protocol::messages::AggregateStatus repo_sync_aggregate(std::span<const protocol::messages::MemberResponse> rows);

// Whether the request forces the agent guide over local edits (destructive behaviour allowed).
bool force_requested(const protocol::messages::RequestMeta& meta);

// Makes the root a Git repository unless it is one already; an existing one is left as it is.
Result<void> ensure_workspace_git_repo(const git::GitRepository& git, const std::filesystem::path& root);

// The member path of a repository inside the workspace: the given one when it names the
// repository (symbolic links resolved on both sides), else the repository's place below the
// root. PathEscape when the repository lies outside the root or the given path names another
// place.
Result<workspace::MemberPath> existing_repo_member_path(const std::filesystem::path& root,
                                                        const std::filesystem::path& repository,
                                                        const std::optional<std::string>& member_path);

}  // namespace qov_core::workspace_ops::handle_create_repo
