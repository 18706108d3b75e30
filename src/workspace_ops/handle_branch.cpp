#include "workspace_ops/handle_branch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "artifact/lock.hpp"
#include "workspace_ops/branch_switch.hpp"
#include "workspace_ops/guarded_preamble.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_ops/request_preamble.hpp"
#include "workspace_ops/target_selection.hpp"

namespace qov_core::workspace_ops::handle_branch {

namespace {

using merge::runtime::mutation_guard::WorkspaceMutationKind;

constexpr std::string_view root_id = model::root_member_id;

gen::BranchRepoSummary blank_summary(const BranchRepo& repo, gen::BranchAction action) {
    gen::BranchRepoSummary row;
    row.member_id = repo.target_id;
    row.member_path = repo.member_path;
    row.source_kind = gen::SourceKind::git;
    row.action = action;
    return row;
}

// The answer for a workspace that was found and read; the guard (if any) is the caller's.
Result<gen::BranchResponse> run_operation(const OperationServices& services, const std::filesystem::path& root,
                                          const artifact::ManifestArtifact& manifest,
                                          const gen::BranchRequest& request,
                                          const operation::OperationContext& context) {
    const auto lock = QOV_TRY(artifact::read_lock_in(*services.fs, root));
    const auto targets = QOV_TRY(target_selection::resolve_locked_action_selection(
        manifest, lock, request.meta.selection, gen::ActionKind::Branch));
    const auto repos = QOV_TRY(selected_member_repos(services, root, manifest, targets));
    switch (request.op) {
        case gen::BranchOp::list:
            return list_branches(services, repos, context);
        case gen::BranchOp::create:
            return create_branch(services, root, request, context, repos);
        case gen::BranchOp::delete_:
            return delete_branch(services, request, context, repos);
        case gen::BranchOp::merge:
            break;
    }
    return fail(ErrorCode::InternalError, "unknown branch operation");
}

}  // namespace

Result<std::vector<BranchRepo>> selected_member_repos(const OperationServices& services,
                                                      const std::filesystem::path& root,
                                                      const artifact::ManifestArtifact& manifest,
                                                      const std::vector<std::string>& target_ids) {
    std::vector<BranchRepo> repos;
    repos.reserve(target_ids.size());
    for (const std::string& id : target_ids) {
        if (id == root_id) {
            if (!QOV_TRY(services.git->is_repository(root))) {
                return fail(ErrorCode::MemberNotFound, "workspace root is not a Git repository");
            }
            repos.push_back(BranchRepo{id, std::string(model::root_member_path), root, std::nullopt});
            continue;
        }
        const artifact::ManifestMember& member = QOV_TRY(branch_switch::manifest_member(manifest, id));
        const auto path = root / member.path;
        const auto not_materialized = [&] {
            return fail(ErrorCode::MemberNotFound, fmt::format("member '{}' is not materialized", id));
        };
        if (!services.fs->metadata(path)) return not_materialized();
        if (!QOV_TRY(services.git->is_repository(path))) return not_materialized();
        repos.push_back(BranchRepo{id, member.path, path, member});
    }
    return repos;
}

Result<std::string> require_branch_name(const gen::BranchRequest& request) {
    if (!request.name) return fail(ErrorCode::InvalidRequest, "a branch name is required");
    QOV_TRY(git::check_branch_name(*request.name));
    return *request.name;
}

gen::BranchRepoSummary summary_from_branch(const BranchRepo& repo, const git::GitBranch& branch,
                                           const git::GitHeadState& head) {
    gen::BranchRepoSummary row = summary_from_head(repo, gen::BranchAction::listed, branch.name, head);
    row.commit = branch.commit;
    return row;
}

gen::BranchRepoSummary summary_from_head(const BranchRepo& repo, gen::BranchAction action,
                                         std::optional<std::string> branch, const git::GitHeadState& head) {
    gen::BranchRepoSummary row = blank_summary(repo, action);
    row.branch = std::move(branch);
    if (!head.detached) row.head_branch = head.branch;
    row.detached = head.detached;
    row.unborn = !head.oid.has_value();
    row.commit = head.oid;
    return row;
}

gen::BranchRepoSummary dry_run_summary(const BranchRepo& repo, gen::BranchAction action, std::string branch,
                                       std::optional<std::string> commit) {
    gen::BranchRepoSummary row = blank_summary(repo, action);
    row.branch = std::move(branch);
    row.commit = std::move(commit);
    return row;
}

gen::BranchResponse branch_response_with_members(const operation::OperationContext& context,
                                                 gen::AggregateStatus status, std::vector<gen::BranchRepoSummary> rows,
                                                 std::vector<gen::MemberResponse> members,
                                                 std::vector<gen::QovError> errors) {
    auto envelope = preamble_records::response_envelope(context, status, std::move(members));
    envelope.errors = std::move(errors);
    return gen::BranchResponse{std::move(envelope), std::move(rows)};
}

gen::BranchResponse branch_response(const operation::OperationContext& context, gen::AggregateStatus status,
                                    std::vector<gen::BranchRepoSummary> rows) {
    return branch_response_with_members(context, status, std::move(rows), {}, {});
}

gen::BranchResponse partial_response(const operation::OperationContext& context,
                                     std::vector<gen::BranchRepoSummary> rows, const ModelError& error) {
    return branch_response_with_members(context, gen::AggregateStatus::Partial, std::move(rows), {},
                                        {gen::QovError::from(error)});
}

Result<gen::BranchResponse> list_branches(const OperationServices& services, const std::vector<BranchRepo>& repos,
                                          const operation::OperationContext& context) {
    std::vector<gen::BranchRepoSummary> rows;
    for (const BranchRepo& repo : repos) {
        const auto head = QOV_TRY(services.git->head(repo.repository));
        const auto branches = QOV_TRY(services.git->branch_list(repo.repository));
        if (branches.empty()) {
            rows.push_back(summary_from_head(repo, gen::BranchAction::listed, std::nullopt, head));
            continue;
        }
        for (const git::GitBranch& branch : branches) rows.push_back(summary_from_branch(repo, branch, head));
    }
    return branch_response(context, gen::AggregateStatus::Ok, std::move(rows));
}

Result<gen::BranchResponse> delete_branch(const OperationServices& services, const gen::BranchRequest& request,
                                          const operation::OperationContext& context,
                                          const std::vector<BranchRepo>& repos) {
    const std::string name = QOV_TRY(require_branch_name(request));
    for (const BranchRepo& repo : repos) {
        const auto branches = QOV_TRY(services.git->branch_list(repo.repository));
        const auto found = std::ranges::find(branches, name, &git::GitBranch::name);
        if (found == branches.end()) {
            return fail(ErrorCode::GitCommandFailed,
                        fmt::format("branch '{}' not found for member '{}'", name, repo.target_id));
        }
        if (found->current) {
            return fail(ErrorCode::InvalidRequest,
                        fmt::format("cannot delete current branch '{}' for member '{}'", name, repo.target_id));
        }
    }
    std::vector<gen::BranchRepoSummary> rows;
    if (context.dry_run) {
        for (const BranchRepo& repo : repos) {
            rows.push_back(dry_run_summary(repo, gen::BranchAction::deleted, name, std::nullopt));
        }
        return branch_response(context, gen::AggregateStatus::Accepted, std::move(rows));
    }
    for (const BranchRepo& repo : repos) {
        if (auto deleted = services.git->branch_delete(repo.repository, name); !deleted) {
            return partial_response(context, std::move(rows), deleted.error());
        }
        const auto head = QOV_TRY(services.git->head(repo.repository));
        rows.push_back(summary_from_head(repo, gen::BranchAction::deleted, name, head));
    }
    return branch_response(context, gen::AggregateStatus::Ok, std::move(rows));
}

Result<gen::BranchResponse> handle_branch(git::Git2Repository& git, const std::filesystem::path& cwd,
                                          gen::BranchRequest request, std::string operation_id) {
    const auto start = QOV_TRY(request_preamble::invocation_start(cwd, request.meta));
    const auto services = git.operation_services();
    // Refused before anything is read, so even outside a workspace the caller learns where
    // merging went.
    if (request.op == gen::BranchOp::merge) {
        return fail(ErrorCode::DeprecatedOperation,
                    "BranchOp.merge is deprecated; use the first-class merge service method");
    }
    const auto context =
        QOV_TRY(operation::OperationRequest(gen::ActionKind::Branch, request.meta).context(std::move(operation_id)));
    if (request.op == gen::BranchOp::list) {
        const auto root = QOV_TRY(request_preamble::resolve_request_workspace_root(start, request.meta));
        const auto manifest = QOV_TRY(artifact::read_manifest_in(*services.fs, root));
        QOV_TRY(request_preamble::assert_workspace_id(manifest, request.meta.workspace));
        return run_operation(services, root, manifest, request, context);
    }
    const auto workspace = QOV_TRY(guarded_preamble::enter_guarded_workspace(
        git, start, request.meta, WorkspaceMutationKind::branch, context.dry_run));
    return run_operation(services, workspace.root, workspace.manifest, request, context);
}

}  // namespace qov_core::workspace_ops::handle_branch
