#include <fmt/format.h>
#include <fmt/ranges.h>

#include "artifact/conf_write.hpp"
#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "model/ids.hpp"
#include "operation/operation_context.hpp"
#include "workspace_runtime/workspace_mutator_lock.hpp"
#include "workspace/discovery.hpp"
#include "workspace_runtime/conf_gate.hpp"
#include "workspace_ops/handle_create_repo.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_runtime/request_preamble.hpp"
#include "workspace_ops/boundary/sync_workspace_boundary.hpp"
#include "workspace_ops/workspace_bootstrap/agent_files.hpp"

namespace qov_core::workspace_ops::handle_create_repo {

namespace msg = protocol::messages;

namespace {

constexpr std::string_view default_workspace_id = "ws_default";

// Without an invocation context nothing says where a relative root would be, so it must be
// absolute; with one it is taken relative to the caller directory, where the invocation starts.
Result<std::filesystem::path> workspace_root(const std::filesystem::path& start,
                                             const msg::CreateWorkspaceRequest& request) {
    if (!request.meta.invocation) return request_preamble::normalize_absolute_path(request.path, "workspace root");
    return request_preamble::resolve_invocation_path(start, request.path);
}

}  // namespace

bool force_requested(const msg::RequestMeta& meta) {
    return meta.policy && meta.policy->destructive == msg::DestructiveBehavior::allow;
}

Result<void> ensure_workspace_git_repo(const git::GitRepository& git, const std::filesystem::path& root) {
    if (QOV_TRY(git.is_repository(root))) return {};
    QOV_TRY(git.create_repo(root));
    return {};
}

Result<ResponseEnvelope> handle_create_workspace(const operation::Operation& operation,
                                                 const msg::CreateWorkspaceRequest& request) {
    const auto& services = operation.services;
    const git::GitRepository& git = operation.git();
    const filesystem::FileSystem& fs = operation.fs();
    auto context = operation.context;

    const auto root = QOV_TRY(workspace_root(operation.start, request));
    QOV_TRY(workspace::preflight_create_workspace(root));
    const bool force = force_requested(request.meta);
    QOV_TRY(workspace_bootstrap::preflight_workspace_bootstrap_files_in(fs, root, force));
    const std::string workspace_id = request.workspace_id ? *request.workspace_id : std::string(default_workspace_id);
    QOV_TRY(model::WorkspaceId::parse_str(workspace_id));

    if (context.dry_run) {
        auto envelope = preamble_records::response_envelope(std::move(context), msg::AggregateStatus::Accepted, {});
        envelope.meta.message = fmt::format("would create workspace '{}' at {}", workspace_id, root.string());
        return envelope;
    }

    QOV_TRY(ensure_workspace_git_repo(git, root));
    // The lock files live in the root repository's Git directory, so the lock can only be taken
    // once that repository exists.
    const auto held = QOV_TRY(operation::workspace_mutator_lock::WorkspaceMutatorLock::acquire_in(services, root));
    // A creation cut short before its manifest may have left temporary files in qov.conf.
    artifact::settle_interrupted_conf_writes_in(fs, root);

    const artifact::ManifestArtifact manifest{std::string(artifact::manifest_schema), {workspace_id}, {}};
    const artifact::LockArtifact lock{std::string(artifact::lock_schema), workspace_id,
                                      std::string(artifact::manifest_schema), {}};
    // The manifest is what makes the directory a workspace, and a second create refuses a
    // directory that holds one. So every other file is written first and the manifest last:
    // a creation cut short either left no manifest, and running it again completes it, or left
    // a whole workspace (at worst its marker staged and qov.conf not yet staged in the root,
    // which the next command that writes the records takes up).
    QOV_TRY(sync_workspace_boundary::ensure_workspace_exclude_in(fs, git, root, manifest, lock));
    auto outcome = QOV_TRY(workspace_bootstrap::ensure_agent_files_in(fs, git, root, force));
    QOV_TRY(artifact::write_new_workspace_records_in(fs, root, manifest, lock));
    QOV_TRY(sync_workspace_boundary::sync_workspace_boundary_in(fs, git, root, manifest, lock));
    if (auto warning = QOV_TRY(workspace_bootstrap::adopt_conf_integrity_in(fs, git, root))) {
        outcome.warnings.push_back(std::move(*warning));
    }

    auto envelope = preamble_records::response_envelope(std::move(context), msg::AggregateStatus::Ok, {});
    if (!outcome.warnings.empty()) envelope.meta.message = fmt::format("{}", fmt::join(outcome.warnings, "; "));
    return envelope;
}

}  // namespace qov_core::workspace_ops::handle_create_repo
