#include "workspace_ops/handle_remote_identity.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "artifact/manifest.hpp"
#include "git/identity_selection.hpp"
#include "model/text.hpp"
#include "operation/operation_context.hpp"
#include "workspace_ops/member_rows.hpp"
#include "workspace_ops/merge/runtime/mutation_guard.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_ops/request_preamble.hpp"
#include "workspace_ops/target_selection.hpp"

namespace qov_core::workspace_ops::handle_remote_identity {

namespace gen = protocol::generated;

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

gen::AggregateStatus aggregate(const std::vector<gen::MemberResponse>& rows) {
    bool failed = false;
    bool changed = false;
    for (const auto& row : rows) {
        failed = failed || row.status == gen::MemberStatus::failed;
        changed = changed || row.status == gen::MemberStatus::ok;
    }
    if (!failed) return gen::AggregateStatus::Ok;
    return changed ? gen::AggregateStatus::Partial : gen::AggregateStatus::Failed;
}

}  // namespace

Result<gen::RemoteIdentityResponse> handle_remote_identity(const operation::Operation& operation,
                                                           gen::RemoteIdentityRequest request) {
    const git::GitRepository& git = operation.git();
    const operation::OperationContext& context = operation.context;
    const bool changes = request.op != gen::RemoteIdentityOp::show;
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
    const bool is_set = request.op == gen::RemoteIdentityOp::set;
    if (is_set != request.ssh_identity.has_value()) {
        return fail(ErrorCode::InvalidRequest, "only identity set accepts and requires a key path");
    }
    std::optional<std::string> wanted;
    if (is_set) wanted = QOV_TRY(resolved_key(operation.start, *request.ssh_identity));

    const auto selected = QOV_TRY(
        target_selection::resolve_action_targets(manifest, request.meta.selection, gen::ActionKind::RemoteIdentity));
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

    std::vector<gen::MemberResponse> rows;
    std::vector<gen::RemoteIdentityEntry> entries;
    for (const auto& t : targets) {
        const gen::TargetKind kind = t.member_id == "@root" ? gen::TargetKind::Root : gen::TargetKind::Member;
        std::optional<std::string> after = changes ? wanted : t.current;
        gen::MemberStatus status = gen::MemberStatus::noop;
        if (changes && t.current != wanted) {
            if (context.dry_run) {
                status = gen::MemberStatus::planned;
            } else if (auto written = git.set_remote_identity(t.repository, request.remote, wanted); written) {
                status = gen::MemberStatus::ok;
            } else {
                gen::MemberResponse row =
                    member_rows::git_row(t.member_id, t.member_path, gen::MemberStatus::failed, kind);
                row.error = gen::QovError::from(std::move(written).error().with_member(t.member_id, t.member_path));
                rows.push_back(std::move(row));
                continue;
            }
        }
        rows.push_back(member_rows::git_row(t.member_id, t.member_path, status, kind));
        entries.push_back(gen::RemoteIdentityEntry{t.member_id, t.member_path, request.remote, std::move(after)});
    }

    const gen::AggregateStatus status = aggregate(rows);
    return gen::RemoteIdentityResponse{preamble_records::response_envelope(context, status, std::move(rows)),
                                       std::move(entries)};
}

}  // namespace qov_core::workspace_ops::handle_remote_identity
