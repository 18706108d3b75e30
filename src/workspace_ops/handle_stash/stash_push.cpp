/*
 * Saves the selected repositories into native stashes under one bundle record, and repairs records
 * that a push left unfinished. handle_stash_push plans every target before it changes anything,
 * then takes them one by one, with each row passing through Saving to Saved or Failed, or going
 * straight to Empty. The Saving state is on disk before Git is asked to save, which is what lets
 * settle_interrupted_saves find out afterwards whether the save took place. Both rely on the
 * message prefix to recognise a native stash that has no recorded object id.
 */
#include <fmt/format.h>

#include <algorithm>

#include "operation/repository_reads.hpp"
#include "stash/bundle_files.hpp"
#include "workspace_ops/branch_switch.hpp"
#include "workspace_ops/handle_stash/commands.hpp"
#include "workspace_ops/handle_stash/projection.hpp"
#include "workspace_ops/handle_stash/shared.hpp"
#include "workspace_ops/preamble_records.hpp"

namespace qov_core::workspace_ops::handle_stash::commands {

namespace {

using shared::StashMemberPlan;
using stash::StashParticipation;
using stash::StashPushLifecycle;
using stash::StashRestoreState;

// The root's ignored files hold `.qov/` (this very bundle, the held mutator lock, merge records)
// and, through the managed exclude block, every member checkout; a native save removes what it
// keeps. Untracked-only saves stay allowed: members are excluded there, not untracked.
Result<void> refuse_root_with_ignored(const std::vector<std::string>& targets, bool include_ignored) {
    if (!include_ignored || std::ranges::find(targets, model::root_member_id) == targets.end()) return {};
    return fail(ErrorCode::InvalidRequest,
                "stash of '@root' with ignored files would sweep away .qov/ and the member checkouts; stash the "
                "members, or stash the root without ignored files");
}

// Reads one target without changing it. The declared kind is checked before the disk, so a member
// that is not Git is refused as such even when it is not checked out.
Result<StashMemberPlan> plan_target(const git::GitRepository& git, const std::filesystem::path& root,
                                    const artifact::ManifestArtifact& manifest, const std::string& id,
                                    bool include_ignored) {
    StashMemberPlan plan;
    if (id == model::root_member_id) {
        plan.target_id = id;
        plan.member_path = std::string(model::root_member_path);
        plan.target_kind = msg::TargetKind::Root;
    } else {
        const artifact::ManifestMember& member = QOV_TRY(branch_switch::manifest_member(manifest, id));
        QOV_TRY(shared::ensure_git_member(member));
        plan.target_id = member.id;
        plan.member_path = member.path;
        plan.target_kind = msg::TargetKind::Member;
    }
    plan.repository = plan.target_kind == msg::TargetKind::Root ? root : root / plan.member_path;
    // Asked before head and status, so a target that is not checked out is reported as not found
    // and not as a failed Git command.
    if (!QOV_TRY(git.is_repository(plan.repository))) {
        return fail(model::member_not_found(id, fmt::format("selected target '{}' is not materialized", id)));
    }
    plan.head = QOV_TRY(git.head(plan.repository));
    plan.status = QOV_TRY(git.status_with_options(plan.repository, include_ignored));
    return plan;
}

}  // namespace

Result<msg::StashResponse> handle_stash_push(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                             const std::filesystem::path& root,
                                             const artifact::ManifestArtifact& manifest,
                                             const msg::StashRequest& request,
                                             const operation::OperationContext& context) {
    const bool include_ignored = request.include_ignored.value_or(false);
    // Saving ignored files implies saving untracked ones, so include_ignored alone turns both on,
    // and the bundle records both.
    const bool include_untracked = request.include_untracked.value_or(false) || include_ignored;
    const auto lock = QOV_TRY(artifact::read_lock_in(fs, root));
    const auto targets = QOV_TRY(shared::resolve_stash_selection(manifest, lock, request.meta.selection));
    QOV_TRY(refuse_root_with_ignored(targets, include_ignored));

    // The plans only read; the first refusal in target order is the one returned.
    std::vector<git::TurnOpening> openings;
    // The first callback gives the repository path and the second the plan. The path callback has
    // no way to report an error, which is why target_repository falls back to the root for an
    // unknown id and leaves the refusal to plan_target. Index i means the same target in targets,
    // plans, openings and bundle.members; the push loop depends on that.
    const std::vector<StashMemberPlan> plans = QOV_TRY(operation::read_repositories_keeping_openings(
        git, fs, targets.size(), openings, [&](std::size_t i) { return shared::target_repository(root, manifest, targets[i]); },
        [&](std::size_t i) { return plan_target(git, root, manifest, targets[i], include_ignored); }));

    const std::string stash_id =
        request.stash_id ? QOV_TRY(shared::validate_stash_id(*request.stash_id)) : shared::generate_stash_id();
    // Reusing an id would put two pushes behind one bundle file and one message prefix, and their
    // native stashes could no longer be told apart by message. Generated ids are checked as well.
    if (fs.metadata(stash::bundle_path(root, stash_id))) {
        return fail(ErrorCode::InvalidRequest, fmt::format("stash bundle '{}' already exists", stash_id));
    }
    const std::string suffix = request.message.value_or("workspace stash");
    // Every repository gets the same message, for example "qov:stash_a1: workspace stash".
    const std::string native_message = shared::stash_prefix(stash_id) + " " + suffix;

    stash::StashBundle bundle;
    bundle.schema = std::string(stash::stash_bundle_schema);
    bundle.workspace_id = manifest.workspace.id;
    bundle.stash_id = stash_id;
    bundle.created_at = preamble_records::now_marker();
    bundle.message_suffix = suffix;
    bundle.include_untracked = include_untracked;
    bundle.include_ignored = include_ignored;
    bundle.selected_members = targets;
    for (const StashMemberPlan& plan : plans) bundle.members.push_back(shared::initial_bundle_member(plan, native_message));

    // Returns after all checks and reads but before the first write, so a dry run meets the same
    // refusals and leaves neither a bundle file nor a native stash.
    if (context.dry_run) {
        return projection::stash_response(context, msg::AggregateStatus::Accepted,
                                          projection::planned_member_responses(plans),
                                          {projection::project_bundle(bundle)});
    }

    // Every state of the bundle reaches its file in order; the states written one after another
    // with no save between them go out together, before the save that needs them on disk.
    std::vector<stash::StashBundle> unwritten{bundle};
    stash::BundleRendering rendering;
    // The list is cleared only after the write succeeded. With targets dirty, clean, dirty, the
    // writes are: initial and Saving for the first; Saved for the first, Empty for the second and
    // Saving for the third; then the final state after the loop.
    const auto write_unwritten = [&]() -> Result<void> {
        QOV_TRY(stash::write_bundles_in(fs, root, unwritten, &rendering));
        unwritten.clear();
        return {};
    };
    const git::GitStashPushOptions options{include_untracked, include_ignored, request.index.value_or(false)};
    std::vector<msg::MemberResponse> rows;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        const StashMemberPlan& plan = plans[i];
        stash::StashBundleMember& row = bundle.members[i];
        // The initial row went by status.dirty; here the flags count too, so a repository with
        // only untracked files and no flag for them ends as Empty with a noop row.
        if (!shared::stash_push_needed(plan.status, include_untracked, include_ignored)) {
            row.participation = StashParticipation::Empty;
            row.push_lifecycle = StashPushLifecycle::Empty;
            row.restore_state = StashRestoreState::Noop;
            rows.push_back(projection::stash_member_response(plan, msg::MemberStatus::noop, std::nullopt));
        } else {
            row.participation = StashParticipation::Stashed;
            row.push_lifecycle = StashPushLifecycle::Saving;
            row.restore_state = StashRestoreState::Missing;
            unwritten.push_back(bundle);
            // Must reach the disk before the save. If the process stops between the native save
            // and its record, the Saving row is the sign that a stash may exist.
            QOV_TRY(write_unwritten());
            // The save and the look-up of what it saved go on with the plan's opening.
            const git::RepositoryTurn turn(plan.repository, &openings[i]);
            auto saved = git.stash_push(plan.repository, native_message, options);
            // A failed save does not stop the loop, and the remaining repositories are still
            // saved. The Failed row is not eligible for a restore and keeps the bundle from
            // counting as complete.
            if (!saved) {
                row.push_lifecycle = StashPushLifecycle::Failed;
                row.error = shared::error_detail(saved.error());
                rows.push_back(projection::stash_member_response(plan, msg::MemberStatus::failed, saved.error()));
            } else {
                // Supplies the list position for the display name. An error here returns with the
                // file still at Saving, a state settle_interrupted_saves can resolve from the
                // stash list.
                const auto entry = QOV_TRY(
                    shared::find_native_stash(git, plan.repository, saved->oid, shared::stash_prefix(stash_id)));
                row.push_lifecycle = StashPushLifecycle::Saved;
                row.restore_state = StashRestoreState::Pending;
                row.native_stash_object_id = saved->oid;
                // The doubled braces are literal ones, so index 0 gives "stash@{0}". The position
                // shifts as stashes come and go, so the name is for display and look-ups use the
                // object id.
                row.native_stash_display_ref = fmt::format("stash@{{{}}}", entry.index);
                rows.push_back(projection::stash_member_response(plan, msg::MemberStatus::ok, std::nullopt));
            }
        }
        unwritten.push_back(bundle);
    }
    // Writes what followed the last save. When no target needed one, this is the push's only
    // write.
    QOV_TRY(write_unwritten());
    const auto status = projection::aggregate_from_members(rows);
    return projection::stash_response(context, status, std::move(rows), {projection::project_bundle(bundle)});
}

