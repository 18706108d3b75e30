#include "workspace_ops/handle_stage.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "artifact/lock.hpp"
#include "operation/operation_context.hpp"
#include "operation/structural_selection.hpp"
#include "workspace/member_path.hpp"
#include "workspace_ops/merge/open_record/open_v1_record.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_ops/sync_workspace_boundary.hpp"
#include "workspace_ops/target_selection.hpp"
#include "workspace_runtime/guarded_preamble.hpp"
#include "workspace_runtime/mutation_guard.hpp"
#include "workspace_runtime/open_gate.hpp"
#include "workspace_runtime/request_preamble.hpp"

namespace qov_core::workspace_ops::handle_stage {

namespace msg = protocol::messages;
using merge::runtime::mutation_guard::WorkspaceMutationKind;

namespace {


// The base of relative pathspecs: under an invocation context the request's directory must be
// absolute; otherwise it is taken against the starting directory.
Result<std::filesystem::path> caller_directory(const std::filesystem::path& start, const msg::StageRequest& request) {
    if (request.meta.invocation) return request_preamble::normalize_absolute_path(request.cwd, "stage cwd");
    return request_preamble::resolve_invocation_path(start, request.cwd);
}

std::vector<std::string> active_member_paths(const artifact::ManifestArtifact& manifest) {
    std::vector<std::string> paths;
    for (const auto& member : manifest.members) {
        if (member.active) paths.push_back(member.path);
    }
    return paths;
}

// "-A" with a selection: every selected target stages ".", each one asked for explicitly.
Result<std::vector<StageTarget>> selected_targets(const artifact::ManifestArtifact& manifest,
                                                  const std::optional<msg::Selection>& selection) {
    const auto targets =
        QOV_TRY(target_selection::resolve_action_targets(manifest, selection, msg::ActionKind::Stage));
    std::vector<StageTarget> out;
    out.reserve(targets.size());
    for (const auto& target : targets) {
        std::optional<std::string> owner;
        if (!target.is_root()) owner = target.member().path;
        out.push_back(StageTarget{std::move(owner), {"."}, true});
    }
    return out;
}

std::filesystem::path target_directory(const std::filesystem::path& root, const StageTarget& target) {
    return target.owner ? root / *target.owner : root;
}

// Whether the target can be staged: a repository can; a directory without one is skipped when the
// target was only implied, and refused when it was asked for.
Result<bool> stageable(const git::GitRepository& git, const std::filesystem::path& root, const StageTarget& target) {
    if (QOV_TRY(git.is_repository(target_directory(root, target)))) return true;
    if (!target.explicit_) return false;
    return fail(ErrorCode::MemberNotFound, fmt::format("member '{}' is not materialized; cannot stage",
                                                       target.owner ? *target.owner : std::string("<root>")));
}

// A pathspec that runs through a symbolic link names what lies behind it, possibly outside the
// workspace; the link itself, as the last component, is what Git stages.
Result<void> refuse_pathspecs_through_links(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                            const std::vector<StageTarget>& targets) {
    for (const auto& target : targets) {
        for (const auto& pathspec : target.pathspecs) {
            if (pathspec.starts_with(':')) continue;  // magic the staging library does not read
            const auto link = QOV_TRY(workspace::link_on_the_way(fs, target_directory(root, target), pathspec, false));
            if (!link) continue;
            const auto below = [&](const std::string& path) {
                return target.owner ? fmt::format("{}/{}", *target.owner, path) : path;
            };
            return fail(ErrorCode::PathEscape,
                        fmt::format("pathspec '{}' runs through the symbolic link '{}', which can lead outside the "
                                    "workspace; name the link itself or a path without it",
                                    below(pathspec), below(*link)));
        }
    }
    return {};
}

}  // namespace

Result<SelectionScope> SelectionScope::resolve(const artifact::ManifestArtifact& manifest,
                                               const std::optional<msg::Selection>& selection) {
    const auto targets =
        QOV_TRY(target_selection::resolve_action_targets(manifest, selection, msg::ActionKind::Stage));
    SelectionScope scope;
    std::vector<std::string_view> keys;
    for (const auto& target : targets) {
        keys.push_back(target_selection::target_key(target));
        if (target.is_root()) {
            scope.root = true;
        } else {
            scope.member_paths.insert(target.member().path);
        }
    }
    scope.label = fmt::format("{}", fmt::join(keys, ", "));
    return scope;
}

Result<std::vector<StageTarget>> SelectionScope::constrain(std::vector<StageTarget> targets) const {
    std::vector<StageTarget> kept;
    for (auto& target : targets) {
        const bool allowed = target.owner ? member_paths.contains(*target.owner) : root;
        if (allowed) {
            kept.push_back(std::move(target));
        } else if (target.explicit_) {
            const std::string named = target.owner ? fmt::format("member '{}'", *target.owner) : "@root";
            return fail(ErrorCode::InvalidRequest,
                        fmt::format("pathspec routes to {} which is outside the selected targets [{}]", named, label));
        }
    }
    return kept;
}

Result<msg::StageResponse> handle_stage(const operation::Operation& operation, msg::StageRequest request) {
    const git::GitRepository& git = operation.git();
    const auto& start = operation.start;
    const auto caller = QOV_TRY(caller_directory(start, request));
    auto context = operation.context;
    // Stage is exempt from the configuration gate by its kind. The gate lets it through a
    // version 1 merge, whose record is read before the manifest: while conflicts are resolved the
    // root may have none.
    const auto& services = operation.services;
    const auto guarded = QOV_TRY(merge::runtime::mutation_guard::guarded_workspace_root_for_request_in(
        services, start, request.meta, WorkspaceMutationKind::stage, context.dry_run));
    const auto& root = guarded.root;
    if (const auto open = QOV_TRY(merge::open_record::discover_open_v1_record_in(operation.fs(), root))) {
        // Staging inside an open merge is not built yet.
        return fail(merge::runtime::open_gate::open_merge_blocked_error(open->record().merge_id));
    }
    const auto manifest = QOV_TRY(artifact::read_manifest_in(operation.fs(), root));
    QOV_TRY(request_preamble::assert_workspace_id(manifest, request.meta.workspace));
    QOV_TRY(guarded_preamble::refuse_members_out_of_reach(operation.fs(), root, manifest));

    const bool explicit_selection = operation::has_explicit_target_selection(request.meta.selection);
    const bool all = request.all.value_or(false);
    std::vector<StageTarget> targets;
    if (all && explicit_selection) {
        targets = QOV_TRY(selected_targets(manifest, request.meta.selection));
    } else {
        const auto routing = active_member_paths(manifest);
        targets = QOV_TRY(stage_routing::resolve_stage_targets(root, routing, caller, request.pathspecs, all));
        if (explicit_selection) {
            const auto scope = QOV_TRY(SelectionScope::resolve(manifest, request.meta.selection));
            targets = QOV_TRY(scope.constrain(std::move(targets)));
        }
    }

    QOV_TRY(refuse_pathspecs_through_links(operation.fs(), root, targets));
    if (context.dry_run) {
        for (const auto& target : targets) (void)QOV_TRY(stageable(git, root, target));
        return msg::StageResponse{preamble_records::response_envelope(std::move(context), msg::AggregateStatus::Ok, {})};
    }

    const bool stages_root = std::ranges::any_of(targets, [](const StageTarget& t) { return !t.owner; });
    if (stages_root) {
        const auto lock = QOV_TRY(artifact::read_lock_in(operation.fs(), root));
        QOV_TRY(sync_workspace_boundary::ensure_workspace_exclude_in(operation.fs(), git, root, manifest, lock));
    }
    for (const auto& target : targets) {
        if (!QOV_TRY(stageable(git, root, target))) continue;
        QOV_TRY(git.stage_paths(target_directory(root, target), target.pathspecs));
    }
    return msg::StageResponse{preamble_records::response_envelope(std::move(context), msg::AggregateStatus::Ok, {})};
}

}  // namespace qov_core::workspace_ops::handle_stage
