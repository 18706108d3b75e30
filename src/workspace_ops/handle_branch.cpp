/*
 * Carries a branch request from target selection to a response with one row per result. The entry
 * point refuses merge, opens the workspace with plain reads for list or through the guard for
 * create and delete, and hands both paths to one dispatcher. That turns the selected ids into
 * repositories, which the chosen operation walks in order. A failure ends the request either as an
 * error, with no rows, or as a Partial response that keeps the rows already made.
 */
#include "workspace_ops/handle_branch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "artifact/lock.hpp"
#include "workspace_ops/branch_switch.hpp"
#include "workspace_runtime/guarded_preamble.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_runtime/request_preamble.hpp"
#include "workspace_ops/target_selection/target_selection.hpp"

namespace qov_core::workspace_ops::handle_branch {

namespace {

using merge::runtime::mutation_guard::WorkspaceMutationKind;

constexpr std::string_view root_id = model::root_member_id;

// Fills only what identifies the repository and the action. Branch, commit and HEAD fields keep
// their defaults until a caller sets them, so in a planned row the detached and unborn fields are
// not a reading of the repository.
msg::BranchRepoSummary blank_summary(const BranchRepo& repo, msg::BranchAction action) {
    msg::BranchRepoSummary row;
    row.member_id = repo.target_id;
    row.member_path = repo.member_path;
    row.source_kind = msg::SourceKind::git;
    row.action = action;
    return row;
}

// The answer for a workspace that was found and read; the guard (if any) is the caller's.
Result<msg::BranchResponse> run_operation(const OperationServices& services, const std::filesystem::path& root,
                                          const artifact::ManifestArtifact& manifest,
                                          const msg::BranchRequest& request,
                                          const operation::OperationContext& context) {
    // For create and delete this runs after the guard has been entered, so targets are resolved
    // against the lock as it stands then.
    const auto lock = QOV_TRY(artifact::read_lock_in(*services.fs, root));
    const auto targets = QOV_TRY(target_selection::resolve_locked_action_selection(
        manifest, lock, request.meta.selection, msg::ActionKind::Branch));
    // Resolved before the operation is chosen, so a member without a checkout fails a list just as
    // it fails a create or delete.
    const auto repos = QOV_TRY(selected_member_repos(services, root, manifest, targets));
    switch (request.op) {
        case msg::BranchOp::list:
            return list_branches(services, repos, context);
        case msg::BranchOp::create:
            return create_branch(services, root, request, context, repos);
        case msg::BranchOp::delete_:
            return delete_branch(services, request, context, repos);
        // handle_branch has already refused merge, so this case is reached only if that check is
        // bypassed. It ends in the same error as a value outside the enum.
        case msg::BranchOp::merge:
            break;
    }
    return fail(ErrorCode::InternalError, "unknown branch operation");
}

}  // namespace

// Stops at the first id that cannot be resolved and returns no partial list. Ids are not
// deduplicated: one given twice yields two entries.
Result<std::vector<BranchRepo>> selected_member_repos(const OperationServices& services,
                                                      const std::filesystem::path& root,
                                                      const artifact::ManifestArtifact& manifest,
                                                      const std::vector<std::string>& target_ids) {
    std::vector<BranchRepo> repos;
    repos.reserve(target_ids.size());
    for (const std::string& id : target_ids) {
        if (id == root_id) {
            // The root has no manifest member to look up, so it is handled apart, and being a
            // workspace root does not by itself make it a Git repository.
            if (!QOV_TRY(services.git->is_repository(root))) {
                return fail(ErrorCode::MemberNotFound, "workspace root is not a Git repository");
            }
            repos.push_back(BranchRepo{id, std::string(model::root_member_path), root, std::nullopt});
            continue;
        }
        const artifact::ManifestMember& member = QOV_TRY(branch_switch::manifest_member(manifest, id));
        const auto path = root / member.path;
        const auto not_materialized = [&] {
            return fail(model::member_not_found(id, fmt::format("member '{}' is not materialized", id)));
        };
        // The path is looked up before Git is asked about it. An absent path and a path that is
        // not a repository give the caller the same error.
        if (!services.fs->metadata(path)) return not_materialized();
        if (!QOV_TRY(services.git->is_repository(path))) return not_materialized();
        // The entry holds its own copy of the manifest member, so it does not depend on the
        // manifest staying alive.
        repos.push_back(BranchRepo{id, member.path, path, member});
    }
    return repos;
}

Result<std::string> require_branch_name(const msg::BranchRequest& request) {
    // Only an absent name is caught here. A name that is present but empty goes on to
    // check_branch_name, whose error is passed on unchanged.
    if (!request.name) return fail(ErrorCode::InvalidRequest, "a branch name is required");
    QOV_TRY(git::check_branch_name(*request.name));
    return *request.name;
}

msg::BranchRepoSummary summary_from_branch(const BranchRepo& repo, const git::GitBranch& branch,
                                           const git::GitHeadState& head) {
    // The row mixes two sources: HEAD fields from the repository, name and commit from the branch.
    // With HEAD on main at a1 and dev at b2, the row for dev has head_branch main and commit b2;
    // without the overwrite below it would show a1.
    msg::BranchRepoSummary row = summary_from_head(repo, msg::BranchAction::listed, branch.name, head);
    row.commit = branch.commit;
    return row;
}

msg::BranchRepoSummary summary_from_head(const BranchRepo& repo, msg::BranchAction action,
                                         std::optional<std::string> branch, const git::GitHeadState& head) {
    msg::BranchRepoSummary row = blank_summary(repo, action);
    row.branch = std::move(branch);
    // A detached HEAD leaves head_branch unset, whatever the head state carries there.
    if (!head.detached) row.head_branch = head.branch;
    row.detached = head.detached;
    // HEAD without a commit is what counts as unborn, so an unborn row always has an empty commit.
    row.unborn = !head.oid.has_value();
    row.commit = head.oid;
    return row;
}

msg::BranchRepoSummary dry_run_summary(const BranchRepo& repo, msg::BranchAction action, std::string branch,
                                       std::optional<std::string> commit) {
    msg::BranchRepoSummary row = blank_summary(repo, action);
    row.branch = std::move(branch);
    row.commit = std::move(commit);
    return row;
}

msg::BranchResponse branch_response_with_members(const operation::OperationContext& context,
                                                 msg::AggregateStatus status, std::vector<msg::BranchRepoSummary> rows,
                                                 std::vector<msg::MemberResponse> members,
                                                 std::vector<msg::QovError> errors) {
    auto envelope = preamble_records::response_envelope(context, status, std::move(members));
    envelope.errors = std::move(errors);
    return msg::BranchResponse{std::move(envelope), std::move(rows)};
}

msg::BranchResponse branch_response(const operation::OperationContext& context, msg::AggregateStatus status,
                                    std::vector<msg::BranchRepoSummary> rows) {
    return branch_response_with_members(context, status, std::move(rows), {}, {});
}

// The failure travels inside a successful Result, so callers must look at the status and not only
// at whether a value came back. The member list stays empty.
msg::BranchResponse partial_response(const operation::OperationContext& context,
                                     std::vector<msg::BranchRepoSummary> rows, const ModelError& error) {
    return branch_response_with_members(context, msg::AggregateStatus::Partial, std::move(rows), {},
                                        {msg::QovError::from(error)});
}

Result<msg::BranchResponse> list_branches(const OperationServices& services, const std::vector<BranchRepo>& repos,
                                          const operation::OperationContext& context) {
    std::vector<msg::BranchRepoSummary> rows;
    for (const BranchRepo& repo : repos) {
        // HEAD is read once per repository and shared by its rows: three branches give three rows
        // with the same HEAD fields. A failed read in a later repository discards the rows
        // gathered so far.
        const auto head = QOV_TRY(services.git->head(repo.repository));
        const auto branches = QOV_TRY(services.git->branch_list(repo.repository));
        if (branches.empty()) {
            rows.push_back(summary_from_head(repo, msg::BranchAction::listed, std::nullopt, head));
            continue;
        }
        for (const git::GitBranch& branch : branches) rows.push_back(summary_from_branch(repo, branch, head));
    }
    return branch_response(context, msg::AggregateStatus::Ok, std::move(rows));
}

Result<msg::BranchResponse> delete_branch(const OperationServices& services, const msg::BranchRequest& request,
                                          const operation::OperationContext& context,
                                          const std::vector<BranchRepo>& repos) {
    const std::string name = QOV_TRY(require_branch_name(request));
    // This first pass only reads. Were the checks made in the deleting loop, a branch missing from
    // the third repository would be noticed after two deletions.
    for (const BranchRepo& repo : repos) {
        const auto branches = QOV_TRY(services.git->branch_list(repo.repository));
        const auto found = std::ranges::find(branches, name, &git::GitBranch::name);
        if (found == branches.end()) {
            return fail(ErrorCode::GitCommandFailed,
                        fmt::format("branch '{}' not found for member '{}'", name, repo.target_id));
        }
        // Git refuses to delete the checked-out branch, so one repository standing on it stops the
        // request for all of them.
        if (found->current) {
            return fail(ErrorCode::InvalidRequest,
                        fmt::format("cannot delete current branch '{}' for member '{}'", name, repo.target_id));
        }
    }
    std::vector<msg::BranchRepoSummary> rows;
    // Placed after the checks, so a dry run reports the same missing or current branch errors as a
    // real delete.
    if (context.dry_run) {
        for (const BranchRepo& repo : repos) {
            rows.push_back(dry_run_summary(repo, msg::BranchAction::deleted, name, std::nullopt));
        }
        return branch_response(context, msg::AggregateStatus::Accepted, std::move(rows));
    }
    for (const BranchRepo& repo : repos) {
        // With repositories A, B and C and a failure in B, the response holds the row for A and
        // the error from B, and C is not touched.
        if (auto deleted = services.git->branch_delete(repo.repository, name); !deleted) {
            return partial_response(context, std::move(rows), deleted.error());
        }
        const auto head = QOV_TRY(services.git->head(repo.repository));
        // The commit in this row is that of HEAD after the deletion, not the tip the deleted
        // branch had.
        rows.push_back(summary_from_head(repo, msg::BranchAction::deleted, name, head));
    }
    return branch_response(context, msg::AggregateStatus::Ok, std::move(rows));
}

Result<msg::BranchResponse> handle_branch(const operation::Operation& operation, msg::BranchRequest request) {
    const auto& start = operation.start;
    const auto& services = operation.services;
    // Refused before anything is read, so even outside a workspace the caller learns where
    // merging went.
    if (request.op == msg::BranchOp::merge) {
        return fail(ErrorCode::DeprecatedOperation,
                    "BranchOp.merge is deprecated; use the first-class merge service method");
    }
    const auto& context = operation.context;
    // Listing changes nothing and skips the guard, so it has to find the root, read the manifest
    // and check the workspace id itself. The id check needs the manifest, hence the order.
    if (request.op == msg::BranchOp::list) {
        const auto root = QOV_TRY(request_preamble::resolve_request_workspace_root(start, request.meta));
        const auto manifest = QOV_TRY(artifact::read_manifest_in(*services.fs, root));
        QOV_TRY(request_preamble::assert_workspace_id(manifest, request.meta.workspace));
        return run_operation(services, root, manifest, request, context);
    }
    // The result stays in a named local until run_operation returns, because the root and manifest
    // passed on are references into it. Dry runs of create and delete come this way too.
    const auto workspace = QOV_TRY(guarded_preamble::enter_guarded_workspace(
        services, start, request.meta, WorkspaceMutationKind::branch, context.dry_run));
    return run_operation(services, workspace.root, workspace.manifest, request, context);
}

}  // namespace qov_core::workspace_ops::handle_branch