// Settles each Saving row by what the repository's stash list shows. It takes such a row as left
// behind, so it must not run beside a push in the same workspace: a save about to start would be
// recorded as Unattempted.
Result<void> settle_interrupted_saves(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                      const std::filesystem::path& root,
                                      const artifact::ManifestArtifact& manifest) {
    for (stash::StashBundle& bundle : QOV_TRY(stash::list_bundles_in(fs, root))) {
        bool settled = false;
        for (stash::StashBundleMember& row : bundle.members) {
            if (row.push_lifecycle != StashPushLifecycle::Saving) continue;
            std::filesystem::path repository = root;
            if (row.member_id != model::root_member_id) {
                const auto member = branch_switch::manifest_member(manifest, row.member_id);
                // A member the manifest no longer has cannot be located, so its row stays at
                // Saving.
                if (!member) continue;
                repository = root / member->get().path;
            }
            const auto entries = git.stash_list(repository);
            // An unreadable stash list proves nothing about the save; the row stays at Saving for
            // a later call, and the other rows are still settled.
            if (!entries) continue;
            const auto target = shared::stash_target(bundle.stash_id, row);
            const auto saved = std::ranges::find_if(
                *entries, [&](const git::GitStashEntry& entry) { return shared::native_stash_matches(entry, target); });
            // No entry means Git kept nothing, so the changes are still in the checkout and the
            // row goes back to Unattempted. Otherwise the row gets the same states, object id and
            // display name that the push would have recorded.
            if (saved == entries->end()) {
                row.push_lifecycle = StashPushLifecycle::Unattempted;
                row.restore_state = StashRestoreState::Missing;
            } else {
                row.push_lifecycle = StashPushLifecycle::Saved;
                row.restore_state = StashRestoreState::Pending;
                row.native_stash_object_id = saved->oid;
                row.native_stash_display_ref = fmt::format("stash@{{{}}}", saved->index);
            }
            settled = true;
        }
        // A push cut short leaves its bundle behind once every member it saved was restored: with
        // nothing of it left to restore, it goes, as a finished restore removes its bundle.
        const bool interrupted = std::ranges::any_of(bundle.members, [](const stash::StashBundleMember& row) {
            return row.push_lifecycle == StashPushLifecycle::Unattempted;
        });
        // Rows of Popped, Empty and Unattempted remove the bundle, while a row still Pending keeps
        // it. This also applies when no row was settled in this call, since members the push never
        // reached are Unattempted from the start.
        if (interrupted && shared::bundle_is_complete(bundle)) {
            QOV_TRY(stash::remove_bundle_in(fs, root, bundle.stash_id));
        } else if (settled) {
            // Bundles in which nothing changed are not rewritten.
            QOV_TRY(stash::write_bundle_in(fs, root, bundle));
        }
    }
    return {};
}

}  // namespace qov_core::workspace_ops::handle_stash::commands
