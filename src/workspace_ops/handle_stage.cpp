/*
 * Stages changes in the workspace root and its members by turning a request into a list of
 * targets: an owner path (none for the root), pathspecs, and a flag telling whether the target was
 * asked for. handle_stage enters through the mutation guard and hands over to
 * handle_open_merge_stage when an open merge record is found; otherwise it routes by the
 * manifest's active members. Both build their targets from a selection or from pathspecs, narrow
 * routed ones with SelectionScope, and refuse pathspecs through symbolic links before any index is
 * written. The ordinary way then stages all targets in one call, the open-merge way one by one.
 */
#include "workspace_ops/handle_stage.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "artifact/lock.hpp"
#include "operation/operation_context.hpp"
#include "operation/structural_selection.hpp"
#include "workspace/member_path.hpp"
#include "workspace_ops/merge/open_record/open_v1_record.hpp"
#include "workspace_ops/merge/open_record/stage_targets.hpp"
#include "workspace_ops/merge/root/frozen_manifest.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_ops/boundary/sync_workspace_boundary.hpp"
#include "workspace_ops/target_selection/target_selection.hpp"
#include "workspace_runtime/guarded_preamble.hpp"
#include "workspace_runtime/mutation_guard.hpp"
#include "workspace_runtime/request_preamble.hpp"

namespace qov_core::workspace_ops::handle_stage {

namespace msg = protocol::messages;
using merge::model::lifecycle::MergeTargetKind;
using merge::runtime::mutation_guard::WorkspaceMutationKind;

namespace {


// The base of relative pathspecs: under an invocation context the request's directory must be
// absolute; otherwise it is taken against the starting directory.
Result<std::filesystem::path> caller_directory(const std::filesystem::path& start, const msg::StageRequest& request) {
    if (request.meta.invocation) return request_preamble::normalize_absolute_path(request.cwd, "stage cwd");
    return request_preamble::resolve_invocation_path(start, request.cwd);
}

// Keeps manifest order. Inactive members are left out, so routing is not offered a detached member
// as the owner of a pathspec.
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
        // An empty owner is how the rest of this code tells the root from a member, so it must
        // stay unset for the root and never become an empty string.
        std::optional<std::string> owner;
        if (!target.is_root()) owner = target.member().path;
        // The final true marks the target as asked for, which makes stageable refuse a selected
        // member that has no repository instead of skipping it. Selecting the root and "libs/a"
        // gives {none, ".", true} and {"libs/a", ".", true}.
        out.push_back(StageTarget{std::move(owner), {"."}, true});
    }
    return out;
}

// A target's pathspecs are relative to this directory, not to the workspace root. The owner must
// be a relative path: joining an absolute one with "/" would replace the root altogether.
std::filesystem::path target_directory(const std::filesystem::path& root, const StageTarget& target) {
    return target.owner ? root / *target.owner : root;
}

