#include "workspace_ops/handle_remote_identity.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "artifact/manifest.hpp"
#include "git/identity_selection.hpp"
#include "model/text.hpp"
#include "operation/operation_context.hpp"
#include "workspace_ops/member_rows.hpp"
#include "workspace_runtime/mutation_guard.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_runtime/request_preamble.hpp"
#include "workspace_ops/target_selection/target_selection.hpp"

namespace qov_core::workspace_ops::handle_remote_identity {

namespace msg = protocol::messages;

namespace {

using merge::runtime::mutation_guard::WorkspaceMutationKind;

struct Target {
    std::string member_id;
    std::string member_path;
    std::filesystem::path repository;
    std::optional<std::string> current;
};

// The key file set writes: resolved like every identity path, and a readable regular file.
Result<std::string> resolved_key(const std::filesystem::path& start, const std::string& text) {
    const auto path = QOV_TRY(git::resolve_path(start, text));
    QOV_TRY(git::validate_file(path));
    if (!model::is_valid_utf8(path.native())) return fail(ErrorCode::InvalidRequest, "identity path is not UTF-8");
    return path.native();
}

msg::AggregateStatus aggregate(const std::vector<msg::MemberResponse>& rows) {
    bool failed = false;
    bool changed = false;
    for (const auto& row : rows) {
        failed = failed || row.status == msg::MemberStatus::failed;
        changed = changed || row.status == msg::MemberStatus::ok;
    }
    if (!failed) return msg::AggregateStatus::Ok;
    return changed ? msg::AggregateStatus::Partial : msg::AggregateStatus::Failed;
}

}  // namespace

Result<msg::RemoteIdentityResponse> handle_remote_identity(const operation::Operation& operation,
                                                           msg::RemoteIdentityRequest request) {
    const git::GitRepository& git = operation.git();
    const operation::OperationContext& context = operation.context;
    const bool changes = request.op != msg::RemoteIdentityOp::show;
    // Only a real set or clear holds the lease; show and dry runs pass the open-merge gate alone.
    const auto access = QOV_TRY(merge::runtime::mutation_guard::acquire_workspace_mutation_guard_for_request_in(
        operation.services, operation.start, request.meta, WorkspaceMutationKind::remote_identity,
        !changes || context.dry_run));
    const std::filesystem::path& root = access.root();
    const auto manifest = QOV_TRY(artifact::read_manifest_in(operation.fs(), root));
    QOV_TRY(request_preamble::assert_workspace_id(manifest, request.meta.workspace));

    if (model::is_blank(request.remote)) {
        return fail(ErrorCode::InvalidRequest, "identity configuration requires a remote name");
    }
    const bool is_set = request.op == msg::RemoteIdentityOp::set;
    if (is_set != request.ssh_identity.has_value()) {
        return fail(ErrorCode::InvalidRequest, "only identity set accepts and requires a key path");
    }
    std::optional<std::string> wanted;
    if (is_set) wanted = QOV_TRY(resolved_key(operation.start, *request.ssh_identity));

    const auto selected = QOV_TRY(
        target_selection::resolve_action_targets(manifest, request.meta.selection, msg::ActionKind::RemoteIdentity));
    std::vector<Target> targets;
    targets.reserve(selected.size());
    for (const auto& target : selected) {
        Target t;
        if (target.is_root()) {
            t = Target{"@root", ".", root, std::nullopt};
        } else {
            const auto& member = target.member();
            t = Target{member.id, member.path, root / member.path, std::nullopt};
            if (member.type != artifact::ArtifactSourceKind::Git) {
                return fail(ModelError(ErrorCode::UnsupportedSourceKind, "identity configuration requires a Git repository")
                                .with_member(t.member_id, t.member_path));
            }
        }
        auto current = git.remote_identity(t.repository, request.remote);
        if (!current) return fail(std::move(current).error().with_member(t.member_id, t.member_path));
        t.current = std::move(*current);
        targets.push_back(std::move(t));
    }

    std::vector<msg::MemberResponse> rows;
    std::vector<msg::RemoteIdentityEntry> entries;
    for (const auto& t : targets) {
        const msg::TargetKind kind = t.member_id == "@root" ? msg::TargetKind::Root : msg::TargetKind::Member;
        std::optional<std::string> after = changes ? wanted : t.current;
        msg::MemberStatus status = msg::MemberStatus::noop;
        if (changes && t.current != wanted) {
            if (context.dry_run) {
                status = msg::MemberStatus::planned;
            } else if (auto written = git.set_remote_identity(t.repository, request.remote, wanted); written) {
                status = msg::MemberStatus::ok;
            } else {
                msg::MemberResponse row =
                    member_rows::git_row(t.member_id, t.member_path, msg::MemberStatus::failed, kind);
                row.error = msg::QovError::from(std::move(written).error().with_member(t.member_id, t.member_path));
                rows.push_back(std::move(row));
                continue;
            }
        }
        rows.push_back(member_rows::git_row(t.member_id, t.member_path, status, kind));
        entries.push_back(msg::RemoteIdentityEntry{t.member_id, t.member_path, request.remote, std::move(after)});
    }

    const msg::AggregateStatus status = aggregate(rows);
    return msg::RemoteIdentityResponse{preamble_records::response_envelope(context, status, std::move(rows)),
                                       std::move(entries)};
}

}  // namespace qov_core::workspace_ops::handle_remote_identity
