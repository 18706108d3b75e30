#include "status/status_member.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "artifact/manifest.hpp"
#include "artifact/lock_comparison.hpp"
#include "operation/par_map.hpp"
#include "status/member_rows.hpp"
#include "status/read_lock_optional.hpp"
#include "status/workspace_git_status.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_runtime/request_preamble.hpp"
#include "workspace_ops/target_selection/target_selection.hpp"

namespace qov_core::status::status_member {

namespace msg = protocol::messages;

namespace {

StatusMemberReport observe_member(const git::GitRepository& backend, const std::filesystem::path& root,
                                  const artifact::ManifestMember& member, const artifact::LockArtifact* lock) {
    if (member.type != artifact::ArtifactSourceKind::Git) {
        return member_error(member, static_cast<msg::SourceKind>(member.type),
                            ModelError(ErrorCode::UnsupportedSourceKind, "status supports git members only"),
                            msg::MemberStatus::rejected);
    }
    const std::filesystem::path dir = root / member.path;
    auto is_repository = backend.is_repository(dir);
    if (!is_repository) {
        return member_error(member, msg::SourceKind::git, is_repository.error(), msg::MemberStatus::failed);
    }
    if (!*is_repository) return member_not_materialized(member, msg::SourceKind::git, lock);

    auto head = backend.head(dir);
    if (!head) return member_error(member, msg::SourceKind::git, head.error(), msg::MemberStatus::failed);
    auto status = backend.status(dir);
    if (!status) return member_error(member, msg::SourceKind::git, status.error(), msg::MemberStatus::failed);

    StatusMemberReport report;
    msg::MemberResponse& row = report.row;
    row.member_id = member.id;
    row.member_path = member.path;
    row.source_kind = msg::SourceKind::git;
    row.status = msg::MemberStatus::ok;
    row.git_status = protocol_git_status(member, *head, *status);
    row.target_kind = msg::TargetKind::Member;
    git::lock_comparison_from_lock(lock, member, &*head, &*status).fill(row);
    report.head = std::move(*head);
    report.status = std::move(*status);
    return report;
}

using Target = workspace_ops::target_selection::SelectedTarget;
using RootObservation = Result<std::optional<RootStatusReport>>;

// What one target gave: a member's report, which holds the member's own failure, or the root's
// observation, whose failure fails the command.
using TargetObservation = std::variant<StatusMemberReport, RootObservation>;

// Every selected target is read on a worker of one bounded pool, the root (once, however often it
// was selected) after the members; the observations come back in that order. Each backend call
// opens its repository afresh, so members share nothing but the read-only lock. At most one
// worker per core, fewer when the request's concurrency says so, never more than there are
// targets.
Result<std::vector<TargetObservation>> observe_targets(const git::GitRepository& backend,
                                                       const std::filesystem::path& root,
                                                       const artifact::LockArtifact* lock,
                                                       const std::vector<Target>& targets,
                                                       const msg::RequestMeta& meta) {
    std::vector<Target> work;
    work.reserve(targets.size());
    bool root_selected = false;
    for (const Target& target : targets) {
        if (!target.is_root()) {
            work.push_back(target);
        } else {
            root_selected = true;
        }
    }
    if (root_selected) work.push_back(Target::root());

    const std::size_t workers = operation::local_read_workers(meta.policy);
    return operation::par_map_per_host(
        std::move(work), workers, workers, [](const Target&) { return std::optional<std::string>(); },
        [&](Target target) {
            if (target.is_root()) return TargetObservation(root_status(backend, root));
            return TargetObservation(observe_member(backend, root, target.member(), lock));
        });
}

}  // namespace

Result<std::optional<RootStatusReport>> root_status(const git::GitRepository& backend,
                                                    const std::filesystem::path& root) {
    if (!QOV_TRY(backend.is_repository(root))) return std::nullopt;
    git::GitHeadState head = QOV_TRY(backend.head(root));
    git::GitStatus status = QOV_TRY(backend.status(root));
    return RootStatusReport{std::move(status), std::move(head)};
}

Result<msg::StatusResponse> handle_status(const operation::Operation& operation, const msg::StatusRequest& request) {
    const msg::RequestMeta& meta = request.meta;
    const operation::OperationContext& context = operation.context;
    const git::GitRepository& backend = operation.git();
    const std::filesystem::path root =
        QOV_TRY(workspace_ops::request_preamble::resolve_request_workspace_root(operation.start, meta));
    const artifact::ManifestArtifact manifest = QOV_TRY(artifact::read_manifest_in(operation.fs(), root));
    QOV_TRY(workspace_ops::request_preamble::assert_workspace_id(manifest, meta.workspace));
    const std::optional<artifact::LockArtifact> lock = QOV_TRY(read_lock_optional(operation.fs(), root));
    const auto targets =
        QOV_TRY(workspace_ops::target_selection::resolve_action_targets(manifest, meta.selection, msg::ActionKind::Status));

    const artifact::LockArtifact* lock_ptr = lock ? &*lock : nullptr;
    std::vector<TargetObservation> observations = QOV_TRY(observe_targets(backend, root, lock_ptr, targets, meta));

    std::vector<StatusMemberReport> reports;
    reports.reserve(observations.size());
    std::optional<RootStatusReport> root_report;
    for (TargetObservation& observation : observations) {
        if (auto* report = std::get_if<StatusMemberReport>(&observation)) {
            reports.push_back(std::move(*report));
        } else {
            root_report = QOV_TRY(std::move(std::get<RootObservation>(observation)));
        }
    }

    std::vector<msg::MemberResponse> rows;
    rows.reserve(reports.size());
    for (const StatusMemberReport& report : reports) rows.push_back(report.row);

    msg::StatusResponse response;
    if (request.mode) {
        const PathStyle style = request.path_style.value_or(msg::StatusPathStyle::workspace) ==
                                        msg::StatusPathStyle::repository
                                    ? PathStyle::Repository
                                    : PathStyle::Workspace;
        response.workspace = workspace_git_status(root_report, reports, request.include_files.value_or(true),
                                                  request.include_branches.value_or(true), style);
    }
    const msg::AggregateStatus aggregate = aggregate_status(rows);
    response.envelope = workspace_ops::preamble_records::response_envelope(context, aggregate, std::move(rows));
    return response;
}

}  // namespace qov_core::status::status_member