// Whether the target can be staged: a repository can; a directory without one is skipped when the
// target was only implied, and refused when it was asked for.
Result<bool> stageable(const git::GitRepository& git, const std::filesystem::path& root, const StageTarget& target) {
    // The flag counts only once the repository is known to be absent. A failure of the check
    // itself is passed on, for implied targets too, and is not taken as "no repository".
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
            // With "vendor" a symbolic link, "vendor/x.c" is refused while "vendor" alone passes.
            // The walk starts at the target's own directory, since the pathspec is relative to it.
            const auto link = QOV_TRY(workspace::link_on_the_way(fs, target_directory(root, target), pathspec, false));
            if (!link) continue;
            // The message shows paths as seen from the workspace root: "src/x" owned by "libs/a"
            // becomes "libs/a/src/x".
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

// Goes through the same target resolution as selected_targets, so a selection means the same set
// whether it picks the targets or only limits them. The label is made of target keys for messages;
// the set holds member paths, because constrain compares them with the owners that routing gives.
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

// Takes the list by value and moves the kept targets out in their order. With only member "a" in
// scope, the targets "a" and an implied "b" give just "a"; if "b" was asked for, the whole call
// fails and nothing is returned for "a" either.
Result<std::vector<StageTarget>> SelectionScope::constrain(std::vector<StageTarget> targets) const {
    std::vector<StageTarget> kept;
    for (auto& target : targets) {
        const bool allowed = target.owner ? member_paths.contains(*target.owner) : root;
        if (allowed) {
            kept.push_back(std::move(target));
        } else if (target.explicit_) {
            // An empty owner is worded as "@root", so that the message also makes sense for the
            // root.
            const std::string named = target.owner ? fmt::format("member '{}'", *target.owner) : "@root";
            return fail(ErrorCode::InvalidRequest,
                        fmt::format("pathspec routes to {} which is outside the selected targets [{}]", named, label));
        }
    }
    return kept;
}

// Works in two passes: the first gathers the frozen participants and checks each selector against
// them, the second lets the selection choose ids and turns those into targets. The workspace
// manifest is not consulted.
Result<std::vector<StageTarget>> selected_open_merge_targets(const merge::open_record::MergeStatusRecordView& view,
                                                             const msg::Selection& selection) {
    std::vector<target_selection::OpenMergeParticipant> participants;
    participants.reserve(view.selected_targets.size());
    for (const std::string& id : view.selected_targets) {
        // A selected id without a participant entry means the record contradicts itself, so it is
        // reported as unreadable and not skipped.
        const auto found = view.participants.find(id);
        if (found == view.participants.end())
            return fail(ErrorCode::MergeRecordUnreadable, fmt::format("merge record is missing participant '{}'", id));
        const auto& participant = found->second;
        // Stays empty for the root. The view borrows its text from the record view, which outlives
        // the participants list.
        std::optional<std::string_view> member_path;
        if (participant.target_kind != MergeTargetKind::Root) member_path = participant.path;
        participants.push_back({id, member_path});
    }
    const auto check = [&](const std::vector<std::string>& texts) -> Result<void> {
        for (const std::string& text : texts) {
            // These two name groups, not a single participant, so there is nothing to look up for
            // them.
            if (text == "@default" || text == "@all") continue;
            const auto named = [&](const auto& p) { return target_selection::names_participant(p, text); };
            if (std::ranges::none_of(participants, named))
                return fail(ErrorCode::OpenOperation,
                            fmt::format("merge '{}' is open; selected add target '{}' is not a frozen merge participant",
                                        view.merge_id, text));
        }
        return {};
    };
    // Exclusions are checked as strictly as inclusions: a misspelt exclusion could otherwise go
    // unnoticed and let more be staged than the caller meant. The first unknown name ends the
    // call.
    for (const auto* texts : {&selection.members, &selection.paths, &selection.selectors, &selection.exclude})
        QOV_TRY(check(*texts));

    std::vector<StageTarget> targets;
    for (const std::string& id : target_selection::resolve_open_merge_stage_ids(participants, selection)) {
        // at() throws on an unknown id. The resolver is handed only participants that were found
        // in this same map above, so the ids it picks from them are present.
        const auto& participant = view.participants.at(id);
        std::optional<std::string> owner;
        if (participant.target_kind != MergeTargetKind::Root) owner = participant.path;
        targets.push_back(StageTarget{std::move(owner), {"."}, true});
    }
    return targets;
}

Result<msg::StageResponse> handle_open_merge_stage(const operation::Operation& operation,
                                                   const std::filesystem::path& root,
                                                   const merge::open_record::MergeStatusRecordView& view,
                                                   const msg::StageRequest& request,
                                                   const std::filesystem::path& caller,
                                                   operation::OperationContext context) {
    const git::GitRepository& git = operation.git();
    const auto routing = QOV_TRY(merge::root::open_merge_stage_member_paths(operation.fs(), git, root, view));
    // The all flag with a selection takes the participants straight from the record. In the other
    // cases the pathspecs or the all flag are routed first, and a selection then only narrows the
    // result.
    const bool explicit_selection = operation::has_explicit_target_selection(request.meta.selection);
    const bool all = request.all.value_or(false);
    std::vector<StageTarget> targets;
    if (all && explicit_selection) {
        targets = QOV_TRY(selected_open_merge_targets(view, *request.meta.selection));
    } else {
        targets = QOV_TRY(stage_routing::resolve_stage_targets(root, routing, caller, request.pathspecs, all));
        if (explicit_selection) {
            // Reached only without the all flag. The selection is resolved against the workspace's
            // manifest, not the record, so an unreadable manifest ends such a request here.
            const auto manifest = QOV_TRY(artifact::read_manifest_in(operation.fs(), root));
            const auto scope = QOV_TRY(SelectionScope::resolve(manifest, request.meta.selection));
            targets = QOV_TRY(scope.constrain(std::move(targets)));
        }
    }
    // The gate judges all owners together, an empty one standing for the root. It has to run
    // before the staging loop, so that one forbidden target refuses the call while every index is
    // still unchanged.
    std::vector<std::optional<std::string>> owners;
    for (const auto& target : targets) owners.push_back(target.owner);
    QOV_TRY(merge::runtime::open_gate::enforce_open_merge_stage_targets(operation.fs(), root, owners));
    QOV_TRY(refuse_pathspecs_through_links(operation.fs(), root, targets));

    // Every target is a participant: one that is not a repository cannot be staged, asked for or not.
    const auto materialized = [&](const StageTarget& target) -> Result<void> {
        if (QOV_TRY(git.is_repository(target_directory(root, target)))) return {};
        return fail(ErrorCode::MemberNotFound, fmt::format("merge participant '{}' is not materialized",
                                                           target.owner ? *target.owner : std::string("@root")));
    };
    // A dry run makes the same repository check for each target but expands no pathspecs. In a
    // real run the check sits inside the loop, so targets ahead of a missing one are already
    // staged when the call fails.
    if (context.dry_run) {
        for (const auto& target : targets) QOV_TRY(materialized(target));
    } else {
        for (const auto& target : targets) {
            QOV_TRY(materialized(target));
            // Staging here adds literal paths, so each pathspec first becomes the paths it covers.
            const auto directory = target_directory(root, target);
            const auto paths = QOV_TRY(git.paths_matching_pathspecs(directory, target.pathspecs));
            // Pathspecs that cover no path are not an error here: the target is passed over and
            // its index is left as it was.
            if (!paths.empty()) QOV_TRY(git.stage_paths_allowing_other_conflicts(directory, paths));
        }
    }
    return msg::StageResponse{preamble_records::response_envelope(std::move(context), msg::AggregateStatus::Ok, {})};
}

Result<msg::StageResponse> handle_stage(const operation::Operation& operation, msg::StageRequest request) {
    const git::GitRepository& git = operation.git();
    const auto& start = operation.start;
    // Resolved ahead of the guard, so an unusable request directory is refused before the
    // workspace is entered.
    const auto caller = QOV_TRY(caller_directory(start, request));
    auto context = operation.context;
    // Stage is exempt from the configuration gate by its kind. The gate lets it through a
    // version 1 merge, whose record is read before the manifest: while conflicts are resolved the
    // root may have none.
    const auto& services = operation.services;
    const auto guarded = QOV_TRY(merge::runtime::mutation_guard::guarded_workspace_root_for_request_in(
        services, start, request.meta, WorkspaceMutationKind::stage, context.dry_run));
    // A reference into guarded, which therefore has to live until the function returns.
    const auto& root = guarded.root;
    // The record object stays in scope for the whole call, so the view taken from it remains valid
    // while the merge handler uses it.
    if (const auto open = QOV_TRY(merge::open_record::discover_open_v1_record_in(operation.fs(), root)))
        return handle_open_merge_stage(operation, root, open->view(), request, caller, std::move(context));
    const auto manifest = QOV_TRY(artifact::read_manifest_in(operation.fs(), root));
    QOV_TRY(request_preamble::assert_workspace_id(manifest, request.meta.workspace));
    QOV_TRY(guarded_preamble::refuse_members_out_of_reach(operation.fs(), root, manifest));

    const bool explicit_selection = operation::has_explicit_target_selection(request.meta.selection);
    const bool all = request.all.value_or(false);
    std::vector<StageTarget> targets;
    // With both the all flag and a selection, each selected target counts as asked for, so a
    // missing repository refuses the call. Routing first and then constraining would let a merely
    // implied one be skipped in silence.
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

    // Placed before the dry-run return and before the exclude block is refreshed, so both kinds of
    // run refuse the same pathspecs and a refusal has written nothing.
    QOV_TRY(refuse_pathspecs_through_links(operation.fs(), root, targets));
    if (context.dry_run) {
        // Only errors matter here. A false result, an implied target without a repository, is
        // dropped because a real run would skip that target as well.
        for (const auto& target : targets) (void)QOV_TRY(stageable(git, root, target));
        return msg::StageResponse{preamble_records::response_envelope(std::move(context), msg::AggregateStatus::Ok, {})};
    }

    const bool stages_root = std::ranges::any_of(targets, [](const StageTarget& t) { return !t.owner; });
    if (stages_root) {
        // The lock is read only when the root is a target, so staging in members alone does not
        // depend on it. The refresh must come before the root's index is touched.
        const auto lock = QOV_TRY(artifact::read_lock_in(operation.fs(), root));
        QOV_TRY(sync_workspace_boundary::ensure_workspace_exclude_in(operation.fs(), git, root, manifest, lock));
    }
    // The targets are staged in order up to the first one that is asked for and is not a
    // repository: the ones before it are staged, as they would be one at a time, then it refuses.
    std::vector<std::filesystem::path> directories;
    // Runs parallel to directories: entry i holds the pathspecs for directory i, so both lists
    // must grow together and a skipped target adds to neither.
    std::vector<git::Strings> pathspecs;
    std::optional<ModelError> refusal;
    // With targets a, b and c, where b was asked for but is no repository, only a is collected.
    // The loop stops at b, c is never looked at, and b's error is kept until a has been staged.
    for (const auto& target : targets) {
        const auto can_stage = stageable(git, root, target);
        if (!can_stage) {
            refusal = can_stage.error();
            break;
        }
        if (!*can_stage) continue;
        directories.push_back(target_directory(root, target));
        pathspecs.push_back(target.pathspecs);
    }
    // If staging itself fails, that error is returned and a kept refusal is not reported.
    QOV_TRY(git.stage_paths_in_order(directories, pathspecs));
    if (refusal) return std::unexpected(std::move(*refusal));
    return msg::StageResponse{preamble_records::response_envelope(std::move(context), msg::AggregateStatus::Ok, {})};
}

}  // namespace qov_core::workspace_ops::handle_stage
