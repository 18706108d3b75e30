#pragma once

// Branch: lists the local branches of the selected repositories (members, and the workspace root
// when selected), creates one branch in all of them (optionally switching each to it), or
// deletes one branch from all of them.
//
// Every repository is examined before the first change. What a failure after that leaves:
// create deletes again the branches it made (a repository already switched keeps its new branch,
// since the checked-out branch cannot be deleted) and writes no lock; delete keeps the deletions
// already made. Either answers Partial with the one error. Only a create with switch writes a
// workspace file: the lock rows of the members it switched.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "artifact/manifest.hpp"
#include "git/repository.hpp"
#include "git/types.hpp"
#include "model/result.hpp"
#include "operation/operation.hpp"
#include "operation/operation_context.hpp"
#include "operation/operation_services.hpp"
#include "protocol/messages/git_mutation.hpp"

namespace qov_core::workspace_ops::handle_branch {

namespace msg = protocol::messages;
using operation::OperationServices;

// One repository the command acts on. The absent entry marks the workspace root.
struct BranchRepo {
    std::string target_id;    // the member id, or "@root"
    std::string member_path;  // the manifest's path text, or "."
    std::filesystem::path repository;
    std::optional<artifact::ManifestMember> entry;
};

// The repositories of the target ids, in their order; a missing member checkout is
// MemberNotFound "member '<id>' is not materialized" before anything changes.
Result<std::vector<BranchRepo>> selected_member_repos(const OperationServices& services,
                                                      const std::filesystem::path& root,
                                                      const artifact::ManifestArtifact& manifest,
                                                      const std::vector<std::string>& target_ids);

// The request's branch name; InvalidRequest "a branch name is required" without one.
Result<std::string> require_branch_name(const msg::BranchRequest& request);

// ---- rows ----

msg::BranchRepoSummary summary_from_branch(const BranchRepo& repo, const git::GitBranch& branch,
                                           const git::GitHeadState& head);
// The repository's HEAD after a change (or its only row when it has no branches).
msg::BranchRepoSummary summary_from_head(const BranchRepo& repo, msg::BranchAction action,
                                         std::optional<std::string> branch, const git::GitHeadState& head);
// A planned row: HEAD is not described.
msg::BranchRepoSummary dry_run_summary(const BranchRepo& repo, msg::BranchAction action, std::string branch,
                                       std::optional<std::string> commit);

msg::BranchResponse branch_response_with_members(const operation::OperationContext& context,
                                                 msg::AggregateStatus status, std::vector<msg::BranchRepoSummary> rows,
                                                 std::vector<msg::MemberResponse> members,
                                                 std::vector<msg::QovError> errors);
msg::BranchResponse branch_response(const operation::OperationContext& context, msg::AggregateStatus status,
                                    std::vector<msg::BranchRepoSummary> rows);
// Partial, with the rows made so far and the one error that stopped the command.
msg::BranchResponse partial_response(const operation::OperationContext& context,
                                     std::vector<msg::BranchRepoSummary> rows, const ModelError& error);

// ---- operations ----

Result<msg::BranchResponse> list_branches(const OperationServices& services, const std::vector<BranchRepo>& repos,
                                          const operation::OperationContext& context);

Result<msg::BranchResponse> delete_branch(const OperationServices& services, const msg::BranchRequest& request,
                                          const operation::OperationContext& context,
                                          const std::vector<BranchRepo>& repos);

Result<msg::BranchResponse> create_branch(const OperationServices& services, const std::filesystem::path& root,
                                          const msg::BranchRequest& request,
                                          const operation::OperationContext& context,
                                          const std::vector<BranchRepo>& repos);

// Deletes the branch again from each repository, newest first; failures are ignored.
void rollback_created_branches(const git::GitRepository& git, const std::vector<std::filesystem::path>& created,
                               const std::string& name);

// A switch of the root together with members must not change the members' identities: the
// root's manifest at `root_start_commit` must hold each member active, with the same id, path,
// source id and source kind as now.
Result<void> validate_root_branch_participants(const OperationServices& services, const std::filesystem::path& root,
                                               const std::string& root_start_commit,
                                               const std::vector<const BranchRepo*>& members);

Result<msg::BranchResponse> handle_branch(const operation::Operation& operation, msg::BranchRequest request);

}  // namespace qov_core::workspace_ops::handle_branch
